#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvio {

namespace {

struct ProcInfo {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::uint64_t start = 0;
};

// Parses /proc/<pid>/stat: "pid (comm) state ppid pgrp session ... starttime(22nd field)". The
// command name may hold blanks and parentheses, so fields are counted from the last ')'.
bool readStat(pid_t pid, ProcInfo& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  if (close == std::string_view::npos || close + 2 >= s.size()) return false;
  // Fields after the name: state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
  std::vector<std::string_view> f;
  size_t i = close + 2;
  while (i < s.size() && f.size() < 20) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    f.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 20) return false;
  if (f[0] == "Z" || f[0] == "X") return false;  // already dead, nothing to end
  out.ppid = static_cast<pid_t>(std::strtol(std::string(f[1]).c_str(), nullptr, 10));
  out.pgrp = static_cast<pid_t>(std::strtol(std::string(f[2]).c_str(), nullptr, 10));
  out.start = std::strtoull(std::string(f[19]).c_str(), nullptr, 10);
  return true;
}

std::map<pid_t, ProcInfo> snapshot() {
  std::map<pid_t, ProcInfo> all;
  DIR* d = ::opendir("/proc");
  if (!d) return all;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != 0 || pid <= 0) continue;
    ProcInfo info;
    if (readStat(static_cast<pid_t>(pid), info)) all[static_cast<pid_t>(pid)] = info;
  }
  ::closedir(d);
  return all;
}

// The seeds and everything below them by parent links.
// Once the root is reaped its pid is free: with the group gone too, a new process may take that
// pid and lead a group of its own (another application, a test's browser). The group id is the
// tree's only while the root is unreaped or no live process holds the root's pid.
bool groupStillOurs(bool rootAlive, pid_t root, const std::map<pid_t, ProcInfo>& all) {
  return rootAlive || !all.count(root);
}

std::set<pid_t> closure(const std::map<pid_t, ProcInfo>& all, std::set<pid_t> members) {
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (!members.count(pid) && members.count(info.ppid)) {
        members.insert(pid);
        grew = true;
      }
    }
  }
  return members;
}

// Does the process's environment hold exactly this NAME=value entry?
bool carriesMarker(pid_t pid, const std::string& entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[8192];
  ssize_t n;
  while (env.size() < (size_t(1) << 20) && (n = ::read(fd, buf, sizeof buf)) > 0)
    env.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (size_t i = 0; i < env.size();) {
    size_t end = env.find('\0', i);
    if (end == std::string::npos) end = env.size();
    if (env.compare(i, end - i, entry) == 0) return true;
    i = end + 1;
  }
  return false;
}

bool writeText(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return ok;
}

// Where this process's own cgroup is in the v2 hierarchy ("" when there is none).
std::string ownCgroupDir() {
  std::string mount;
  std::ifstream mi("/proc/self/mountinfo");
  for (std::string line; std::getline(mi, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    // Fields: id parent major:minor root mount-point ...
    size_t p = 0;
    for (int i = 0; i < 4 && p != std::string::npos; ++i) p = line.find(' ', p + 1);
    if (p == std::string::npos) continue;
    size_t e = line.find(' ', p + 1);
    mount = line.substr(p + 1, e - p - 1);
    break;
  }
  if (mount.empty()) return {};
  std::ifstream cg("/proc/self/cgroup");
  for (std::string line; std::getline(cg, line);) {
    if (line.rfind("0::", 0) == 0) {
      std::string rel = line.substr(3);
      return rel == "/" ? mount : mount + rel;
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<JobCgroup> JobCgroup::create() {
  // Found out once: a hierarchy that refused a leaf refuses the next one too.
  static std::atomic<bool> unavailable{false};
  static std::atomic<unsigned> counter{0};
  if (unavailable) return nullptr;
  static const std::string base = ownCgroupDir();
  if (base.empty()) {
    unavailable = true;
    return nullptr;
  }
  std::string path = base + "/tarvio-job-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  if (::mkdir(path.c_str(), 0755) != 0) {
    unavailable = true;
    return nullptr;
  }
  int fd = ::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(path.c_str());
    unavailable = true;
    return nullptr;
  }
  return std::unique_ptr<JobCgroup>(new JobCgroup(std::move(path), fd));
}

JobCgroup::~JobCgroup() {
  if (procsFd_ >= 0) ::close(procsFd_);
  // Killed members leave the leaf as they exit, which can take a moment.
  for (int i = 0; i < 100; ++i) {
    if (::rmdir(path_.c_str()) == 0 || errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void JobCgroup::killAll() {
  if (writeText(path_ + "/cgroup.kill", "1")) return;
  writeText(path_ + "/cgroup.freeze", "1");
  for (int round = 0; round < 50; ++round) {
    std::ifstream procs(path_ + "/cgroup.procs");
    bool any = false;
    for (long pid; procs >> pid;) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      any = true;
    }
    if (!any) break;
  }
  writeText(path_ + "/cgroup.freeze", "0");
}

ProcessTree::ProcessTree(pid_t root, std::unique_ptr<JobCgroup> cgroup, std::string marker)
    : root_(root), cgroup_(std::move(cgroup)), marker_(std::move(marker)) {}

ProcessTree::~ProcessTree() = default;

void ProcessTree::refresh() {
  auto all = snapshot();
  std::set<pid_t> seeds;
  if (rootAlive_ && all.count(root_)) seeds.insert(root_);
  for (const auto& [pid, info] : all) {
    if (info.pgrp == root_ && groupStillOurs(rootAlive_, root_, all)) seeds.insert(pid);
  }
  for (pid_t pid : closure(all, seeds)) {
    if (pid == root_) continue;
    known_.emplace(pid, all.at(pid).start);
  }
}

void ProcessTree::kill() {
  if (root_ <= 0) return;
  if (cgroup_) cgroup_->killAll();
  const std::string markerEntry = marker_.empty() ? std::string() : std::string(kMarkerVariable) + "=" + marker_;
  std::set<pid_t> stopped;
  // Freeze rounds: a member may have started another process between a scan and its stop, so scan
  // again until a round finds nobody new.
  for (int round = 0; round < 50; ++round) {
    auto all = snapshot();
    std::set<pid_t> seeds;
    if (rootAlive_ && all.count(root_)) seeds.insert(root_);
    const bool ourGroup = groupStillOurs(rootAlive_, root_, all);
    for (const auto& [pid, info] : all) {
      if (info.pgrp == root_ && ourGroup) seeds.insert(pid);
      auto k = known_.find(pid);
      if (k != known_.end() && k->second == info.start) seeds.insert(pid);
      if (!markerEntry.empty() && !stopped.count(pid) && pid != ::getpid() && carriesMarker(pid, markerEntry))
        seeds.insert(pid);
    }
    bool fresh = false;
    for (pid_t pid : closure(all, seeds)) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
  if (groupStillOurs(rootAlive_, root_, snapshot())) ::kill(-root_, SIGKILL);
  known_.clear();
}

}  // namespace tarvio
