#include "platform/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

[[noreturn]] void throwErrno(const char* op) { throw Error(std::string(op) + ": " + std::strerror(errno)); }

// The system's reason as Go prints it ("no such file or directory").
std::string reasonText(int err) {
  std::string t = std::strerror(err);
  if (t.size() > 1 && t[0] >= 'A' && t[0] <= 'Z' && !(t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] + 32);
  return t;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, unsigned mode)
    : target_(std::move(target)), mode_(mode) {
  fd_ = jsonio::createTemporary(target_, tmp_);
  if (fd_ < 0) throwErrno("open");
}

AtomicFileWriter::~AtomicFileWriter() {
  abandon();
  // Gone by now (renamed or removed), so the sweep of stale temporaries may pass over its name.
  if (!tmp_.empty()) jsonio::releaseTemporary(tmp_);
}

void AtomicFileWriter::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

void AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) throw Error("write: file already closed");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throwErrno("write");
    }
    done += size_t(w);
  }
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw Error("commit: file already closed");
  if (::fchmod(fd_, mode_) != 0) throwErrno("chmod");
  if (::fsync(fd_) != 0) throwErrno("sync");
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp_.c_str());
    errno = saved;
    throwErrno("close");
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp_.c_str());
    errno = saved;
    throwErrno("rename");
  }
  auto dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void replaceFileWith(const std::filesystem::path& target, const std::function<void(const std::string& tmp)>& produce) {
  namespace fs = std::filesystem;
  std::string ext = target.extension().string();
  if (ext.empty()) ext = ".mp4";
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string() + ext;
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) throw Error("open " + target.string() + ": " + reasonText(errno));
  ::close(fd);
  try {
    produce(tmpl);
    // The mode a newly created output gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(tmpl.c_str(), 0666 & ~mask);
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
      throw Error("rename " + tmpl + " " + target.string() + ": " + reasonText(errno));
    }
  } catch (...) {
    std::error_code ec;
    fs::remove(tmpl, ec);
    throw;
  }
}

}  // namespace tarvio
