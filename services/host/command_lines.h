// The server's two command lines, as SP.COMMAND gives them to the network program: the
// whole line the server was started with, and the doctored line without the server's
// own options. The run sequence builds them before serving, and its session points to
// them.
#pragma once

// 512 characters of line and argument, plus the argument's two quotes, its blank
// and the terminating NUL.
inline constexpr int kCommandLineSize = 516;

struct CommandLines {
  char WholeCommandLine[kCommandLineSize];
  char DoctoredCommandLine[kCommandLineSize];
};
