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
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Place {
  const char* file;                    // below src/
  std::vector<const char*> fragments;  // pieces of the lines' code (comments and string literals taken out)
};

struct Allowed {
  const char* reason;
  std::vector<Place> places;
};

// Keyed by file and a piece of code rather than a line number, so an edit elsewhere in the file
// leaves the list alone. src/platform/README.md says what the list allows; everything else goes
// through the writer (a leftover of the application's own through removeMadeFile, a run's work
// folder or a store entry through removeTree).
const std::vector<Allowed> kAllowed = {
    {"log appends, and a day's log removed once past its keeping time",
     {{"config/daily_file_writer.cpp", {"O_APPEND", "std::filesystem::remove(path, rmErr)"}}}},
    {"resumable downloads: the part and its checkpoint keep their names across restarts, a stale part goes, and "
     "the finished part takes the target's name (an installer package made runnable)",
     {{"resources/resumable_download.cpp", {"::unlink(", "O_CREAT", "fs::remove("}},
      {"resources/resource_recovery.cpp", {"::unlink(part.c_str())"}},
      {"resources/ota_service.cpp",
       {"::rename(part.c_str()", "fs::remove_all(target, ec)", "downloadCheckpointPath(part)",
        "::chmod(package.c_str()"}}}},
    {"extraction into a held folder of its own, and installs built in a staging folder and swapped in whole (the "
     "AI server, the runtimes, skill packages, the self-updater's files beside the program it replaces)",
     {{"resources/archive_extract.cpp", {"::unlink(placed", "::chmod(placed", "::symlink(linkName"}},
      {"resources/sevenzip.cpp", {"::mkdtemp(", "::rename(entry.path()"}},
      {"resources/ota_ai_server_install.cpp",
       {"fs::remove_all(", "::rename(", "O_CREAT", "::symlink(", "::unlink(dest", "::chmod(program"}},
      {"generation/hyperframes_runtime_manager.cpp",
       {"O_CREAT", "fs::rename(from, to, ec)", "fs::remove_all(", "fs::remove(archivePath",
        "::chmod(target.c_str(), mode)"}},
      {"generation/managed_runtime_folder.cpp", {"std::ofstream out(file)", "fs::remove(join("}},
      {"resources/ota_self_updater.cpp", {"O_CREAT", "::unlink("}},
      {"agent/agent_skill_manager.cpp", {"::mkdirat(at, name.c_str(), 0755)", "O_CREAT | O_EXCL | O_NOFOLLOW"}}}},
    {"a record that cannot be read, moved aside rather than written over",
     {{"lipsync/lipsync_project_manager.cpp", {"fs::rename(file, aside, ec)"}},
      {"cloud/cloud_task_tracker.cpp", {"fs::rename(file_, aside, ec)"}},
      {"analysis/voice_library.cpp", {"fs::rename(path, aside, ec)"}}}},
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

bool allows(const Place& place, const char* fragment, const Hit& hit) {
  return hit.file == place.file && hit.code.find(fragment) != std::string::npos;
}

bool allows(const Allowed& entry, const Hit& hit) {
  return std::any_of(entry.places.begin(), entry.places.end(), [&](const Place& place) {
    return std::any_of(place.fragments.begin(), place.fragments.end(),
                       [&](const char* fragment) { return allows(place, fragment, hit); });
  });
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
    for (const Place& place : entry.places) {
      for (const char* fragment : place.fragments) {
        if (std::none_of(hits.begin(), hits.end(), [&](const Hit& hit) { return allows(place, fragment, hit); })) {
          stale += std::string("  src/") + place.file + ": " + fragment + "\n";
        }
      }
    }
  }
  EXPECT_TRUE(stale.empty()) << "entries of the list that match no write any more; take them out:\n" << stale;
}

