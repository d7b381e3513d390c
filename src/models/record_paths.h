#pragma once
// The fields of the stored records that hold a file path the application writes and later reads,
// plays or exports. Only these ever count as a record referring to a file: names, texts and
// other strings of a record are never taken for paths.
#include <string>
#include <vector>

namespace tarvio {

struct Project;
struct LipSyncProject;

// Every non-empty path field of the record, nested lines and clips included, in record order
// (a path may appear more than once).
std::vector<std::string> projectPathFields(const Project& project);
std::vector<std::string> lipSyncProjectPathFields(const LipSyncProject& project);

// The path values of `changed` that `stored` holds in none of its path fields: what a save of
// `changed` over `stored` adds or changes. Each value once, in record order.
std::vector<std::string> addedPaths(const std::vector<std::string>& stored, const std::vector<std::string>& changed);

}  // namespace tarvio
