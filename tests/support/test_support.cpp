/*
 * Gives tests their temporary folders, file helpers and time scale, and stages the leftovers of a
 * killed process. For the latter a forked child creates a real TemporaryFile or HeldWorkFolder,
 * reports its name through a pipe and exits without cleanup, so the parent finds on disk what a
 * kill would leave.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvio::test {

double timeScale() {
  // Read once, at the first call; later changes of the variable have no effect. "3" gives 3, while
  // "3x", "0.5" and "500" give 1.
  static const double scale = [] {
    const char* v = std::getenv("TARVIO_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    // A typo must not shrink every budget to nothing.
    return (end && *end == '\0' && d >= 1.0 && d <= 100.0) ? d : 1.0;
  }();
  return scale;
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "tarvio-test-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp creates the folder and writes the chosen name over the X's in place, so it needs a
  // writable string.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HeldTemporary::HeldTemporary(const std::filesystem::path& target) {
  folderFd_ = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) throw std::runtime_error("cannot open " + target.parent_path().string());
  tmp_ = std::make_unique<TemporaryFile>(folderFd_, target);
  path_ = target.parent_path() / tmp_->name();
}

HeldTemporary::~HeldTemporary() {
  // The temporary was built on folderFd_, so it goes first, while the descriptor is still open.
  tmp_.reset();
  if (folderFd_ >= 0) ::close(folderFd_);
}

namespace {

// Runs `make` in a child process that says the name it returns and ends at once, as a kill would
// end it: no destructor runs, no lock outlives it.
std::string nameLeftByChild(const std::function<std::string()>& make) {
  int said[2];
  if (::pipe(said) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(said[0]);
    try {
      // The newline marks a complete name; the parent refuses an answer without it.
      const std::string name = make() + "\n";
      if (::write(said[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(1);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(said[1]);
  std::string name;
  char buf[4096];
  // Reads until end of file, which comes when the child exits because the parent has closed its
  // own write end.
  for (;;) {
    const ssize_t n = ::read(said[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    name.append(buf, static_cast<size_t>(n));
  }
  ::close(said[0]);
  int status = 0;
  // Reaps the child so no zombie stays, trying again when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (name.empty() || name.back() != '\n') throw std::runtime_error("the child left nothing");
  name.pop_back();
  return name;
}

}  // namespace

std::filesystem::path leaveKilledTemporary(const std::filesystem::path& target, const std::string& suffix) {
  const std::string name = nameLeftByChild([&] {
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Held by a bare pointer and never deleted: an owning object would run its destructor when
    // this lambda returns, before the child exits.
    auto* tmp = new TemporaryFile(folder, target, suffix);
    // Leaving here sends no name, so the parent throws.
    if (::write(tmp->fd(), "partial", 7) != 7) ::_exit(1);
    return tmp->name();
  });
  return target.parent_path() / name;
}

std::filesystem::path leaveKilledWorkFolder(const std::filesystem::path& parent, const std::string& prefix,
                                            const std::string& file) {
  return nameLeftByChild([&] {
    auto* work = new HeldWorkFolder(parent, prefix);
    writeFile(std::filesystem::path(work->path()) / file, "pieces");
    return work->path();
  });
}

// Replaces earlier content. The parent folder must exist, as ofstream makes none.
void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeFileMakingFolders(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  writeFile(p, content);
}

}  // namespace tarvio::test
