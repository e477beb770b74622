// The option state and the parser that sets it and the doctored command line. The run
// sequence hands each option to the layer that reads it.
#pragma once

#include <cstdint>

#include "services/host/command_lines.h"

inline constexpr int kBootFileNameMax = 256;
inline constexpr int kLinkNameMax = 64;
// CORVANODE may name any socket path a Unix socket takes, with options after it.
inline constexpr int kLinkNameEnvironmentMax = 255;
inline constexpr int32_t kDefaultPeekSize = 8192;

// Counters count how often their option was given; any non-zero value is "on".
struct OptionState {
  uint16_t analyse;
  uint16_t error;
  uint16_t verbose;
  uint16_t link;
  uint16_t reset;
  uint16_t serve;
  uint16_t load;
  uint16_t coco;  // the trace switch (/sz), handed to the run's TraceOn
  int32_t peek_size;
  char boot_file_name[kBootFileNameMax + 1];
  char link_name[kLinkNameEnvironmentMax + 1];
  // The arguments after the program, less every link option: how a replay, which gives
  // its own link, starts the server again.
  char replay_arguments[kCommandLineSize];
};

// Sets the option state and the doctored command line from the whole command line;
// ends the run through FatalError on a bad option.
void ParseOptions(CommandLines& lines, OptionState& options);

// The banner and the usage text, on standard output.
void PrintUsage();
// The banner's first two lines: the program and its version.
void PrintVersion();
// This build's own version ("torvane 1.0.0"), then the banner's lines.
void PrintProgramVersion();
// The usage, then the slash options, link names, environment and exit statuses.
void PrintHelp();
