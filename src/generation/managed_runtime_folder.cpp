#include "generation/managed_runtime_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/file_writer.h"
#include "platform/user_dirs.h"
#include "projects/project_file_service.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

bool isFile(const std::string& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool emptyFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && fs::is_empty(path, ec) && !ec;
}

}  // namespace

std::string managedRuntimeDir(const char* envName, const fs::path& underCache) {
  const char* env = std::getenv(envName);
  std::string configured = gostr::trimSpace(env ? env : "");
  if (!configured.empty()) return cleanPath(configured);
  std::optional<fs::path> cache = userCacheDir();
  fs::path base = cache && !cache->empty() ? *cache : systemTempDir();
  return (base / underCache).string();
}

std::string ManagedRuntimeFolder::aside() const { return exchangeAsideName(staging()).string(); }

void ManagedRuntimeFolder::remove(const std::string& path) const {
  const std::string cleaned = cleanPath(path);
  const bool isRoot = cleaned == cleanPath(root);
  const bool isStaging = cleaned == cleanPath(staging());
  const bool isAside = cleaned == cleanPath(aside());
  if (!isRoot && !isStaging && !isAside) throw Error(refusal);
  std::error_code ec;
  auto st = fs::symlink_status(cleaned, ec);
  if (ec || !fs::exists(st)) return;
  // The root may have been named by a setting; only what this manager put there is removed.
  bool ours = emptyFolder(cleaned);
  // A staging folder holds the marker, or the runtime an interrupted swap left there.
  if (!ours && fs::is_directory(st)) ours = holdsRuntime(cleaned) || (isStaging && isFile(join(cleaned, marker)));
  if (!ours) throw Error(refusal);
  removeTree(cleaned, ec);
  if (ec) throw Error("remove " + cleaned + ": " + ec.message());
}

RuntimeStaging::RuntimeStaging(const ManagedRuntimeFolder& folder) : folder_(folder), path_(folder.staging()) {
  folder_.remove(path_);
  // A swap killed between its renames left the old runtime aside (and the root perhaps missing).
  folder_.remove(folder_.aside());
  std::error_code ec;
  if (fs::exists(folder_.root, ec) && !emptyFolder(folder_.root) && !folder_.holdsRuntime(folder_.root)) {
    throw Error(folder_.refusal);
  }
}

RuntimeStaging::~RuntimeStaging() {
  if (!marked_) return;
  try {
    folder_.remove(path_);
  } catch (const std::exception&) {
    // Left for the next install, which removes it first.
  }
}

void RuntimeStaging::mark() {
  marked_ = true;
  const std::string file = join(path_, folder_.marker);
  std::ofstream out(file);
  out << folder_.markerText;
  if (!out) throw Error("write " + file + ": " + std::strerror(errno));
}

void RuntimeStaging::swapIn() {
  // The two names are exchanged in one step, so a crash at any moment leaves a whole runtime at the
  // root; the old one then stands at the staging name, where the next install removes it.
  const bool replaced = exchangeIntoPlace(path_, folder_.root);
  std::error_code ec;
  fs::remove(join(folder_.root, folder_.marker), ec);  // a leftover marker inside a runtime changes nothing
  if (!replaced) return;
  // The new runtime is in place whatever happens here; what stays behind goes with the next install.
  removeTree(path_, ec);
}

}  // namespace tarvio
