#include "generation/generation_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "projects/project_file_service.h"
#include "util/errors.h"
#include "util/lexical_path.h"

namespace tarvio {

namespace {

[[noreturn]] void fail(const std::string& op, const std::string& path, int err) {
  throw Error(op + " " + path + ": " + errnoMessage(err));
}

}  // namespace

std::string readGenerationFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void writeGenerationFile(const std::string& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      fail("write", path, err);
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) fail("close", path, errno);
}

void copyGenerationFile(const std::string& source, const std::string& target) {
  if (cleanPath(source) == cleanPath(target)) return;
  std::string data = readGenerationFile(source);
  writeGenerationFile(target, data, 0644);
}

}  // namespace tarvio
