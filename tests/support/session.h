// The session the unit tests serve in, one for the whole test program as a run has
// one: the frame buffer the handlers see, the handle a test's link is opened with,
// and the switches a test turns the trace on with.
#pragma once

#include <cstdint>

#include "protocol/session.h"
#include "report/trace.h"

namespace support {

inline ReportSwitches& TestReports() {
  static ReportSwitches reports;
  return reports;
}

inline Session& TestSession() {
  static Session session = [] {
    Session made{};
    made.reports = &TestReports();
    return made;
  }();
  return session;
}

inline int16_t& LinkHandle() { return TestSession().LinkHandle; }
inline auto& Packet() { return TestSession().PacketBuffer; }

}  // namespace support
