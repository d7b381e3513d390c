#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/secret_scrub.h"
#include "util/time_util.h"

namespace tarvio {

// Byte sink for log files named by local date: <prefix>_<YYYY-MM-DD>.log, continued in
// <prefix>_<date>_001.log, _002.log ... when a write would take a file past 20 MiB. A write is
// never split across files. Files of its own prefix older than maxAge days are deleted by
// clean-up passes that run at construction and at each change of date.
//
// Writers of the same folder and prefix (letter case ignored) in one process share a lock, so
// their lines never interleave and each sees the other's file size before rolling over.
class DailyFileWriter {
 public:
  using Clock = std::function<timeutil::SysTime()>;
  static constexpr int64_t kMaxBytes = 20 * 1024 * 1024;

  // Never fails: the folder is created when missing (an error there shows up at the first write).
  DailyFileWriter(std::filesystem::path dir, std::string prefix, int maxAgeDays, Clock clock = {});
  ~DailyFileWriter();  // closes the file and waits for running clean-up passes
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Writes one log line's bytes; returns the count written. Throws tarvio::Error when the file
  // cannot be opened or sized, and "file already closed" after Close().
  size_t Write(std::string_view bytes);
  // Closes the current file; later writes fail. Closing twice is no error.
  void Close();

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& prefix() const { return prefix_; }
  // Waits until every clean-up pass started so far has finished.
  void waitForCleanup();

 private:
  void startCleanup();
  void closeFileLocked();

  std::mutex mu_;
  std::filesystem::path dir_;
  std::string prefix_;
  std::string curDate_;
  int fd_ = -1;
  int maxAge_;
  int64_t maxBytes_ = kMaxBytes;
  int part_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::mutex> groupMu_;
  Clock clock_;

  struct Pass {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex passesMu_;
  std::vector<Pass> passes_;
};

std::shared_ptr<DailyFileWriter> NewDailyFileWriter(const std::filesystem::path& dir, const std::string& prefix,
                                                    int maxAgeDays);

// Deletes, in dir, the regular files named <prefix>_*.log last modified before `now` minus maxAge
// calendar days (local time). Unreadable folders and entries are passed over.
void cleanupDailyLogs(const std::filesystem::path& dir, const std::string& prefix, int maxAgeDays,
                      timeutil::SysTime now);

// A standard line logger over a writer: each line is the line prefix, the local date
// "YYYY/MM/DD", the local time "HH:MM:SS", the message with its secrets hidden
// (util/secret_scrub.h) and a newline, handed over in one Write.
class LineLogger {
 public:
  LineLogger(std::shared_ptr<DailyFileWriter> writer, std::string linePrefix, DailyFileWriter::Clock clock = {});
  // Throws the writer's error.
  void print(std::string_view message);
  // A line already scrubbed (App::log scrubs once for every way the line leaves).
  void print(const ScrubbedText& message);
  // The formatted line without writing it.
  std::string formatLine(std::string_view message, timeutil::SysTime t) const;

 private:
  std::mutex mu_;
  std::shared_ptr<DailyFileWriter> writer_;
  std::string prefix_;
  DailyFileWriter::Clock clock_;
};

}  // namespace tarvio
