#pragma once
#include <filesystem>

#include "util/context.h"
#include "util/errors.h"

namespace tarvio {

// An archive entry that would land outside the destination folder: its own path, or the target of
// a symbolic or hard link, leaves the folder (or is absolute), or it would be written through a
// symbolic link.
inline const Sentinel ErrUnsafeArchiveEntry{"archive contains unsafe path"};

// Unpacks a ZIP, TAR or TAR.GZ archive (the format is read from the content) into dest, creating
// it when missing. Entries are written in archive order with their own permission bits (so
// programs stay executable); folders get 0755. An unsafe entry stops the extraction before
// anything of it is written, with ErrUnsafeArchiveEntry; entries before it stay on disk. Any
// other failure throws tarvio::Error with the archive library's text. The context is checked
// between entries.
void extractArchiveSafely(const std::filesystem::path& archive, const std::filesystem::path& dest,
                          const Context& ctx = Context());

}  // namespace tarvio
