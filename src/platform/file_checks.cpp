/*
 * Answers questions about paths; the first two ask the file system, while pathInside compares the
 * text of the paths and follows no links.
 */
#include "platform/file_checks.h"

namespace tarvio {

namespace fs = std::filesystem;

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool pathInside(const fs::path& p, const fs::path& folder) {
  if (p.empty() || folder.empty()) return false;
  for (const fs::path& part : p) {
    if (part == "..") return false;
  }
  std::error_code ec;
  const fs::path path = fs::absolute(p, ec).lexically_normal();
  if (ec) return false;
  fs::path base = fs::absolute(folder, ec).lexically_normal();
  if (ec) return false;
  // "/a/b/" has an empty file name, so this makes it "/a/b"; the root stays.
  if (!base.has_filename() && base != base.root_path()) base = base.parent_path();
  const fs::path rel = path.lexically_relative(base);
  // Below "/a/b", "/a/b/c" gives "c"; "/a/b" itself gives "." and "/a/x" gives "../x".
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

}  // namespace tarvio
