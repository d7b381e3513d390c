// Every file and folder the application makes goes through platform's writer (file_writer,
// made_files). This test reads src/ and fails on a place outside src/platform that makes, writes,
// renames, removes, links, changes the mode of, or makes a temporary of a file or folder by name,
// unless the short list below gives that place its reason. A new write beside the writer fails here
// as a bound method without a row fails the method table.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Allowed {
  const char* file;                    // below src/
  std::vector<const char*> fragments;  // pieces of the lines' code (comments and string literals taken out)
  const char* reason;
};

// Keyed by file and a piece of code rather than a line number, so an edit elsewhere in the file
// leaves the list alone. src/platform/README.md says what the list allows.
const std::vector<Allowed> kAllowed = {
    // Log appends and their retention.
    {"config/daily_file_writer.cpp",
     {"O_APPEND", "std::filesystem::remove(path, rmErr)"},
     "a day's log is appended to, and goes once past its keeping time"},
    // Resumable downloads: the partial file and its checkpoint keep their names across restarts.
    {"resources/resumable_download.cpp",
     {"::unlink(", "O_CREAT", "::rename(tmp.c_str(), path.c_str())", "fs::remove("},
     "resumable downloads: the part, its checkpoint, and the finished file taking the target's name"},
    {"resources/resource_recovery.cpp",
     {"::unlink("},
     "resumable downloads: a stale part, its checkpoint, a superseded record"},
    {"resources/resource_queue.cpp", {"::unlink(p.c_str())"}, "resumable downloads: a queued download's record"},
    {"resources/resource_manager.cpp", {"::unlink(record.c_str())"}, "an uninstalled resource's record"},
    {"resources/ota_service.cpp",
     {"::rename(part.c_str()", "fs::remove_all(target, ec)", "downloadCheckpointPath(part)", "::chmod(package.c_str()"},
     "resumable downloads: the finished part takes the package's name, the installer package made runnable"},
    // Extraction into a folder of its own, and installs swapped in whole.
    {"resources/archive_extract.cpp",
     {"::unlink(placed", "::chmod(placed", "::symlink(linkName"},
     "extraction into a held folder: an entry placed by the extractor, checked, kept as a link or stripped of set-id bits"},
    {"resources/sevenzip.cpp",
     {"::mkdtemp(", "::rename(entry.path()"},
     "extraction into a folder of its own, whose entries are then moved under the destination"},
    {"resources/ota_ai_server_install.cpp",
     {"::mkdir(", "fs::remove_all(", "::rename(", "O_CREAT", "::symlink(", "::unlink(dest", "::chmod(program"},
     "the AI server install: built in a staging folder, the old install kept as a backup until the new one is in"},
    {"generation/hyperframes_runtime_manager.cpp",
     {"O_CREAT", "fs::rename(from, to, ec)", "fs::remove_all(", "fs::remove(archivePath",
      "::chmod(target.c_str(), mode)"},
     "the HyperFrames runtime install: downloaded and built in its staging folder, swapped in whole"},
    {"generation/managed_runtime_folder.cpp",
     {"std::ofstream out(file)", "fs::remove(join("},
     "a runtime's staging folder: its marker, taken off once the runtime is in place"},
    // The self-updater works beside the program it replaces, with an outside script.
    {"resources/ota_self_updater.cpp",
     {"O_CREAT", "::unlink("},
     "self-update: the update script, a write probe, the cancel file and the launcher's log"},
    // Skill packages: written into a held staging folder placed under its final name.
    {"agent/agent_skill_manager.cpp",
     {"::mkdirat(at, name.c_str(), 0755)", "O_CREAT | O_EXCL | O_NOFOLLOW"},
     "skill folders entered by descriptor; a package's files made in its held staging folder"},
    // A record that cannot be read is moved aside, never written over.
    {"lipsync/lipsync_project_manager.cpp", {"fs::rename(file, aside, ec)"}, "an unreadable record moved aside"},
    {"cloud/cloud_task_tracker.cpp", {"fs::rename(file_, aside, ec)"}, "an unreadable record moved aside"},
    {"analysis/voice_library.cpp", {"fs::rename(path, aside, ec)"}, "an unreadable record moved aside"},
    // What the application itself made, removed once it has served.
    {"analysis/voice_library.cpp", {"fs::remove(p, ec)"}, "a deleted voice's own audio, directly in the library"},
    {"cloud/task_manager.cpp", {"fs::remove(tasksDir_"}, "a finished task's record"},
    {"generation/generation_edits.cpp",
     {"fs::remove(path, ignored)"},
     "an extracted scene audio its record never took"},
    {"generation/generation_outputs.cpp", {"fs::remove(piece, ignored)"}, "the join's per-scene pieces"},
    {"generation/generation_render_pass.cpp",
     {"fs::remove(silent, ec)", "fs::remove(video, ec)"},
     "a renderer's silent output, once merged into the scene's render"},
    {"export/export_pipeline.cpp",
     {"::mkstemps(", "fs::remove(path, ec)"},
     "a unique name in the run's held work folder; a mixed background once used"},
    {"media/media_preparation.cpp", {"fs::remove(file, ec)"}, "the incomplete output of a failed preparation step"},
    {"app/app.cpp",
     {"fs::remove(legacy, removeEc)"},
     "an older version's fixed-name temporary in the generation folders"},
    {"app/app_project.cpp",
     {"fs::remove(written, ec)"},
     "a file SaveFile just wrote that cannot be recorded as the page's"},
};

