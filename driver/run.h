#pragma once

// The program's entry: carries out what the options ask for and returns the exit
// status; every failure ends the process through FatalError instead.
int RunSequence(int argc, char** argv);
