#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Moving the AI server's result files of a main project into a language child's folder: the paths
// inside them that point into the main project's folder must point into the child's folder.
namespace tarvio {

// A path under mainFolder (compared without regard to letter case or slash direction) made into
// the same path under childFolder, cleaned as a path join cleans it; an empty path, or one outside
// the main folder, comes back unchanged.
std::string rewriteArtifactPath(const std::string& path, const std::string& mainFolder, const std::string& childFolder);

// Reads a JSON text as Go reads one into generic values (numbers kept as written, digit for digit;
// invalid UTF-8 and lone surrogate escapes as U+FFFD; a repeated key keeps its last value), passes
// every string value (not object keys) through `rewrite`, and writes it back with two-space
// indentation, object keys in byte order and Go's escapes ("<", ">", "&", U+2028, U+2029). Throws
// tarvio::Error with the decoder's message for a text that is not one valid JSON value.
std::string rewriteJSONStrings(std::string_view text, const std::function<std::string(const std::string&)>& rewrite);

// Rewrites the paths inside one copied JSON file in place (mode 0644). A missing file is left
// alone (false); a file that cannot be read, parsed or written throws.
bool rewriteArtifactFile(const std::filesystem::path& file, const std::string& mainFolder,
                         const std::string& childFolder);

}  // namespace tarvio