// ---- outputs handed to programs -------------------------------------------------------------
//
// A program started with a path to write to (FFmpeg's output, a renderer's --output, a tool's
// media folder) writes by that name, where no scan of this process's own calls sees it. The places
// that hand one over are found through what names an output: every function declared in a header
// outside platform with a string parameter named `output` or `outputPath` (the FFmpeg wrapper's
// runs and argument builders, the renderers), and the output options of a program's argument list.
// A place passes when the path is the writer's temporary (the parameter of the function handed to
// replaceWith/replaceFileWith), a path inside a work folder this file holds (HeldWorkFolder, its
// path() or a name set from it), or the caller's own output handed on (checked where that function
// is called); anything else needs a reason here.

// Keyed by file and the whole output argument's code (string literals kept).
const std::vector<Allowed> kAllowedOutputs = {
    {"inside a folder the run made for itself and holds or removes whole (a HeldWorkFolder or a fresh folder "
     "whose path reaches here as a string): the wrapper's pieces and lists, the export run's retimed clips and "
     "mixes, the lip-sync driver, the renderer's media folder",
     {{"export/export_pipeline.cpp", {"file", "wav", "backgroundFile"}},
      {"generation/manim_renderer.cpp", {"workDir + \"/media\""}},
      {"lipsync/ffmpeg_lipsync.cpp", {"backgroundPath"}},
      {"lipsync/project_lipsync.cpp", {"d.voice", "d.video"}},
      {"media/ffmpeg_audio.cpp", {"batchFiles[k].string()"}},
      {"media/ffmpeg_video.cpp", {"piece.string()"}}}},
    {"extraction into a folder of its own", {{"resources/sevenzip.cpp", {"\"-o\" + output.string()"}}}},
    {"a renderer's silent output beside the scene's render, merged into the render and then removed",
     {{"generation/generation_manim_repair.cpp", {"request.OutputPath"}},
      {"generation/hyperframes_wrapper.cpp", {"req.OutputPath"}}}},
    {"written in this process through the writer", {{"generation/generation_compose.cpp", {"target"}}}},
};

// The option names after which a program's argument list carries a path it writes to.
const char* const kOutputOptions[] = {"--output", "-o", "--output_file", "--output-dir", "--media_dir", "--out"};

std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  return whole.str();
}

// The code with comments blanked but string literals kept (the option names are literals).
std::string withoutComments(const std::string& text) {
  const std::string code = codeOnly(text);
  std::string out = text;
  // codeOnly blanks comments and literal contents alike; a literal's opening quote survives, so a
  // blanked stretch that starts inside quotes is a literal and is taken back from the text.
  bool inLiteral = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (code[i] == '"' && !inLiteral) {
      inLiteral = true;
      continue;
    }
    if (inLiteral) {
      if (code[i] == '"') inLiteral = false;
      continue;
    }
    if (code[i] != text[i]) out[i] = code[i];
  }
  return out;
}

std::string trimmedAll(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") + 1 - b);
}

// The arguments of the call whose '(' is at `open`, split at top-level commas; `end` gets the
// position after the closing ')'.
std::vector<std::string> callArguments(const std::string& code, size_t open, size_t* end = nullptr) {
  std::vector<std::string> args;
  int depth = 0;
  std::string current;
  for (size_t i = open; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '{' || c == '[') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) {
        if (!trimmedAll(current).empty() || !args.empty()) args.push_back(trimmedAll(current));
        if (end) *end = i + 1;
        return args;
      }
    } else if (c == ',' && depth == 1) {
      args.push_back(trimmedAll(current));
      current.clear();
      continue;
    }
    current += c;
  }
  return args;
}

