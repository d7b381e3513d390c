#pragma once
// The fields of the stored records that hold a file path the application writes and later reads,
// plays or exports. Only these ever count as a record referring to a file: names, texts and
// other strings of a record are never taken for paths.
#include <functional>
#include <string>
#include <vector>

namespace tarvio {

struct Project;
struct LipSyncProject;

// Every non-empty path field of the record, nested lines and clips included, in record order
// (a path may appear more than once).
std::vector<std::string> projectPathFields(const Project& project);
// Calls `visit` with every path field of the record (empty ones too), nested lines and clips
// included, in record order; the visitor may change the field.
void forEachProjectPathField(Project& project, const std::function<void(std::string& path)>& visit);
std::vector<std::string> lipSyncProjectPathFields(const LipSyncProject& project);

// The path values of `changed` that `stored` holds in none of its path fields: what a save of
// `changed` over `stored` adds or changes. Each value once, in record order.
std::vector<std::string> addedPaths(const std::vector<std::string>& stored, const std::vector<std::string>& changed);

}  // namespace tarvio
