#include "support/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvio::test {

double timeScale() {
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
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HeldTemporary::HeldTemporary(const std::filesystem::path& p) {
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold " + p.string());
}

HeldTemporary::~HeldTemporary() {
  if (fd_ >= 0) ::close(fd_);
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeFileMakingFolders(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  writeFile(p, content);
}

}  // namespace tarvio::test
