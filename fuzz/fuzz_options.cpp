// The command-line builder and the option parser on arbitrary argument vectors. The
// input is the arguments after argument 0, each ended by a NUL byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run.h"
#include "report/report.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The fatal reports go nowhere; the parser's results are checked below instead.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments{"torvane"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) arguments.push_back(current);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  CommandLines lines{};
  OptionState options{};
  try {
    BuildWholeCommandLine(static_cast<int>(arguments.size()), argv.data(), lines);
    ParseOptions(lines, options);
  } catch (const FatalExit& exit) {
    if (exit.code != kExitFailure) std::abort();
    return 0;
  }
  // The doctored line only ever drops text from the whole line, and each name fits.
  if (std::strlen(lines.DoctoredCommandLine) > std::strlen(lines.WholeCommandLine)) std::abort();
  if (std::strlen(options.boot_file_name) > kBootFileNameMax) std::abort();
  // A command may be as long as CORVANODE's names.
  const bool command = std::strncmp(options.link_name, "exec:", 5) == 0;
  if (std::strlen(options.link_name) > static_cast<size_t>(command ? kLinkNameEnvironmentMax : kLinkNameMax)) std::abort();
  if (options.peek_size <= 0 || options.peek_size % 1024 != 0) std::abort();
  return 0;
}
