// PLACEHOLDER until the console break lands.
#include "driver/break.h"

void BreakHandler(int) {}
