// What each open mode does to a file that holds "abc", for the unit and the
// end-to-end tests of the open requests alike.
#pragma once

#include <string>

struct OpenModeCase {
  int mode;
  bool opens_missing;  // a file that does not exist is created
  std::string read;    // what a read of 10 finds
  int written;         // how much of "XY" a write then takes
  std::string after;   // the file afterwards
};

inline const OpenModeCase kOpenModeCases[] = {
    {1, false, "abc", 0, "abc"},   {2, true, "", 2, "XY"}, {3, true, "", 2, "abcXY"},
    {4, false, "abc", 2, "abcXY"}, {5, true, "", 2, "XY"}, {6, true, "abc", 2, "abcXY"},
};
