// The terminal's settings and the flag that the stop and continue handlers read change
// as one step: a stop or a continue that comes between the two waits until both have.
#include <gtest/gtest.h>
#include <signal.h>

#include "os/terminal.h"

namespace {

volatile sig_atomic_t change_done = 0;
volatile sig_atomic_t seen_by_handler = -1;

void Record(int) { seen_by_handler = change_done; }

TEST(StopAndContinueHeld, ASignalBetweenTheTwoHalvesOfAChangeSeesItWhole) {
  for (int signal_number : {SIGTSTP, SIGCONT}) {
    SCOPED_TRACE(signal_number);
    struct sigaction record = {}, before = {};
    record.sa_handler = Record;
    sigemptyset(&record.sa_mask);
    ASSERT_EQ(sigaction(signal_number, &record, &before), 0);
    change_done = 0;
    seen_by_handler = -1;
    {
      platform::StopAndContinueHeld hold;
      raise(signal_number);  // after the settings changed, before the flag did
      change_done = 1;
      EXPECT_EQ(seen_by_handler, -1);
    }
    EXPECT_EQ(seen_by_handler, 1);
    // Held no longer: the next one is handled at once.
    change_done = 2;
    raise(signal_number);
    EXPECT_EQ(seen_by_handler, 2);
    sigaction(signal_number, &before, nullptr);
  }
}

}  // namespace
