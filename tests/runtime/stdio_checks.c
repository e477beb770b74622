/* An ordinary stdio program that checks what the host said reaches it: errno after
 * each refusal, getenv's values in storage of their own, and exit's status after the
 * program's atexit functions. Run by torvane as
 *
 *   torvane /ss FILE WRITABLE
 *
 * in a folder that holds FILE, with CHECK_ONE=one and CHECK_TWO=two in torvane's
 * environment; WRITABLE is 0 when torvane may not write FILE (its mode is 0444 and
 * torvane is not root), which adds the case of EACCES. Prints each failed check on
 * standard output, then "atexit ran" from its atexit function, and exits with 5 when
 * all held and 1 otherwise. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void check_errno(const char *what, int failed, int expected) {
  int got = errno;
  if (!failed) {
    printf("%s: succeeded, not refused\n", what);
    ++failures;
  } else if (got != expected) {
    printf("%s: errno %d (%s), not %d (%s)\n", what, got, strerror(got), expected, strerror(expected));
    ++failures;
  }
}

static void check_open(const char *name, const char *mode, int expected) {
  char what[300];
  FILE *file;
  errno = 0;
  file = fopen(name, mode);
  snprintf(what, sizeof what, "fopen(\"%s\", \"%s\")", name, mode);
  check_errno(what, file == NULL, expected);
  if (file) fclose(file);
}

static void refusals(const char *file, int writable) {
  char inside_file[256];
  snprintf(inside_file, sizeof inside_file, "%s/new.txt", file);
  check_open("missing.txt", "r", ENOENT);
  check_open("missing-folder/new.txt", "w", ENOENT);
  check_open(inside_file, "w", ENOTDIR);
  check_open(".", "w", EISDIR);
  if (!writable) check_open(file, "w", EACCES);
  /* The host's reason is for the last refusal, not an earlier one. */
  check_open("missing.txt", "r", ENOENT);
  errno = 0;
  check_errno("remove(\"missing.txt\")", remove("missing.txt") != 0, ENOENT);
  errno = 0;
  check_errno("rename(\"missing.txt\", \"new.txt\")", rename("missing.txt", "new.txt") != 0, ENOENT);
}

static void environment(void) {
  const char *one = getenv("CHECK_ONE"), *two = getenv("CHECK_TWO");
  if (!one || !two || strcmp(one, "one") != 0 || strcmp(two, "two") != 0) {
    printf("getenv: CHECK_ONE is \"%s\" and CHECK_TWO \"%s\" when both are held\n", one ? one : "(null)",
           two ? two : "(null)");
    ++failures;
  }
  if (getenv("CHECK_ONE") != one) {
    printf("getenv: CHECK_ONE asked again moved\n");
    ++failures;
  }
  if (getenv("CHECK_UNSET") != NULL) {
    printf("getenv: CHECK_UNSET is set\n");
    ++failures;
  }
}

static void at_exit(void) { printf("atexit ran\n"); }

int main(int argc, char **argv) {
  if (argc != 3) {
    printf("usage: stdio_checks FILE WRITABLE\n");
    return 2;
  }
  atexit(at_exit);
  refusals(argv[1], strcmp(argv[2], "0") != 0);
  environment();
  exit(failures == 0 ? 5 : 1);
}