// What counts: a call that acts on a file or folder by its name.
const char* const kPatterns[] = {
    R"(\bofstream\b)",
    R"(\bfopen\s*\()",
    R"(\bO_(CREAT|WRONLY|RDWR|TRUNC)\b)",
    R"(\b(fs|filesystem)::(rename|remove|remove_all|copy|copy_file|copy_symlink|permissions|create_directory|create_directories|create_symlink|create_directory_symlink|create_hard_link|resize_file)\s*\()",
    R"((^|[^\w>])::(rename|renameat|renameat2|unlink|unlinkat|rmdir|remove|chmod|fchmodat|lchown|chown|mkdir|mkdirat|mkfifo|mknod|link|linkat|symlink|symlinkat|truncate)\s*\()",
    R"(\b(mkstemp|mkstemps|mkostemp|mkostemps|mkdtemp|tmpfile|tmpnam|tempnam)\s*\()",
};

// The code of a file with comments and the contents of string and character literals blanked
// (line breaks kept), so a message naming "rename" or a comment about a write counts for nothing.
std::string codeOnly(const std::string& text) {
  std::string out = text;
  enum { kCode, kLine, kBlock, kString, kChar, kRaw } state = kCode;
  std::string rawEnd;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case kCode:
        if (c == '/' && next == '/') {
          state = kLine;
          out[i] = ' ';
        } else if (c == '/' && next == '*') {
          state = kBlock;
          out[i] = ' ';
        } else if (c == 'R' && next == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
          const size_t open = text.find('(', i + 2);
          rawEnd = ")" + text.substr(i + 2, open - (i + 2)) + "\"";
          state = kRaw;
          i = open;
        } else if (c == '"') {
          state = kString;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))) {
          state = kChar;
        }
        break;
      case kLine:
        if (c == '\n') {
          state = kCode;
        } else {
          out[i] = ' ';
        }
        break;
      case kBlock:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case kString:
      case kChar:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size() && next != '\n') out[++i] = ' ';
        } else if ((state == kString && c == '"') || (state == kChar && c == '\'')) {
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case kRaw:
        if (text.compare(i, rawEnd.size(), rawEnd) == 0) {
          i += rawEnd.size() - 1;
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

struct Hit {
  std::string file;
  int line;
  std::string code;
};

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") + 1 - b);
}

std::vector<Hit> writesByName(const fs::path& src) {
  std::vector<std::unique_ptr<RE2>> patterns;
  for (const char* p : kPatterns) patterns.push_back(std::make_unique<RE2>(p));
  std::vector<Hit> hits;
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(src);
    if (it->is_directory() && rel == "platform") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    std::istringstream lines(codeOnly(whole.str()));
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      for (const auto& re : patterns) {
        if (RE2::PartialMatch(line, *re)) {
          hits.push_back(Hit{rel.string(), number, trimmed(line)});
          break;
        }
      }
    }
  }
  std::sort(hits.begin(), hits.end(),
            [](const Hit& a, const Hit& b) { return std::tie(a.file, a.line) < std::tie(b.file, b.line); });
  return hits;
}

bool allows(const Allowed& entry, const char* fragment, const Hit& hit) {
  return hit.file == entry.file && hit.code.find(fragment) != std::string::npos;
}

bool allows(const Allowed& entry, const Hit& hit) {
  return std::any_of(entry.fragments.begin(), entry.fragments.end(),
                     [&](const char* fragment) { return allows(entry, fragment, hit); });
}

TEST(WritesBesideTheWriter, EveryWriteByNameOutsidePlatformHasAReason) {
  const fs::path src = fs::path(TARVIO_SOURCE_DIR) / "src";
  const std::vector<Hit> hits = writesByName(src);
  ASSERT_FALSE(hits.empty()) << "nothing found under " << src << ": the scan itself is broken";

  std::string unlisted;
  for (const Hit& hit : hits) {
    const bool listed =
        std::any_of(kAllowed.begin(), kAllowed.end(), [&](const Allowed& entry) { return allows(entry, hit); });
    if (!listed) unlisted += "  src/" + hit.file + ":" + std::to_string(hit.line) + ": " + hit.code + "\n";
  }
  EXPECT_TRUE(unlisted.empty()) << "writes by name beside platform's writer (file_writer, made_files); move them "
                                   "onto it, or give them a reason in this test's list:\n"
                                << unlisted;

  // An entry whose write has gone (moved onto the writer) goes too, so the list never allows more
  // than what is there.
  std::string stale;
  for (const Allowed& entry : kAllowed) {
    for (const char* fragment : entry.fragments) {
      if (std::none_of(hits.begin(), hits.end(), [&](const Hit& hit) { return allows(entry, fragment, hit); })) {
        stale += std::string("  src/") + entry.file + ": " + fragment + "\n";
      }
    }
  }
  EXPECT_TRUE(stale.empty()) << "entries of the list that match no write any more; take them out:\n" << stale;
}

TEST(WritesBesideTheWriter, TheScanSeesThroughCommentsAndTextButNotPastCode) {
  const std::string code = codeOnly(
      "// fs::remove(a) in a comment\n"
      "throw Error(\"rename \" + p);  /* ::unlink(p) */\n"
      "const char c = '\"'; ::unlink(p.c_str());\n"
      "auto s = R\"x(fs::rename(a, b))x\"; fs::rename(a, b);\n");
  std::istringstream lines(code);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].find("remove"), std::string::npos);
  EXPECT_EQ(got[1].find("rename"), std::string::npos);
  EXPECT_EQ(got[1].find("unlink"), std::string::npos);
  EXPECT_NE(got[2].find("::unlink(p.c_str())"), std::string::npos);
  EXPECT_EQ(got[3].find("fs::rename(a, b))x"), std::string::npos);
  EXPECT_NE(got[3].find("fs::rename(a, b);"), std::string::npos);
}

}  // namespace
