/*
 * Appends log lines to files chosen by local date and size, and deletes old ones on background
 * threads. A logger formats and scrubs a message, then hands the whole line to a writer, which
 * picks the file, checks its size and appends. Each writer guards its own state with one mutex,
 * then takes a second one shared by writers of the same folder and prefix. Clean-up passes work on
 * copied values, and the destructor joins them.
 */
#include "config/daily_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "util/errors.h"
#include "util/go_strings.h"
#include "util/secret_scrub.h"

namespace tarvio {

namespace {

std::shared_ptr<std::mutex> sharedGroupLock(const std::filesystem::path& dir, const std::string& prefix) {
  static std::mutex registryMu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  // The key is lowered, so "logs/App" and "logs/app" get the same mutex. Entries are never
  // removed, so a writer created later finds the lock that earlier ones use.
  std::string key = gostr::toLower((dir / prefix).string());
  std::lock_guard lock(registryMu);
  auto& slot = registry[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string localDate(timeutil::SysTime t) { return timeutil::formatLocal(t, "%Y-%m-%d"); }

std::string fileName(const std::string& prefix, const std::string& date, int part) {
  if (part == 0) return prefix + "_" + date + ".log";
  char num[16];
  // Padded to at least three digits: part 7 becomes 007, while part 1000 keeps all four.
  std::snprintf(num, sizeof num, "%03d", part);
  return prefix + "_" + date + "_" + num + ".log";
}

[[noreturn]] void throwErrno(const char* op, const std::filesystem::path& p, int err) {
  throw Error(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

void cleanupDailyLogs(const std::filesystem::path& dir, const std::string& prefix, int maxAgeDays,
                      timeutil::SysTime now) {
  // Zero or a negative age means files are kept without limit.
  if (maxAgeDays <= 0) return;
  // The same local wall-clock time maxAgeDays calendar days back: a plain day count corrected by
  // the change of the zone offset in between (daylight saving). No mktime: it rereads the zone
  // on every call, which is not safe beside other threads' local time conversions.
  auto offsetAt = [](timeutil::SysTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return std::chrono::seconds(tm.tm_gmtoff);
  };
  const auto back = now - std::chrono::hours(24) * maxAgeDays;
  // Example: now is 12:00 at UTC+2 and the day 30 days back was at UTC+1. Going back 30 times 24
  // hours lands on 11:00 local time; adding the offset difference of one hour gives 12:00 again.
  const auto cutoff = back + (offsetAt(now) - offsetAt(back));

  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string head = prefix + "_";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with(head) || !name.ends_with(".log")) continue;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is judged by its own time and it is the link
    // that gets removed, not its target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < cutoff) {
      std::error_code rmErr;
      // A failed removal is ignored; the file is looked at again by the next pass.
      std::filesystem::remove(path, rmErr);
    }
  }
}

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, std::string prefix, int maxAgeDays, Clock clock)
    : prefix_(std::move(prefix)), maxAge_(maxAgeDays), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  std::error_code ec;
  // Made absolute before the shared lock is looked up, so a relative and a full path to the folder
  // can lead to the same lock.
  auto abs = std::filesystem::absolute(dir, ec);
  dir_ = ec ? dir : abs;
  groupMu_ = sharedGroupLock(dir_, prefix_);
  std::filesystem::create_directories(dir_, ec);  // a failure shows up as the first write's open error
  startCleanup();
}

DailyFileWriter::~DailyFileWriter() {
  {
    std::lock_guard lock(mu_);
    closeFileLocked();
    closed_ = true;
  }
  waitForCleanup();
}

void DailyFileWriter::startCleanup() {
  if (maxAge_ <= 0) return;
  // The flag is shared between the thread and its Pass entry, so it stays valid when the vector
  // moves its entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(passesMu_);
  // Drops finished passes so they don't pile up in a long run. Their threads have nothing left to
  // do, so the join in the jthread destructor is short.
  std::erase_if(passes_, [](const Pass& p) { return p.done->load(); });
  // The clock is called here, on the caller's thread, and the folder, prefix and age are copied,
  // so the pass never touches the writer.
  passes_.push_back(Pass{std::jthread([dir = dir_, prefix = prefix_, maxAge = maxAge_, now = clock_(), done] {
                           cleanupDailyLogs(dir, prefix, maxAge, now);
                           done->store(true);
                         }),
                         done});
}

void DailyFileWriter::waitForCleanup() {
  std::vector<Pass> passes;
  {
    std::lock_guard lock(passesMu_);
    // Taken out under the lock but joined after it is released, so a long pass does not block
    // startCleanup.
    passes.swap(passes_);
  }
  passes.clear();  // joins
}

void DailyFileWriter::closeFileLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

size_t DailyFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) throw Error("file already closed");
  // Always taken after mu_. Held from the size check through the write, so no writer sharing it
  // can grow the file in between.
  std::lock_guard group(*groupMu_);

  std::string date = localDate(clock_());
  // curDate_ starts empty, so the first write also comes through here and starts a pass.
  if (date != curDate_) {
    closeFileLocked();
    curDate_ = date;
    part_ = 0;
    startCleanup();
  }
  for (;;) {
    if (fd_ < 0) {
      auto path = dir_ / fileName(prefix_, curDate_, part_);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      // fd_ stays -1, so the next write tries the same file again.
      if (fd < 0) throwErrno("open", path, errno);
      fd_ = fd;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throwErrno("stat", dir_ / fileName(prefix_, curDate_, part_), errno);
    const int64_t size = st.st_size;
    // The limit is 20971520 bytes. At 20971000 bytes, a write of 500 fits, while one of 600 moves
    // on to the next part. An empty file takes a write of any size; without that, an oversized one
    // would search for a part forever. Starting from part 0, the loop also walks past full files
    // left by an earlier run.
    if (maxBytes_ <= 0 || size == 0 || size + static_cast<int64_t>(bytes.size()) <= maxBytes_) {
      size_t written = 0;
      // write() may accept only part of the bytes, so the rest is sent in further calls.
      while (written < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("write", dir_ / fileName(prefix_, curDate_, part_), errno);
        written += static_cast<size_t>(n);
      }
      return written;
    }
    closeFileLocked();
    ++part_;
  }
}

void DailyFileWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    // Cleared before a possible throw, so the descriptor is never closed a second time.
    fd_ = -1;
    if (rc != 0) throwErrno("close", dir_ / fileName(prefix_, curDate_, part_), errno);
  }
}

std::shared_ptr<DailyFileWriter> NewDailyFileWriter(const std::filesystem::path& dir, const std::string& prefix,
                                                    int maxAgeDays) {
  return std::make_shared<DailyFileWriter>(dir, prefix, maxAgeDays);
}

LineLogger::LineLogger(std::shared_ptr<DailyFileWriter> writer, std::string linePrefix, DailyFileWriter::Clock clock)
    : writer_(std::move(writer)), prefix_(std::move(linePrefix)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string LineLogger::formatLine(std::string_view message, timeutil::SysTime t) const {
  std::string line = prefix_ + timeutil::formatLocal(t, "%Y/%m/%d %H:%M:%S") + " ";
  line.append(message);
  // Adds a newline only when the message lacks one, so "done" and "done\n" give the same line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void LineLogger::print(std::string_view message) {
  // Covers reading the clock as well as the write, so lines from one logger are written in the
  // order their times were taken.
  std::lock_guard lock(mu_);
  writer_->Write(formatLine(scrubSecrets(message), clock_()));
}

void LineLogger::print(const ScrubbedText& message) {
  std::lock_guard lock(mu_);
  writer_->Write(formatLine(message.str(), clock_()));
}

}  // namespace tarvio
