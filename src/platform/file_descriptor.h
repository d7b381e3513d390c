#pragma once
#include <sys/stat.h>

#include <utility>

namespace tarvio {

// An open descriptor, closed when the object goes. The one owner type for descriptors the code
// holds across calls (folders held open for a write, temporaries, locks).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the object holds none afterwards.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Whether two stat results are of one file (device and inode).
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace tarvio
