#pragma once
#include <filesystem>
#include <string>
#include <string_view>

// Paths read as text, without asking the file system.
namespace tarvio {

// Lexical clean of a slash-separated path as Go's path.Clean does it: repeated separators and "."
// removed, ".." resolved against the element before it (dropped at the root, kept at the start of
// a relative path), no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path);

// A file system path in std::filesystem's lexical normal form, without a trailing separator ("/"
// stays); "" becomes ".".
std::string cleanFilePath(const std::filesystem::path& p);

// The extension of a slash-separated path as Go's path.Ext gives it: from the last "." of the last
// element, or "" when that element has none.
std::string pathExtension(std::string_view path);

// One name inside a folder, read alike on every system the application runs on: not empty, no
// separator ("/" or "\\"), no drive or stream mark (":"), no control character, and not only dots
// and spaces ("." and "..", and what Windows trims to them). Names handed to a writer or to a
// service that makes files by them are held to it.
bool isPlainName(std::string_view name);

}  // namespace tarvio
