/*
 * Reads memory, processor and version facts from /proc, sysconf and uname, afresh on each call
 * with nothing kept in between. Missing memory totals or load counters throw, while the core
 * count, the processor count and the banner fall back to 0, 1 and an empty string.
 */
#include "platform/hardware_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "util/errors.h"

namespace tarvio {

SystemMemoryBytes readSystemMemory() {
  std::ifstream in("/proc/meminfo");
  if (!in) throw Error("open /proc/meminfo: cannot read system memory");
  SystemMemoryBytes out;
  bool haveTotal = false, haveAvailable = false;
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Extraction stops at white space, so the key keeps its colon. Lines without a number in
    // second place are passed over.
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") {
      // The file counts in KiB: 16384 becomes 16777216 bytes.
      out.total = kib * 1024;
      haveTotal = true;
    } else if (key == "MemAvailable:") {
      out.available = kib * 1024;
      haveAvailable = true;
    }
  }
  if (!haveTotal) throw Error("/proc/meminfo has no MemTotal");
  // Unlike the total, a missing MemAvailable is no error, so 0 can also mean unknown.
  if (!haveAvailable) out.available = 0;
  return out;
}

int readPhysicalCoresOfFirstPackage() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu cores", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    try {
      int n = std::stoi(line.substr(colon + 1));
      if (n > 0) return n;
    } catch (const std::exception&) {
    }
    // The first "cpu cores" line with a colon settles the answer, even when its number is
    // unusable.
    return 0;
  }
  return 0;
}

int readLogicalProcessorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

CpuTimes readCpuTimes() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") throw Error("/proc/stat has no cpu line");
  std::vector<std::uint64_t> v;
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::uint64_t x;
  while (fields >> x) v.push_back(x);
  if (v.size() < 4) throw Error("/proc/stat cpu line too short");
  CpuTimes t;
  for (auto n : v) t.total += n;
  // Waiting for I/O counts as idle. Counters 100 0 50 800 50 give a total of 1000, idle 850 and
  // busy 150.
  std::uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);  // idle + iowait
  t.busy = t.total - idle;
  return t;
}

}  // namespace

// The counters only accumulate, so load is the difference of two readings; the caller blocks for
// about 200 ms. If total grows by 160 and busy by 40, the result is 25.
double sampleProcessorLoadPercent() {
  CpuTimes a = readCpuTimes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CpuTimes b = readCpuTimes();
  // Without progress between the readings the division below would be by zero, or the unsigned
  // difference would wrap.
  if (b.total <= a.total) return 0;
  return 100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total);
}

std::string operatingSystemName() { return "Linux"; }

std::string operatingSystemBanner() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.release;
}

std::filesystem::path locateNvidiaSmi() { return findExecutable("nvidia-smi"); }

}  // namespace tarvio
