/*
 * Gives the benchmarks their measurements and the surroundings they run in: resource readings,
 * checked commands, generated input, local servers and a folder watcher. Commands go either
 * through runChecked, which uses the process layer, or through timed, which forks by itself to
 * read the usage of that single child. Standin, ScratchFolder and WriteCounter each own one
 * resource, a process, a folder or a watching thread, and release it in their destructors. A
 * Standin is usable once its constructor returns, because that waits for the server to announce
 * its port.
 */
#include "bench_support.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "backend/backend_encryption.h"
#include "platform/http_client.h"

namespace tarvio::bench {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Needs at least one value. An even count averages the middle two: {3, 1, 2, 10} sorts to 1, 2, 3,
// 10 and gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string list(const std::vector<double>& v, int decimals) {
  std::string s;
  for (double x : v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.*f", s.empty() ? "" : " ", decimals, x);
    s += buf;
  }
  return s;
}

// The total grows over the life of the process, so the cost of one command is the difference
// between a reading before it and one after it has been waited for.
double childCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

double treeCpuSeconds() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(self.ru_utime) + tv(self.ru_stime) + childCpuSeconds();
}

double peakRSSMiB(int who) {
  rusage u{};
  ::getrusage(who, &u);
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB. It is a high-water mark: a later
  // reading is never lower than an earlier one.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void fail(const std::string& what) {
  // The program's name without its "_bench" ending names the benchmark, as its script does.
  std::string name = program_invocation_short_name;
  if (name.size() > 6 && name.ends_with("_bench")) name.resize(name.size() - 6);
  std::fprintf(stderr, "%s: %s\n", name.c_str(), what.c_str());
  std::exit(1);
}

void section(const char* title) { std::printf("\n== %s\n", title); }

namespace {

ProcessResult runChecked(ProcessOptions o) {
  // Copied now because o is moved away before the failure message needs the name.
  const std::string program = o.argv.at(0);
  o.captureStderr = true;
  ProcessResult r = runProcess(std::move(o));
  if (!r.ok()) {
    std::fprintf(stderr, "command failed (%s):\n%s\n", program.c_str(), r.stderrText.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace

void run(const std::vector<std::string>& argv, const fs::path& stdoutFile) {
  ProcessOptions o;
  o.argv = argv;
  if (!stdoutFile.empty()) o.stdoutFile = stdoutFile;
  runChecked(std::move(o));
}

std::string runForOutput(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.captureStdout = true;
  ProcessResult r = runChecked(std::move(o));
  return r.stdoutText + r.stderrText;
}

std::pair<double, double> timed(const std::vector<std::string>& argv, const fs::path& cwd) {
  const auto start = Clock::now();
  // A direct fork allows wait4, which reports the peak memory of this child alone; RUSAGE_CHILDREN
  // would give the largest of all children so far.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, so it does not flush output buffers copied from the parent
    // or run its exit handlers. 126 and 127 follow the shell's codes for a command that cannot run
    // or is not found.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  const double t = since(start);
  // The message shows the raw wait status, not the exit code: a program that exits with 1 appears
  // as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed (status " + std::to_string(status) + ")");
  return {t, static_cast<double>(u.ru_maxrss) / 1024.0};
}

void writeNoise(const fs::path& file, std::int64_t size, unsigned seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string block(kMiB, '\0');
  // The steps below are a xorshift generator, which can never leave a state of zero; the + 1
  // prevents that state for seed 0. The same seed and size give the same file.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::int64_t done = 0; done < size; done += kMiB) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    // The last block is cut to what remains: 2.5 MiB is written as 1, 1 and 0.5 MiB.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(kMiB, size - done)));
  }
}

void makeSourceVideo(const std::string& ffmpeg, const fs::path& out) {
  run({ffmpeg,
       "-v",
       "error",
       "-f",
       "lavfi",
       "-i",
       "testsrc2=s=1920x1080:r=30:d=60",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=220:sample_rate=48000:duration=60",
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-crf",
       "20",
       "-pix_fmt",
       "yuv420p",
       "-c:a",
       "aac",
       "-y",
       out.string()});
}

std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

Standin::Standin(std::vector<std::string> argv) {
  // Shared ownership lets the callback outlive this constructor, since the process may print more
  // lines after the port is known.
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto found = std::make_shared<int>(0);
  ProcessOptions o;
  o.argv = std::move(argv);
  o.dieWithParent = false;
  o.onStdoutLine = [mu, cv, found](std::string_view line) {
    if (line.rfind("LISTENING ", 0) != 0) return;
    std::lock_guard lock(*mu);
    *found = std::atoi(std::string(line.substr(10)).c_str());
    cv->notify_all();
  };
  process_ = std::make_unique<Process>(std::move(o));
  std::unique_lock lock(*mu);
  // The predicate is checked before waiting too, so a port announced early is not missed. Text
  // that atoi reads as 0 does not count as a port.
  if (!cv->wait_for(lock, std::chrono::seconds(60), [&] { return *found > 0; })) fail("the stand-in did not start");
  port_ = *found;
}

Standin::~Standin() {
  if (process_->running()) process_->killGroup();
  process_->wait();
}

std::string Standin::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string Standin::post(const std::string& path, const nlohmann::json& body) const {
  HttpTextResponse r = HttpClient().postJSON(url(path), body.dump());
  if (r.status != 200) fail(path + ": " + r.body);
  return r.body;
}

Standin backendStandin(const fs::path& sourceDir, std::vector<std::string> more) {
  std::vector<std::string> argv = {python3(), (sourceDir / "tests/standins/backend_server.py").string(), "--port", "0"};
  argv.insert(argv.end(), more.begin(), more.end());
  // Standin can be neither copied nor moved, so it has to be built directly in the return
  // statement.
  return Standin(std::move(argv));
}

APIEncryptionConfig backendStandinKeys(const fs::path& sourceDir) {
  std::ifstream in(sourceDir / "tests/standins/backend_keys.json");
  nlohmann::json k = nlohmann::json::parse(in);
  return apiEncryptionConfig(k["keyId"], k["publicKey"]);
}

ScratchFolder::ScratchFolder() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/tarvio-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp");
  path_ = tmpl;
}

ScratchFolder::~ScratchFolder() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

WriteCounter::WriteCounter(const fs::path& folder) {
  // Reads must not block: the thread would otherwise sit in read on a quiet folder, never see
  // stop_, and hang the join in the destructor.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  thread_ = std::thread([this] {
    alignas(struct inotify_event) char buf[1 << 16];
    while (!stop_) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "project.json") ++writes_;
        // Records vary in length: the name, with its padding, follows the fixed header and is
        // counted in len.
        p += sizeof(struct inotify_event) + e->len;
      }
    }
  });
}

WriteCounter::~WriteCounter() {
  stop_ = true;
  // The join comes before the close because the thread reads from fd_ until it ends.
  thread_.join();
  ::close(fd_);
}

}  // namespace tarvio::bench
