#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"

namespace tarvio {

// An archive entry that would land outside the destination folder: its own path, or the target of
// a symbolic or hard link, leaves the folder (or is absolute), or it would be written through a
// symbolic link.
inline const Sentinel ErrUnsafeArchiveEntry{"archive contains unsafe path"};

// Unpacks a ZIP, TAR or TAR.GZ archive (the format is read from the content) into dest, creating
// it when missing. Entries are written in archive order with their own permission bits less the
// umask (so programs stay executable); new folders get 0755 less the umask, and a folder that
// exists keeps its mode. An unsafe entry stops the extraction before
// anything of it is written, with ErrUnsafeArchiveEntry; entries before it stay on disk. Any
// other failure throws tarvio::Error with the archive library's text. The context is checked
// between entries.
void extractArchiveSafely(const std::filesystem::path& archive, const std::filesystem::path& dest,
                          const Context& ctx = Context());

// Whether path is root or lies below it, comparing cleaned texts (no file-system access).
bool pathWithin(const std::filesystem::path& path, const std::filesystem::path& root);
// dir joined with an archive-relative name, cleaned; a leading "/" names a path inside, as joining
// does on Windows. nullopt when the result leaves dir (it may be dir itself).
std::optional<std::filesystem::path> joinInside(const std::filesystem::path& dir, std::string_view name);

// The folder an extraction writes into, and the checks an entry passes before anything of it is
// written. Every extractor places its entries through it, whatever the archive format; the checks
// answer false for "this would leave the folder" and throw tarvio::Error for system failures.
class ExtractionFolder {
 public:
  // What a symbolic link met on the way from the folder to an entry means.
  enum class LinksOnTheWay {
    refuse,        // the entry is unsafe, wherever the link points
    followInside,  // passed through when it resolves inside the folder
  };
  // Creates the folder (and its parents) when missing.
  ExtractionFolder(const std::filesystem::path& dest, LinksOnTheWay links);

  // Absolute and cleaned; the same with its links resolved.
  const std::filesystem::path& path() const { return abs_; }
  const std::filesystem::path& realPath() const { return real_; }

  // joinInside on the folder.
  std::optional<std::filesystem::path> join(std::string_view name) const { return joinInside(abs_, name); }
  // Whether the way to target (the folders above it that exist) stays inside; creates nothing.
  bool wayStaysInside(const std::filesystem::path& target) const;
  // Creates the missing folders above target one at a time (0755 less the umask) and checks that the folder the
  // entry goes into resolves inside. A chain of links (a -> ., then a/b -> ..) cannot carry a later
  // entry out.
  bool prepareParent(const std::filesystem::path& target) const;
  // A folder entry: created with perm | 0755, less the umask; one already there stays as it is. A link at target
  // is refused, or with followInside accepted when it resolves to a folder inside.
  bool makeFolder(const std::filesystem::path& target, unsigned perm) const;
  // Opens a file entry for writing (created or truncated) with perm's permission bits only (no
  // set-id or sticky bits); a link already at the path is removed, never followed. Returns the
  // descriptor. Call prepareParent first.
  int createFile(const std::filesystem::path& target, unsigned perm) const;
  // Whether a symbolic link at linkPath with the text `to` points inside: relative, and inside when
  // taken from the folder the link lies in (resolved, with followInside).
  bool linkStaysInside(const std::filesystem::path& linkPath, std::string_view to) const;

 private:
  bool walk(const std::filesystem::path& dir, bool create) const;

  std::filesystem::path abs_;
  std::filesystem::path real_;
  LinksOnTheWay links_;
};

// Writes all n bytes to fd (retrying short writes); throws "write <target>: <reason>".
void writeAllToFile(int fd, const char* data, std::size_t n, const std::filesystem::path& target);

}  // namespace tarvio
