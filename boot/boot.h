// Copying the boot file down the link, and peeking the analysed root corvanode.
#pragma once

#include <cstdint>

// Peek-size bytes, allocated once by the run sequence; valid after PeekRoot.
extern uint8_t* CoreDump;

// Copies the boot file named by the options down the link; ends the run on failure.
void BootCopy();
// Peeks the bottom of the root corvanode's memory into CoreDump; ends the run on failure.
void PeekRoot();
