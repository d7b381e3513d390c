#pragma once
#include <functional>
#include <string>
#include <string_view>

// Whole-file reads and writes of the scene renderers, failing with Go-style texts
// ("open <path>: no such file or directory").
namespace tarvio {

std::string readGenerationFile(const std::string& path);
// Replaces path with bytes through platform's writer (a link at the name is replaced, never written
// through); an existing file keeps its mode, a new one gets `mode` less the umask.
void writeGenerationFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Copies source to target (mode 0644, replacing it); nothing happens when both name the same
// file after lexical cleaning. The read error of the source is returned unchanged.
void copyGenerationFile(const std::string& source, const std::string& target);
// Copies the regular file open as sourceFd (read from where it stands) over target through the
// writer; a new file gets `mode` less the umask.
void copyGenerationDescriptor(int sourceFd, const std::string& source, const std::string& target, unsigned mode = 0644);
// Writes content as a candidate beside target (the writer's temporary, with target's extension),
// hands the candidate's path to `check`, and once that returns replaces target with the content in
// one step (target is never missing). The candidate goes on every way out.
void replaceCheckedGenerationFile(const std::string& target, std::string_view content,
                                  const std::function<void(const std::string& candidate)>& check);

}  // namespace tarvio
