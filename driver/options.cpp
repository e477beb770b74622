// PLACEHOLDER until the option parser lands.
#include "driver/options.h"

OptionState Options;
char WholeCommandLine[kCommandLineSize];
char DoctoredCommandLine[kCommandLineSize];

void ParseOptions() {}
void PrintUsage() {}
