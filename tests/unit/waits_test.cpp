// Host streams that wait: what kind of stream each kind of file gets, and the opens of
// a FIFO and of a socket file, which never wait in the kernel.
#include "os/waits.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "os/confine.h"
#include "tests/support/temp_folder.h"
#include "wire/fd.h"

namespace {

// A file on disk is an ordinary stream on a blocking descriptor; the FIFO's stream,
// non-blocking underneath, has no descriptor of its own to show.
TEST(WaitingStreams, ADiskFileIsAnOrdinaryStreamAndAFifoWaits) {
  support::TempFolder folder;
  const std::string file = folder.Path("file"), fifo = folder.Path("fifo");
  std::ofstream(file) << "text";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  FILE* disk = platform::OpenWaitingStream(file.c_str(), "rb");
  ASSERT_NE(disk, nullptr);
  ASSERT_GE(fileno(disk), 0);
  EXPECT_EQ(::fcntl(fileno(disk), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fileno(disk), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(disk);

  // Opened for reading at once, with no writer yet: the read waits for one and its bytes.
  FILE* read_end = platform::OpenWaitingStream(fifo.c_str(), "rb");
  ASSERT_NE(read_end, nullptr);
  EXPECT_EQ(fileno(read_end), -1);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wire::UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    (void)!::write(fd.Get(), "late", 4);
  });
  char got[8] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, read_end), 4u);
  EXPECT_STREQ(got, "late");
  EXPECT_TRUE(std::feof(read_end));
  writer.join();
  std::fclose(read_end);
}

// Opened for writing, a FIFO waits for its reader, in the ways confined and not.
TEST(WaitingStreams, AFifoOpenedForWritingWaitsForItsReader) {
  support::TempFolder folder;
  const std::string fifo = folder.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    if (confined) {
      ASSERT_TRUE(platform::ConfineTo(folder.path().c_str()));
    }
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      wire::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
      char byte = 0;
      EXPECT_EQ(::read(fd.Get(), &byte, 1), 1);
      EXPECT_EQ(byte, 'w');
    });
    FILE* stream =
        confined ? platform::confined::Fopen("/fifo", "wb") : platform::OpenWaitingStream(fifo.c_str(), "wb");
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    EXPECT_EQ(std::fputc('w', stream), 'w');
    EXPECT_EQ(std::fclose(stream), 0);
    reader.join();
  }
  platform::ConfineTo(nullptr);
}

// open gives ENXIO for a socket file as for a FIFO without a reader: only the FIFO waits.
TEST(WaitingStreams, ASocketFileFailsAtOnce) {
  support::TempFolder folder;
  const std::string path = folder.Path("socket");
  wire::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const char* mode : {"rb", "wb", "r+b"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    EXPECT_EQ(platform::OpenWaitingStream(path.c_str(), mode), nullptr);
    EXPECT_EQ(errno, ENXIO);
  }
}

// What a stream handed to the host, looked at before and after a write: a file's
// position, an appending file's size (its position says nothing before its first
// write), and the waiting writes' own count, which a write that gives up stops at
// what the pipe took.
TEST(WaitingStreams, BytesHandedToHostAreWhatReachedIt) {
  support::TempFolder folder;
  const std::string file = folder.Path("file");
  for (const char* mode : {"r+b", "ab"}) {
    SCOPED_TRACE(mode);
    std::ofstream(file) << "old text";
    FILE* stream = platform::OpenWaitingStream(file.c_str(), mode);
    ASSERT_NE(stream, nullptr);
    const int64_t before = platform::BytesHandedToHost(stream);
    ASSERT_EQ(std::fwrite("new", 1, 3, stream), 3u);
    ASSERT_EQ(std::fflush(stream), 0);
    EXPECT_EQ(platform::BytesHandedToHost(stream) - before, 3);
    std::fclose(stream);
  }

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  wire::UniqueFd read_end(ends[0]);
  const int room = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  FILE* pipe = platform::WaitingStream(ends[1], "wb");
  ASSERT_NE(pipe, nullptr);
  const int64_t before = platform::BytesHandedToHost(pipe);
  const std::string bytes(static_cast<size_t>(room) + 1000, 'p');
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), pipe), bytes.size());
  platform::HoldWritesToStallLimit(true);
  EXPECT_NE(std::fflush(pipe), 0);  // nobody reads: given up after a second
  platform::HoldWritesToStallLimit(false);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(platform::BytesHandedToHost(pipe) - before, room);
  std::fclose(pipe);
}

}  // namespace
