// PLACEHOLDER until the boot copy and the peek land: both phases do nothing yet.
#include "boot/boot.h"

uint8_t* CoreDump = nullptr;

void BootCopy() {}
void PeekRoot() {}
