/*
 * Looks up, lists and changes the project folders kept in one JSON file under the root. Nothing is
 * cached: each call goes through readLocations to the disk. The setter reads the whole map,
 * changes one entry and writes it all back. readLocations takes no lock, so its callers hold the
 * mutex first.
 */
#include "projects/project_locations.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

std::mutex& locationsMutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path locationsFile(const std::filesystem::path& root) {
  return (root.empty() ? std::filesystem::path(".") : root) / ".project-locations.json";
}

std::map<std::string, std::string> readLocations(const std::filesystem::path& root) {
  std::string text;
  try {
    text = readStoreFile(locationsFile(root));
  } catch (const Error& e) {
    // No file yet means no entries; other failures go up rather than pass for an empty record.
    if (e.is(ErrFileNotExist)) return {};
    throw;
  }
  std::map<std::string, std::string> out;
  try {
    auto j = jsonio::parseSorted(text);
    if (j.is_null()) return out;
    if (!j.is_object()) throw Error("json: cannot decode " + std::string(j.type_name()) + " into map of folders");
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The id is kept but counts as having no folder: {"a": null} looks up as "" and is left out
      // of the list.
      if (it.value().is_null()) {
        out[it.key()] = "";
        continue;
      }
      if (!it.value().is_string())
        throw Error("json: cannot decode " + std::string(it.value().type_name()) + " into folder text");
      out[it.key()] = it.value().get<std::string>();
    }
  } catch (const Error& e) {
    throw wrap("读取外部工程目录记录失败", e);
  }
  return out;
}

}  // namespace

std::string importedProjectDirectory(const std::filesystem::path& rootDir, const std::string& projectId) {
  std::lock_guard lock(locationsMutex());
  auto m = readLocations(rootDir);
  auto it = m.find(projectId);
  return it == m.end() ? std::string() : it->second;
}

std::vector<std::string> importedProjectDirectories(const std::filesystem::path& rootDir) {
  std::lock_guard lock(locationsMutex());
  std::vector<std::string> out;
  for (const auto& [id, folder] : readLocations(rootDir)) {
    if (!folder.empty()) out.push_back(folder);
  }
  return out;
}

void setImportedProjectDirectory(const std::filesystem::path& rootDir, const std::string& projectId,
                                 const std::string& folder) {
  // Held from read to write, so two calls for different ids cannot lose each other's entry.
  std::lock_guard lock(locationsMutex());
  // A damaged file throws here, before the write could replace it.
  auto m = readLocations(rootDir);
  if (folder.empty()) {
    m.erase(projectId);
  } else {
    m[projectId] = folder;
  }
  // Starts as an object, so removing the last entry writes {} and not null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  // Owner-only, like the temporary file it is renamed from.
  writeJsonFile(locationsFile(rootDir), j, 0600);
}

}  // namespace tarvio
