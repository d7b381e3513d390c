#pragma once
// Archives made by the tests: ZIP and TAR.GZ written with libarchive, 7z with the 7-Zip program
// from a tree made on disk (links stored as links).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace tarvio::test {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  char kind = 'f';    // f: file, d: folder, l: symbolic link
  std::string data;   // file content or link target
  unsigned mode = 0;  // 0: 0644 for files, 0755 for folders
};

inline void writeArchive(const fs::path& out, const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    if (e.kind == 'd') {
      archive_entry_set_filetype(ae, AE_IFDIR);
      archive_entry_set_perm(ae, e.mode ? e.mode : 0755);
    } else if (e.kind == 'l') {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_perm(ae, 0777);
      archive_entry_set_symlink(ae, e.data.c_str());
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, e.mode ? e.mode : 0644);
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (e.kind == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A 7z archive of a folder tree made on disk, links stored as links.
inline void write7z(const fs::path& out, const fs::path& tree, const std::vector<std::string>& args = {}) {
  ProcessOptions o;
  o.argv = {"7zz", "a", "-snl", "-bd"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(out.string());
  o.argv.push_back(".");
  o.workingDir = tree;
  o.captureStdout = true;
  o.captureStderr = true;
  const ProcessResult r = runProcess(o);
  ASSERT_TRUE(r.ok()) << r.stdoutText << r.stderrText;
}

inline void makeTree(const fs::path& root, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    const fs::path p = root / e.name;
    fs::create_directories(p.parent_path());
    if (e.kind == 'd') {
      fs::create_directories(p);
      if (e.mode) ::chmod(p.c_str(), e.mode);
    } else if (e.kind == 'l') {
      fs::create_symlink(e.data, p);
    } else {
      writeFile(p, e.data);
      ::chmod(p.c_str(), e.mode ? e.mode : 0644);
    }
  }
}

enum class Format { zip, tgz, sevenZip };
inline const char* formatName(Format f) { return f == Format::zip ? "zip" : f == Format::tgz ? "tar.gz" : "7z"; }

// The same entries in one of the three formats.
inline fs::path makeArchive(const TempDir& dir, Format f, const std::vector<Entry>& entries, const std::string& stem = "pkg") {
  const fs::path out = dir / (stem + "." + formatName(f));
  if (f == Format::sevenZip) {
    const fs::path tree = dir / (stem + "-tree");
    makeTree(tree, entries);
    write7z(out, tree);
  } else {
    writeArchive(out, entries, f == Format::zip);
  }
  return out;
}

}  // namespace tarvio::test
