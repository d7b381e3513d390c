#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

// What the renderers' runtime managers share about their folder in the user's cache: where it
// lives, which folders they may delete, and the staging folder (<root>.installing) an install
// builds in before it replaces the root.
namespace tarvio {

// envName (trimmed, cleaned) when set, else <user cache>/<underCache> (the temporary folder
// standing in for an unknown cache folder).
std::string managedRuntimeDir(const char* envName, const std::filesystem::path& underCache);

struct ManagedRuntimeFolder {
  std::string root;
  // The file an install writes into its staging folder, and what it writes there, so only a
  // folder this manager made is ever deleted as a leftover staging folder.
  std::string marker;
  std::string markerText;
  // Thrown for any folder this manager may not delete.
  std::string refusal;
  // Whether a folder holds this manager's runtime (its runtime.json reads as ours).
  std::function<bool(const std::string&)> holdsRuntime;

  std::string staging() const { return root + ".installing"; }
  // Where a swap on a file system that cannot exchange two names sets the old runtime aside for a
  // moment (exchangeAsideName of the staging folder).
  std::string aside() const;
  // Removes the root, the staging folder or the aside folder and nothing else: the root only while
  // it holds its runtime or is empty, the staging folder only while it holds the marker, a runtime
  // (the old one an interrupted swap left there) or nothing, the aside folder only while it holds a
  // runtime or nothing. Throws `refusal` otherwise; a missing path is no error.
  void remove(const std::string& path) const;
};

// Sets a manager's "installing" flag for as long as an install runs.
class InstallingFlag {
 public:
  explicit InstallingFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~InstallingFlag() { flag_ = false; }
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// One install's staging folder. Opening removes a leftover staging folder and aside folder (an old
// runtime a killed swap left behind) and refuses, before the
// long install, a root the final swap could not replace. The caller makes the folder, then marks
// it; from then on it is removed again when the install ends without swapping it in.
class RuntimeStaging {
 public:
  explicit RuntimeStaging(const ManagedRuntimeFolder& folder);
  ~RuntimeStaging();
  RuntimeStaging(const RuntimeStaging&) = delete;
  RuntimeStaging& operator=(const RuntimeStaging&) = delete;

  const std::string& path() const { return path_; }
  void mark();
  // Puts the staging folder at the root in one step (the root never missing), drops the marker from
  // it and removes the runtime it replaced.
  void swapIn();

 private:
  const ManagedRuntimeFolder& folder_;
  std::string path_;
  bool marked_ = false;
};

}  // namespace tarvio
