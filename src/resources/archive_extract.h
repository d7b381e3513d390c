#pragma once
// Unpacking of downloaded packages: ZIP and gzip-compressed TAR in process (libarchive), 7z with
// the 7-Zip program (sevenzip.h). Progress, cancellation, an optional extraction root (only the
// contents of one folder inside the archive), and no entry ever lands outside the destination:
// names are checked before anything is written, and links are followed only when they stay inside.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

namespace tarvio {

// (done, total): uncompressed bytes for ZIP, compressed bytes for TAR.GZ, percent and 100 for 7z.
using ArchiveProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

// Carried by archiveRootNotFoundError, so callers recognise it after wrapping.
inline const Sentinel errArchiveRootNotFound{"archive root not found"};

// A root was asked for and no entry lies at or under it: "压缩包内未找到根路径: %s".
class archiveRootNotFoundError : public Error {
 public:
  explicit archiveRootNotFoundError(std::string root);
  std::string Root;
};

// Unpacks into dest (created as needed) by the detected format, else the declared one ("zip",
// "tar.gz"/"tgz", "7z"), else the file's ending; "不支持的压缩格式: %s (%s)" otherwise. With a
// root, only what lies under that folder of the archive, without the folder itself.
void extractArchiveWithProgress(const Context& ctx, const std::filesystem::path& archive,
                                const std::filesystem::path& dest, const std::string& declaredFormat,
                                const ArchiveProgressFunc& progress, const std::string& root);

// The format of the file's first bytes, else the declared one trimmed and lower-cased.
std::string resolveArchiveFormat(const std::filesystem::path& archive, const std::string& declaredFormat);
// "zip", "tar.gz", "7z" or "" from the first bytes.
std::string detectArchiveFormat(const std::filesystem::path& archive);

void extractZipWithProgress(const Context& ctx, const std::filesystem::path& archive, const std::filesystem::path& dest,
                            const std::string& root, const ArchiveProgressFunc& progress);
void extractTarGzWithProgress(const Context& ctx, const std::filesystem::path& archive,
                              const std::filesystem::path& dest, const std::string& root,
                              const ArchiveProgressFunc& progress);

// The caller's root with backslashes as slashes and no slashes at either end.
std::string normalizeArchiveRoot(std::string_view root);
// The entry's path relative to the (normalised) root, with forward slashes; "" to skip it.
std::string archiveEntryName(std::string_view name, std::string_view root);
// The sorted, distinct first components of every entry (".resource-metadata" left out).
std::vector<std::string> archiveTopLevelPaths(const std::filesystem::path& archive, const std::string& declaredFormat);
// The cleaned name and whether it is acceptable as one top-level name.
std::pair<std::string, bool> safeArchiveTopLevelPath(std::string_view name);
// Whether the folder holds anything besides a ".resource-metadata" folder.
bool resourceDirectoryHasPayload(const std::filesystem::path& folder);

// dest joined with an archive-relative name (a leading "/" stays inside), cleaned; throws
// "非法路径: <entry>" when the result is not dest or below it.
std::filesystem::path safeArchiveDestination(const std::filesystem::path& dest, std::string_view relative,
                                             std::string_view entryName);

// Makes what an extraction left at `placed` (the entry's current path) safe to keep where it will
// finally lie, `finalPath` inside `finalRoot`: a symbolic link whose target is absolute or leaves
// finalRoot from there is removed, and set-id and sticky bits are cleared.
void confineExtractedEntry(const std::filesystem::path& placed, const std::filesystem::path& finalPath,
                           const std::filesystem::path& finalRoot);

}  // namespace tarvio
