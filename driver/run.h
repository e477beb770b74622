#pragma once

// The program's entry: carries out what the options ask for and returns the exit
// status; every failure ends the process through FatalError instead.
int RunSequence(int argc, char** argv);

// Joins the arguments into WholeCommandLine, quoting those with a blank or a tab;
// ends the run through FatalError when they do not fit.
void BuildWholeCommandLine(int argc, char** argv);
