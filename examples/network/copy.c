/* An ordinary stdio program, with nothing of torvane in it: copies the file its first
 * argument names to the one its second names, line by line through a scratch file
 * that it renames at the end, checks the copy's length with fread and fseek, and
 * ends with the status that the environment variable COPY_STATUS gives (0 if unset).
 *
 *   torvane /ss in.txt out.txt   (with this program running on the network)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long length_by_fread(const char *name) {
  char block[700];
  long total = 0;
  size_t got;
  FILE *file = fopen(name, "rb");
  if (!file) return -1;
  while ((got = fread(block, 1, sizeof block, file)) > 0) total += (long)got;
  fclose(file);
  return total;
}

int main(int argc, char **argv) {
  const char *scratch = "copy.partial";
  char line[200];
  long lines = 0, bytes = 0, size;
  const char *status = getenv("COPY_STATUS");
  FILE *in, *out;
  if (argc != 3) {
    fprintf(stderr, "usage: copy FROM TO\n");
    return 2;
  }
  in = fopen(argv[1], "r");
  if (!in) {
    fprintf(stderr, "copy: cannot open %s\n", argv[1]);
    return 2;
  }
  out = fopen(scratch, "w");
  if (!out) {
    fprintf(stderr, "copy: cannot make %s\n", scratch);
    return 2;
  }
  while (fgets(line, sizeof line, in)) {
    size_t n = strlen(line);
    if (fwrite(line, 1, n, out) != n) {
      fprintf(stderr, "copy: cannot write %s\n", scratch);
      return 3;
    }
    bytes += (long)n;
    if (line[n - 1] == '\n') ++lines;
  }
  fseek(in, 0, SEEK_END);
  size = ftell(in);
  fclose(in);
  fclose(out);
  remove(argv[2]);
  if (rename(scratch, argv[2]) != 0) {
    fprintf(stderr, "copy: cannot rename %s to %s\n", scratch, argv[2]);
    return 3;
  }
  printf("copied %ld bytes in %ld lines of %ld bytes; fread reads %ld\n", bytes, lines, size,
         length_by_fread(argv[2]));
  printf("time %s, command interpreter %s\n", time(0) > 1000000000 ? "ok" : "wrong", system(0) ? "yes" : "no");
  /* Left open: exit() flushes it. */
  out = fopen("copy.log", "w");
  if (out) fprintf(out, "%s %s\n", argv[1], argv[2]);
  printf("unfinished line, flushed by exit");
  exit(status ? atoi(status) : 0);
}
