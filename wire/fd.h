// Descriptors owned by either end of the cable, and the errno a side's own system
// calls must not change.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace wire {

// Puts errno back as it was when the keeper was made. Port I/O on the PC never touched
// errno, so a host operation's errno must survive whatever the link does after it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Owns one file descriptor and closes it when it goes; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held, if any, and takes fd in its place.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      // Once only: Linux frees the number even when close reports EINTR, so a second
      // close could take a descriptor another thread has just been given.
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace wire
