// PLACEHOLDER until the run sequence lands.
#include "driver/run.h"

int RunSequence(int, char**) { return 4; }
