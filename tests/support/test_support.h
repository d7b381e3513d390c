#pragma once
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/made_files.h"

namespace tarvio::test {

// A fresh folder under the system's temporary folder, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);
// Writes a file, making its folders first.
void writeFileMakingFolders(const std::filesystem::path& p, const std::string& content);

// The permission bits of a file (following links), or 0 when it cannot be read.
inline unsigned fileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A writer busy beside `target` right now (in this process; one of another process looks the same to
// a sweep): its temporary made, marked and held locked for as long as the object lives.
class HeldTemporary {
 public:
  explicit HeldTemporary(const std::filesystem::path& target);
  ~HeldTemporary();
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  int folderFd_ = -1;
  std::unique_ptr<TemporaryFile> tmp_;
  std::filesystem::path path_;
};

// What a run killed in the middle of its work leaves, made by a child process that ends without
// cleaning up: the writer's temporary beside `target` (with `suffix`, as a program's output gets
// one), holding "partial"; and a working folder "<parent>/<prefix>XXXXXX" holding `file`. Each is
// marked as the application's and held by nobody. Return the path.
std::filesystem::path leaveKilledTemporary(const std::filesystem::path& target, const std::string& suffix = "");
std::filesystem::path leaveKilledWorkFolder(const std::filesystem::path& parent, const std::string& prefix,
                                            const std::string& file = "mixed_audio.wav");

// Runs f and returns the text of the exception it throws ("" when it throws none); with E, only
// an exception of that kind is caught.
template <class E = std::exception, class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// How many times longer than the written budget a test may wait for something before it counts as
// failed: TARVIO_TEST_TIME_SCALE (default 1; a slow or crowded machine sets more). Budgets are
// failure bounds only: a passing test goes on the moment what it waits for happens, so scaling them
// never slows a green run. Every wait in the suites goes through it.
double timeScale();

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> budget) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(budget).count();
  return std::chrono::milliseconds(static_cast<long long>(ms * timeScale()));
}

// The moment a scaled budget that starts now runs out.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadlineIn(std::chrono::duration<Rep, Period> budget) {
  return std::chrono::steady_clock::now() + scaled(budget);
}

// Asks f until it holds or the (scaled) limit has passed, and returns its last answer: for what
// another thread or process does in its own time.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = deadlineIn(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace tarvio::test
