// Time zones for SP.TIME, for the unit and the end-to-end tests alike. The daylight-
// saving seasons of the first two are opposite halves of the year: on any day one of
// them is on summer time, and the local value must still keep the standard offset.
#pragma once

#include <cstdint>

struct TimeZoneCase {
  const char* zone;         // a TZ value
  int32_t local_minus_utc;  // seconds
};

inline const TimeZoneCase kTimeZoneCases[] = {
    {"EST5EDT", -18000},
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", 36000},
    {"UTC0", 0},
};
