#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tarvio {

// A cgroup v2 leaf made for one job: every process started inside it stays inside it, however it
// detaches (a new session, a double fork), so the job can be ended as a whole.
class JobCgroup {
 public:
  // A new leaf under this process's own cgroup, or null where the hierarchy is not writable.
  static std::unique_ptr<JobCgroup> create();
  ~JobCgroup();  // removes the leaf once it is empty
  JobCgroup(const JobCgroup&) = delete;
  JobCgroup& operator=(const JobCgroup&) = delete;
  // Open for writing; the child writes "0" into it before it runs the program, which moves it
  // (and so everything it starts later) into the leaf.
  int procsFd() const { return procsFd_; }
  // Kills every member (cgroup.kill, or freeze and kill each where the kernel lacks it).
  void killAll();
  const std::string& path() const { return path_; }

 private:
  explicit JobCgroup(std::string path, int procsFd) : path_(std::move(path)), procsFd_(procsFd) {}
  std::string path_;
  int procsFd_ = -1;
};

// Everything one child started, kept as a unit the way a Windows job object keeps it. A process
// group alone is not enough: a browser launched "detached" by Node.js leads a session of its own,
// and an orphan is re-parented away from the tree. So the tree is held three ways: a cgroup leaf
// where one can be made; a marker in the environment every member inherits (TARVIO_PROCESS_TREE),
// found again on ending even after the member was orphaned; and the tree followed from /proc while
// the child runs.
class ProcessTree {
 public:
  // The environment variable every member of a tree carries.
  static constexpr const char* kMarkerVariable = "TARVIO_PROCESS_TREE";

  // root: the child, which leads its own process group. marker: the value of kMarkerVariable in
  // its environment (empty: none).
  explicit ProcessTree(pid_t root, std::unique_ptr<JobCgroup> cgroup = nullptr, std::string marker = {});
  ~ProcessTree();

  // Notes the root's current descendants (pid and start time), so they can still be found once
  // they are orphaned. Cheap enough to call a few times a second.
  void refresh();
  // The root has been reaped: from now on its pid may belong to someone else and is no longer
  // used to find the tree (its process group still is while members remain).
  void rootGone() { rootAlive_ = false; }
  // Stops every member first, so none can start new processes, then kills them all: the cgroup
  // leaf's members, the root (while not reaped), its process group, every process carrying the
  // marker, every noted process that still runs, and all their descendants.
  void kill();

 private:
  pid_t root_;
  bool rootAlive_ = true;
  std::unique_ptr<JobCgroup> cgroup_;
  std::string marker_;
  std::map<pid_t, std::uint64_t> known_;  // pid -> start time (clock ticks since boot)
};

}  // namespace tarvio
