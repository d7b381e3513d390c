// Where a lip-sync project's files live: the id check that guards every folder name taken from the
// interface, the project folder, its per-step working folders and imported audio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "lipsync/lipsync_project_manager.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/ascii.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/hex.h"
#include "util/lexical_path.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

constexpr const char* kInvalidProject = "请选择有效的数字人项目";

// The forms Go's uuid.Parse reads: canonical, {canonical}, urn:uuid:canonical, 32 hex digits.
bool parsesAsUUID(std::string_view s) {
  // The length alone picks the form, so each branch can slice at fixed offsets: 38 is 36 plus two
  // braces, 45 is 36 plus the nine characters of "urn:uuid:".
  switch (s.size()) {
    case 36:
      return isCanonicalUUID(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && isCanonicalUUID(s.substr(1, 36));
    case 45:
      return equalFoldASCII(s.substr(0, 9), "urn:uuid:") && isCanonicalUUID(s.substr(9));
    case 32:
      for (char c : s) {
        if (!isHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

std::string randomDigits() {
  // One generator per thread, so no lock is needed. The result has up to ten digits without
  // padding and may repeat; NewTaskDirectory handles a name already taken.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

bool isLipSyncProjectID(const std::string& id) {
  // The id is only tested, not normalised: ProjectDirectory appends the text as given, braces or
  // prefix included.
  if (!parsesAsUUID(id)) return false;
  // Its own base name: nothing in it can step out of lipsync_projects/.
  return id.find('/') == std::string::npos && id != "." && id != "..";
}

fs::path LipSyncProjectManager::ProjectDirectory(const std::string& id) const {
  // The id is checked before it is joined to the root, so no unchecked text becomes part of a
  // path.
  if (!isLipSyncProjectID(id)) throw Error(kInvalidProject);
  const fs::path dir = projectsRoot() / id;
  std::error_code ec;
  const auto st = fs::status(dir / "project.json", ec);
  // A folder counts as a project only when project.json is there and is not itself a directory.
  if (ec || !fs::exists(st) || fs::is_directory(st)) throw Error("数字人项目文件不存在，请刷新项目列表");
  return dir;
}

fs::path LipSyncProjectManager::NewTaskDirectory(const std::string& id, const std::string& kind) const {
  const fs::path project = ProjectDirectory(id);
  // kind becomes a folder name, so only these four words pass, and the check comes before anything
  // is created.
  if (kind != "temp" && kind != "audio" && kind != "inputs" && kind != "subtitles") {
    throw Error("不支持的工程文件类型");
  }
  const fs::path parent = project / kind;
  std::error_code ec;
  makeFolders(parent, ec);
  if (ec) throw Error("mkdir " + parent.string() + ": " + systemErrorText(ec.value()));
  const WriteFolder into(parent);
  // Creating the folder is itself the test for a free name: a false result leads to another random
  // name, up to 1000 tries.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = "task-" + randomDigits();
    if (into.newSubfolder(name)) return parent / name;
  }
  throw Error("mkdir " + parent.string() + ": could not make a new task folder");
}

std::string LipSyncProjectManager::ImportAudio(const std::string& id, const std::string& sourcePath, int sourceFd) {
  // Lower-cased first, so "Voice.MP3" passes. The check runs before the task folder is made, so a
  // refused format leaves no folder behind.
  const std::string ext = gostr::toLower(pathExtension(sourcePath));
  static const char* const kAllowed[] = {".wav", ".mp3", ".m4a", ".aac", ".flac", ".ogg", ".webm"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), ext) == std::end(kAllowed)) {
    throw Error("不支持的音频文件格式");
  }
  const fs::path dir = NewTaskDirectory(id, "inputs");
  // Keeps the source's own file name; the new task folder stops two imports of the same name from
  // colliding.
  const fs::path target = dir / fs::path(sourcePath).filename();
  try {
    // Copied from the descriptor the caller checked, from its start: the name is not looked up
    // again.
    WriteFolder(dir).replaceWithWrites(
        target.filename().string(),
        [&](int out) {
          char buf[1 << 16];
          for (off_t at = 0;;) {
            // pread takes its own offset, so the descriptor's position neither matters nor moves.
            // The descriptor stays open for the caller.
            const ssize_t n = ::pread(sourceFd, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error("read " + sourcePath + ": " + systemErrorText(errno));
            if (n == 0) break;
            at += n;
            // write may take only part of the buffer: if 40000 of 65536 bytes go out, the next
            // turn sends the remaining 25536.
            for (ssize_t done = 0; done < n;) {
              const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
              if (w < 0 && errno == EINTR) continue;
              if (w < 0) throw Error("write " + target.string() + ": " + systemErrorText(errno));
              done += w;
            }
          }
        },
        kOutputMode);
  } catch (const Error& e) {
    // Only failures of the copy get this prefix; format and folder errors are thrown outside the
    // try and arrive unchanged.
    throw Error("导入音频失败: " + e.message());
  }
  return target.string();
}

}  // namespace tarvio
