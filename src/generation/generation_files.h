#pragma once
#include <string>
#include <string_view>

// Whole-file reads and writes of the scene renderers, failing with Go-style texts
// ("open <path>: no such file or directory").
namespace tarvio {

std::string readGenerationFile(const std::string& path);
// Creates or truncates path with mode (for a new file) and writes bytes.
void writeGenerationFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Copies source to target (mode 0644, replacing it); nothing happens when both name the same
// file after lexical cleaning. The read error of the source is returned unchanged.
void copyGenerationFile(const std::string& source, const std::string& target);

}  // namespace tarvio
