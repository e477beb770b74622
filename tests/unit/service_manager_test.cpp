// What torvane tells a service manager and its journal: the journal's stream known by
// its device and inode alone, and a notify message that fails lost without a trace.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "os/journal.h"
#include "os/notify.h"
#include "os/syscalls.h"
#include "tests/support/temp_folder.h"
#include "wire/fd.h"

namespace {

// Checks the two ways a service manager is reached: recognising the journal's stream and sending
// status messages. StreamOf builds the "device:inode" text of a descriptor from fstat, and the
// first test compares IsJournalStream against that text and altered forms of it. The second binds
// a datagram socket as the manager and reads what NotifyStatus sends once TakeNotifySocket has
// read the address from the environment.
std::string StreamOf(int fd) {
  struct stat info{};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST(JournalStream, OnlyTheStreamItNamesIsTheJournal) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const wire::UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  support::TempFolder folder;
  std::ofstream(folder.Path("log")) << "";
  const wire::UniqueFd file(::open(folder.Path("log").c_str(), O_RDONLY | O_CLOEXEC));
  // Both ends of a pipe share one inode, so this text also names the read end.
  const std::string pipe = StreamOf(write_end.Get());
  struct Case {
    const char* name;
    int fd;
    std::string journal_stream;
    bool journal;
  };
  // The whole text has to match. An inode of 123 with a 0 appended reads as the valid number 1230,
  // so a comparison of prefixes would wrongly accept it.
  const Case cases[] = {
      {"its own numbers", write_end.Get(), pipe, true},
      {"another end of the same pipe", read_end.Get(), pipe, true},
      {"a file in its place", file.Get(), pipe, false},
      {"the device alone", write_end.Get(), pipe.substr(0, pipe.find(':')), false},
      {"something after the inode", write_end.Get(), pipe + "x", false},
      {"a wrong inode", write_end.Get(), pipe + "0", false},
      {"empty", write_end.Get(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::IsJournalStream(c.fd, c.journal_stream.c_str()), c.journal);
  }
  // A null pointer is what getenv gives for an unset variable.
  EXPECT_FALSE(platform::IsJournalStream(write_end.Get(), nullptr));
}

TEST(Notify, AMessageThatFailsIsLostAndTheNextGoes) {
  support::TempFolder folder;
  const std::string name = folder.Path("notify.sock");
  const wire::UniqueFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(manager.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  // The variable is also removed from the environment, so child processes do not inherit it.
  platform::TakeNotifySocket();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);

  // Makes the send of the next status fail.
  platform::InjectFault(platform::HostCall::kSendto, 1);
  platform::NotifyStatus("lost");
  EXPECT_TRUE(platform::FaultFired());
  platform::NotifyStatus("two\nlines");
  char message[64] = {};
  pollfd ready{manager.Get(), POLLIN, 0};
  // Waits at most five seconds, so a missing message fails the test instead of blocking in recv.
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  EXPECT_EQ(std::string(message, static_cast<size_t>(::recv(manager.Get(), message, sizeof message, 0))),
            "STATUS=two lines");
  // The queue is empty, so the failed status was not sent again later.
  EXPECT_EQ(::recv(manager.Get(), message, sizeof message, MSG_DONTWAIT), -1);

  platform::TakeNotifySocket();  // unset now: nothing is sent again
  platform::NotifyStatus("after");
  EXPECT_EQ(::recv(manager.Get(), message, sizeof message, MSG_DONTWAIT), -1);
}

}  // namespace
