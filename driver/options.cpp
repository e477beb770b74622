#include "driver/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "link/link.h"

OptionState Options;
char WholeCommandLine[kCommandLineSize];
char DoctoredCommandLine[kCommandLineSize];

namespace {

constexpr char kSwitch = '/';

// The scan over WholeCommandLine and the doctored line being built.
struct Scan {
  const char* at;
  char* out;
};

void SkipBlanks(Scan& scan) {
  while (*scan.at == ' ') ++scan.at;
}

// Takes a name up to the next blank, switch character or the end of the line.
void TakeName(Scan& scan, char* name, int max, const char* too_long, const char* missing) {
  SkipBlanks(scan);
  int length = 0;
  while (*scan.at != '\0' && *scan.at != ' ' && *scan.at != kSwitch) {
    if (length == max) FatalError(kExitFailure, too_long, max);
    name[length++] = *scan.at++;
  }
  name[length] = '\0';
  if (length == 0) FatalError(kExitFailure, missing, kSwitch);
}

// The count is read as atol reads it; a count whose Kbytes do not fit a 32-bit signed
// size is refused like any other count that gives no positive size.
void TakePeekSize(Scan& scan) {
  SkipBlanks(scan);
  const char* p = scan.at;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t count = 0;
  bool overflow = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    count = count * 10 + (*p - '0');
    if (count > INT32_MAX / 1024) {
      overflow = true;
      count = INT32_MAX / 1024 + 1;  // keeps the sum from growing while the digits run on
    }
  }
  int64_t size = (negative ? -count : count) * 1024;
  if (overflow || size <= 0) FatalError(kExitFailure, "expected a positive number after %cSP option\n", kSwitch);
  Options.peek_size = static_cast<int32_t>(size);
  // Whatever follows the count, up to the next option, is dropped.
  while (*scan.at != '\0' && *scan.at != kSwitch) ++scan.at;
}

// Carries out the option whose letter is at scan.at; false for a letter that names
// no option.
bool CarryOut(Scan& scan) {
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(*scan.at)));
  if (letter == '\0' || !std::strchr("ABCEILPRSZ", letter)) return false;
  ++scan.at;
  switch (letter) {
    case 'A': ++Options.analyse; break;
    case 'E': ++Options.error; break;
    case 'I': ++Options.verbose; break;
    case 'R': ++Options.reset; break;
    case 'S': ++Options.serve; break;
    case 'Z': ++Options.coco; break;
    case 'B':
      ++Options.reset;
      ++Options.load;
      ++Options.serve;
      ++Options.verbose;
      TakeName(scan, Options.boot_file_name, kBootFileNameMax,
               "boot filename is too long, maximum size is %d characters", "expected a filename after %csb option");
      break;
    case 'C':
      ++Options.load;
      TakeName(scan, Options.boot_file_name, kBootFileNameMax,
               "copy filename is too long, maximum size is %d characters", "expected a filename after %csc option");
      break;
    case 'L':
      ++Options.link;
      TakeName(scan, Options.link_name, kLinkNameMax, "link name is too long, maximum size is %d characters",
               "expected a name after %csl option");
      break;
    case 'P': TakePeekSize(scan); break;
  }
  return true;
}

}  // namespace

void ParseOptions() {
  Options = OptionState{};
  Options.peek_size = kDefaultPeekSize;
  bool remove_blank = true;

  Scan scan{WholeCommandLine, DoctoredCommandLine};
  while (*scan.at != '\0' && *scan.at != ' ') ++scan.at;  // argument 0 is never an option
  if (*scan.at == ' ') ++scan.at;

  while (*scan.at != '\0') {
    bool is_switch = scan.at[0] == kSwitch && (scan.at[1] == 's' || scan.at[1] == 'S');
    if (!is_switch) {
      *scan.out++ = *scan.at++;
      continue;
    }
    const char* option = scan.at;
    scan.at += 2;
    if (CarryOut(scan)) {
      if (remove_blank && *scan.at == ' ') ++scan.at;
    } else {
      // Not an option: it reaches the network program as typed, and from here on the
      // blanks around later options stay too.
      *scan.out++ = option[0];
      *scan.out++ = option[1];
      remove_blank = false;
    }
  }
  *scan.out = '\0';
}

void PrintUsage() {
  std::printf("\n%s : ORVEL host file server\n", kProgramName);
  std::printf("%s&%s version %s.\n", "IBM-PC/MS-DOS", kBoardTypeNames[1], "1.42h of 9th November 1990");
  std::printf("%s\n", "Serves the files, console and clock of this host to a corvanode network.\n");
  std::printf("Usage:  %s {%coption}\n\n", kProgramName, kSwitch);
  std::printf("Options: \n");
  std::printf("        SB filename   boot the named file (same as %cSR%cSS%cSI%cSC filename)\n", kSwitch, kSwitch,
              kSwitch, kSwitch);
  std::printf("        SI            verbose mode\n");
  std::printf("        SE            test the error flag\n");
  std::printf("        SL linkname   use the named link\n");
  std::printf("        SR            reset the root corvanode\n");
  std::printf("        SA            analyse and peek the root corvanode\n");
  std::printf("        SC filename   copy the named file to the link\n");
  std::printf("        SP n          set peek size to n Kbytes.\n");
  std::printf("        SS            serve the link\n\n");
}
