#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>

namespace tarvio {

// Everything one child started, kept as a unit the way a Windows job object keeps it. A process
// group alone is not enough: a browser launched "detached" by Node.js leads a session of its own,
// and an orphan is re-parented to init, so the tree is followed from /proc while the child runs
// and ended as a whole.
class ProcessTree {
 public:
  // root: the child, which leads its own process group.
  explicit ProcessTree(pid_t root);

  // Notes the root's current descendants (pid and start time), so they can still be found once
  // they are orphaned. Cheap enough to call a few times a second.
  void refresh();
  // The root has been reaped: from now on its pid may belong to someone else and is no longer
  // used to find the tree (its process group still is while members remain).
  void rootGone() { rootAlive_ = false; }
  // Stops every member first, so none can start new processes, then kills them all: the root
  // (while not reaped), its process group, every noted process that still runs, and all their
  // descendants.
  void kill();

 private:
  pid_t root_;
  bool rootAlive_ = true;
  std::map<pid_t, std::uint64_t> known_;  // pid -> start time (clock ticks since boot)
};

}  // namespace tarvio
