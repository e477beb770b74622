// The server's two command lines, as SP.COMMAND gives them to the network program: the
// whole line the server was started with, and the doctored line without the server's
// own options. The run sequence builds them before serving, and its session points to
// them.
#pragma once

// 512 characters of line and argument, plus the argument's two quotes, its blank
// and the terminating NUL.
inline constexpr int kCommandLineSize = 516;

#include <cstdint>

struct CommandLines {
  char WholeCommandLine[kCommandLineSize];
  char DoctoredCommandLine[kCommandLineSize];
  // Where the whole line's builder put the closing quote of an argument it quoted: at
  // the offset of the opening quote, the offset of the closing one; 0 elsewhere. A
  // quote inside an argument is copied as it is, so only this tells the two apart.
  int16_t ClosingQuoteAt[kCommandLineSize];
};
