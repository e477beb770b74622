#pragma once

#include "driver/options.h"
#include "protocol/session.h"
#include "report/trace.h"
#include "services/host/command_lines.h"
#include "services/host/environment.h"

// What one run holds from its command line to its end. The run sequence makes it and
// hands each layer its part; the session it serves with points to its switches, its
// command lines and its SP.GETENV answers.
struct RunState {
  CommandLines lines;
  OptionState Options;
  ReportSwitches reports;
  GetEnvAnswers getenv_answers;  // a replay's, for SP.GETENV
  Session session;
  bool ending_by_termination = false;  // a termination signal came, and the run ends by it
};

// The program's entry: carries out what the options ask for and returns the exit
// status; every failure ends the process through FatalError instead.
int RunSequence(int argc, char** argv);

// Joins the arguments into the lines' WholeCommandLine, quoting those with a blank or
// a tab; ends the run through FatalError when they do not fit.
void BuildWholeCommandLine(int argc, char** argv, CommandLines& lines);
