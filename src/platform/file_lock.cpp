#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/errors.h"

namespace tarvio {

namespace {

std::function<void()> lockFile(const std::filesystem::path& path, int operation) {
  // Close-on-exec: a server started while a lease is held must not inherit (and keep) the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int saved = errno;
    ::close(fd);
    throw Error(std::strerror(saved));
  }
  return [fd] { ::close(fd); };
}

}  // namespace

std::function<void()> lockFileShared(const std::filesystem::path& path) { return lockFile(path, LOCK_SH); }

std::function<void()> lockFileExclusive(const std::filesystem::path& path) { return lockFile(path, LOCK_EX); }

}  // namespace tarvio