int lineOf(const std::string& code, size_t pos) {
  return 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

struct SourceFileText {
  std::string rel;
  std::string code;  // codeOnly
  std::string text;  // comments blanked, literals kept
};

std::vector<SourceFileText> sourcesOutsidePlatform(const fs::path& src) {
  std::vector<SourceFileText> files;
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(src);
    if (it->is_directory() && rel == "platform") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string whole = readWhole(it->path());
    files.push_back(SourceFileText{rel.string(), codeOnly(whole), withoutComments(whole)});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  return files;
}

// Name → positions of its output parameter, from the declarations in the headers.
std::map<std::string, std::set<size_t>> outputEntries(const std::vector<SourceFileText>& files) {
  std::map<std::string, std::set<size_t>> entries;
  const RE2 declaration(R"(([A-Za-z_]\w*)\s*\(([^;{}()]*)\)\s*(const\s*)?(override\s*)?(noexcept\s*)?[;{])");
  const RE2 outputParameter(R"((std::string|std::filesystem::path|fs::path)\s*&?\s*(output|outputPath)\s*(=.*)?$)");
  for (const auto& f : files) {
    if (f.rel.size() < 2 || f.rel.substr(f.rel.size() - 2) != ".h") continue;
    re2::StringPiece input(f.code);
    std::string name, params;
    while (RE2::FindAndConsume(&input, declaration, &name, &params)) {
      const std::vector<std::string> args = callArguments("(" + params + ")", 0);
      for (size_t i = 0; i < args.size(); ++i) {
        if (RE2::PartialMatch(args[i], outputParameter)) entries[name].insert(i);
      }
    }
  }
  return entries;
}

bool isIdentifier(const std::string& s) { return RE2::FullMatch(s, R"([A-Za-z_]\w*)"); }

// Whether `arg`, used at `at`, is the parameter of a function handed to the writer's replaceWith,
// replaceFileWith or newFileWith (or the export's writeExportOutput, which hands it on to one of
// them): a temporary the writer renames over the target once whole.
bool isWriterTemporary(const std::string& code, size_t at, const std::string& arg) {
  if (!isIdentifier(arg)) return false;
  const std::string before = code.substr(0, at);
  const RE2 header("\\(\\s*const\\s+std::string\\s*&\\s*" + arg + "\\s*\\)");
  re2::StringPiece input(before);
  re2::StringPiece match;
  size_t last = std::string::npos;
  while (RE2::FindAndConsume(&input, "(" + header.pattern() + ")", &match)) {
    last = static_cast<size_t>(match.data() - before.data());
  }
  if (last == std::string::npos) return false;
  size_t writer = std::string::npos;
  for (const char* call : {"replaceWith(", "replaceFileWith(", "newFileWith(", "writeExportOutput("}) {
    const size_t p = before.rfind(call, last);
    if (p != std::string::npos && (writer == std::string::npos || p > writer)) writer = p;
  }
  return writer != std::string::npos && before.find(';', writer) > last;
}

// The names in a file that lead into a work folder or a temporary it holds: HeldWorkFolder objects
// (and objects of a type of the file holding one), TemporaryFile objects, and names set from their
// path() or name(), or from such a name.
std::set<std::string> heldFolderNames(const std::string& code) {
  std::set<std::string> types = {"HeldWorkFolder", "TemporaryFile"};
  {
    const RE2 member(R"(\bHeldWorkFolder\s+\w+\s*;)");
    const RE2 type(R"(\b(class|struct)\s+(\w+)\s*(final\s*)?[:{])");
    re2::StringPiece input(code);
    re2::StringPiece found;
    while (RE2::FindAndConsume(&input, "(" + member.pattern() + ")", &found)) {
      re2::StringPiece before(code.data(), static_cast<size_t>(found.data() - code.data()));
      std::string kind, name, last;
      while (RE2::FindAndConsume(&before, type, &kind, &name)) last = name;
      if (!last.empty()) types.insert(last);
    }
  }
  std::set<std::string> held;
  for (const std::string& type : types) {
    const RE2 object("\\b" + type + ">?\\s*[&*]?\\s+(\\w+)\\s*[({;=]");
    re2::StringPiece input(code);
    std::string name;
    while (RE2::FindAndConsume(&input, object, &name)) held.insert(name);
  }
  for (int round = 0; round < 2; ++round) {
    std::set<std::string> from;
    for (const std::string& h : held) {
      const RE2 set("(\\w+)\\s*=\\s*[^;=]*\\b" + h + "\\b");
      re2::StringPiece rest(code);
      std::string name;
      while (RE2::FindAndConsume(&rest, set, &name)) from.insert(name);
    }
    held.insert(from.begin(), from.end());
  }
  return held;
}

bool isInHeldFolder(const std::set<std::string>& held, const std::string& arg) {
  for (const std::string& h : held) {
    if (RE2::PartialMatch(arg, "(^|[^\\w.>])" + h + "\\b")) return true;
  }
  return false;
}

struct OutputPlace {
  std::string file;
  int line;
  std::string entry;  // the function or option the path is handed to
  std::string argument;
};

std::vector<OutputPlace> outputsHandedOn(const std::vector<SourceFileText>& files) {
  const auto entries = outputEntries(files);
  std::vector<OutputPlace> places;
  for (const auto& f : files) {
    const std::set<std::string> held = heldFolderNames(f.code);
    auto check = [&](size_t at, const std::string& entry, const std::string& arg) {
      if (arg.empty()) return;
      // The caller's own output parameter, handed on (checked where that function is called); a local
      // of that name is no parameter.
      if ((arg == "output" || arg == "outputPath") &&
          !RE2::PartialMatch(f.code, "\\b(std::string|auto|fs::path|std::filesystem::path)\\s+" + arg + "\\s*[=({]")) {
        return;
      }
      // A bare name in quotes: a file the program makes in a folder given to it by another option.
      if (RE2::FullMatch(arg, R"("[\w.-]+")")) return;
      if (isWriterTemporary(f.code, at, arg) || isInHeldFolder(held, arg)) return;
      places.push_back(OutputPlace{f.rel, lineOf(f.code, at), entry, arg});
    };
    for (const auto& [name, positions] : entries) {
      const RE2 call("\\b(" + name + ")\\s*\\(");
      re2::StringPiece input(f.code);
      re2::StringPiece match;
      while (RE2::FindAndConsume(&input, call, &match)) {
        const size_t at = static_cast<size_t>(match.data() - f.code.data());
        // A declaration or definition has a type or a class name before the name; a call has an
        // operator, a bracket or a keyword.
        size_t b = at;
        while (b > 0 && std::isspace(static_cast<unsigned char>(f.code[b - 1]))) --b;
        size_t w = b;
        while (w > 0 && (std::isalnum(static_cast<unsigned char>(f.code[w - 1])) || f.code[w - 1] == '_')) --w;
        const std::string word = f.code.substr(w, b - w);
        const bool declared = (b > 0 && (f.code[b - 1] == '&' || f.code[b - 1] == '*' ||
                                         (f.code[b - 1] == '>' && (b < 2 || f.code[b - 2] != '-')))) ||
                              (b > 1 && f.code.compare(b - 2, 2, "::") == 0) ||
                              (!word.empty() && word != "return" && word != "throw" && word != "co_return");
        if (declared) continue;
        const std::vector<std::string> args = callArguments(f.code, f.code.find('(', at));
        for (const size_t position : positions) {
          if (position < args.size()) check(at, name, args[position]);
        }
      }
    }
    for (const char* option : kOutputOptions) {
      const std::string literal = std::string("\"") + option + "\"";
      for (size_t p = f.text.find(literal); p != std::string::npos; p = f.text.find(literal, p + 1)) {
        // The value is the next element of the list: after the comma, to the next top-level comma.
        size_t q = p + literal.size();
        while (q < f.text.size() && (std::isspace(static_cast<unsigned char>(f.text[q])) || f.text[q] == ')')) ++q;
        if (q >= f.text.size() || f.text[q] != ',') {
          // The option joined to its value ("-o" + folder): the whole expression.
          const std::vector<std::string> joined = callArguments("(" + f.text.substr(p, 400) + ")", 0);
          places.push_back(OutputPlace{f.rel, lineOf(f.text, p), option, joined.empty() ? "" : joined.front()});
          continue;
        }
        const std::vector<std::string> rest = callArguments("(" + f.text.substr(q + 1, 400) + ")", 0);
        check(p, option, rest.empty() ? "" : rest.front());
      }
    }
  }
  std::sort(places.begin(), places.end(),
            [](const auto& a, const auto& b) { return std::tie(a.file, a.line) < std::tie(b.file, b.line); });
  return places;
}

TEST(WritesBesideTheWriter, EveryOutputHandedToAProgramHasAPlace) {
  const fs::path src = fs::path(TARVIO_SOURCE_DIR) / "src";
  const std::vector<SourceFileText> files = sourcesOutsidePlatform(src);
  ASSERT_TRUE(outputEntries(files).count("MergeVideoAudio")) << "the scan finds no output entries: it is broken";
  const std::vector<OutputPlace> places = outputsHandedOn(files);

  auto allows = [](const Place& entry, const char* argument, const OutputPlace& place) {
    return place.file == entry.file && place.argument == argument;
  };
  auto listed = [&](const OutputPlace& place) {
    return std::any_of(kAllowedOutputs.begin(), kAllowedOutputs.end(), [&](const Allowed& entry) {
      return std::any_of(entry.places.begin(), entry.places.end(), [&](const Place& p) {
        return std::any_of(p.fragments.begin(), p.fragments.end(),
                           [&](const char* fragment) { return allows(p, fragment, place); });
      });
    });
  };
  std::string unlisted;
  for (const OutputPlace& place : places) {
    if (!listed(place)) {
      unlisted +=
          "  src/" + place.file + ":" + std::to_string(place.line) + ": " + place.entry + ": " + place.argument + "\n";
    }
  }
  EXPECT_TRUE(unlisted.empty()) << "outputs handed to a program by a name that is neither the writer's temporary "
                                   "nor inside a held work folder; write through replaceWith or a HeldWorkFolder, "
                                   "or give them a reason in this test's list:\n"
                                << unlisted;
  std::string stale;
  for (const Allowed& entry : kAllowedOutputs) {
    for (const Place& p : entry.places) {
      for (const char* fragment : p.fragments) {
        if (std::none_of(places.begin(), places.end(),
                         [&](const OutputPlace& place) { return allows(p, fragment, place); })) {
          stale += std::string("  src/") + p.file + ": " + fragment + "\n";
        }
      }
    }
  }
  EXPECT_TRUE(stale.empty()) << "entries of the list that match no output any more; take them out:\n" << stale;
}

// The scan on a small made-up tree: the writer's temporary and a held folder's path pass; a name of
// the caller's own (a local called "output" included) and an option's path are found.
TEST(WritesBesideTheWriter, TheOutputScanTellsTheWritersPathFromANameOfItsOwn) {
  auto file = [](const std::string& rel, const std::string& text) {
    return SourceFileText{rel, codeOnly(text), withoutComments(text)};
  };
  const std::vector<SourceFileText> files = {
      file("media/w.h", "class W {\n void Mix(const std::string& input, const std::string& output) const;\n};\n"),
      file("a/a.cpp",
           "void f(const W& w, const WriteFolder& into) {\n"
           "  into.replaceWith(\"x.wav\", [&](const std::string& out) { w.Mix(in, out); });\n"
           "  const HeldWorkFolder held(parent, \"w-\");\n"
           "  const std::string piece = held.path() + \"/p.wav\";\n"
           "  w.Mix(in, piece);\n"
           "  const std::string output = dir + \"/final.wav\";\n"
           "  w.Mix(in, output);\n"
           "  w.Mix(in, dir + \"/x.wav\");\n"
           "  run({\"tool\", \"--output\", target});\n"
           "  run({\"tool\", \"--output_file\", \"rendered\"});\n"
           "}\n"),
  };
  std::vector<std::string> found;
  for (const OutputPlace& place : outputsHandedOn(files)) {
    found.push_back(place.file + ":" + std::to_string(place.line) + " " + place.argument);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"a/a.cpp:7 output", "a/a.cpp:8 dir + \"      \"", "a/a.cpp:9 target"}));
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
