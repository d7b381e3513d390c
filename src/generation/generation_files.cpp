/*
 * Reads, writes and copies whole files, turning failed opens, reads and writes into an Error that
 * names the operation and the path. The copy by path loads the source into memory through
 * readGenerationFile and hands it to the atomic writer, while the copy from a descriptor streams
 * blocks of 64 KiB. The checked replacement writes a temporary file first and touches the target
 * only after the caller's check has returned.
 */
#include "generation/generation_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "projects/project_file_service.h"
#include "util/errors.h"
#include "util/lexical_path.h"

namespace tarvio {

namespace fs = std::filesystem;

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
      // Saved before close, which may overwrite errno.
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
  writeFileAtomic(path, bytes, mode);
}

void copyGenerationFile(const std::string& source, const std::string& target) {
  // Only the spelling is compared: a/./b and a/b count as one file, two different links to one
  // file do not.
  if (cleanPath(source) == cleanPath(target)) return;
  std::string data = readGenerationFile(source);
  writeGenerationFile(target, data, 0644);
}

void copyGenerationDescriptor(int sourceFd, const std::string& source, const std::string& target, unsigned mode) {
  const fs::path path(target);
  WriteFolder(path.parent_path())
      .replaceWithWrites(
          path.filename().string(),
          [&](int out) {
            char buf[1 << 16];
            for (;;) {
              const ssize_t n = ::read(sourceFd, buf, sizeof buf);
              if (n < 0 && errno == EINTR) continue;
              if (n < 0) fail("read", source, errno);
              if (n == 0) break;
              // write may take fewer bytes than asked, so done advances until the block is out:
              // after 40000 of 65536 bytes, the next call offers the other 25536.
              for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail("write", target, errno);
                done += w;
              }
            }
          },
          FileMode{mode, false});
}

void replaceCheckedGenerationFile(const std::string& target, std::string_view content,
                                  const std::function<void(const std::string& candidate)>& check) {
  const fs::path path(target);
  const WriteFolder folder(path.parent_path());
  const TemporaryFile candidate(folder.fd(), path, path.extension().string());
  const std::string shown = (path.parent_path() / candidate.name()).string();
  for (size_t done = 0; done < content.size();) {
    const ssize_t w = ::write(candidate.fd(), content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail("write", shown, errno);
    done += static_cast<size_t>(w);
  }
  // A check that throws leaves here with the target untouched. The target is then written from
  // content again, so changes made to the candidate do not reach it.
  check(shown);
  writeFileAtomic(path, content, 0644);
}

}  // namespace tarvio
