// The one owner of a file descriptor: closed when the owner goes, handed on
// by move, given up with release(). Every descriptor that the core opens is
// held by one, so that no return path leaves one open.
#pragma once

#include <unistd.h>

#include <cerrno>

class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // The descriptor, no longer owned (a child keeps it across exec, or
  // another owner takes it).
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (if any) and holds fd. errno stays as it was,
  // so that a failure's errno survives the close on the way out; a close is
  // never retried after EINTR (the descriptor is gone on Linux all the same).
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Closes now and reports the result (0, or -1 with errno), where a failing
  // close means the data may not have reached the file. 0 when nothing was
  // held.
  int close() noexcept {
    const int fd = release();
    return fd < 0 ? 0 : ::close(fd);
  }

 private:
  int fd_ = -1;
};
