#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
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

}  // namespace

ProcessTree::ProcessTree(pid_t root) : root_(root) {}

void ProcessTree::refresh() {
  auto all = snapshot();
  std::set<pid_t> seeds;
  if (rootAlive_ && all.count(root_)) seeds.insert(root_);
  for (const auto& [pid, info] : all) {
    if (info.pgrp == root_) seeds.insert(pid);
  }
  for (pid_t pid : closure(all, seeds)) {
    if (pid == root_) continue;
    known_.emplace(pid, all.at(pid).start);
  }
}

void ProcessTree::kill() {
  if (root_ <= 0) return;
  std::set<pid_t> stopped;
  // Freeze rounds: a member may have started another process between a scan and its stop, so scan
  // again until a round finds nobody new.
  for (int round = 0; round < 50; ++round) {
    auto all = snapshot();
    std::set<pid_t> seeds;
    if (rootAlive_ && all.count(root_)) seeds.insert(root_);
    for (const auto& [pid, info] : all) {
      if (info.pgrp == root_) seeds.insert(pid);
      auto k = known_.find(pid);
      if (k != known_.end() && k->second == info.start) seeds.insert(pid);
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
  ::kill(-root_, SIGKILL);
  known_.clear();
}

}  // namespace tarvio
