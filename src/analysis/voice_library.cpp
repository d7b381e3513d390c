/*
 * Keeps a list of named reference recordings in memory and mirrors it to a JSON file beside
 * private copies of the audio. Loading parses that file and drops records whose audio is missing.
 * Adding a voice copies the audio first and lists it afterwards, while removing one rewrites the
 * list before deleting the audio. One shared mutex guards the records and the refusal text;
 * saveLocked relies on its caller holding it and blocks every write while the refusal text is set.
 */
#include "analysis/voice_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/file_descriptor.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;
using json = nlohmann::json;
using OJ = nlohmann::ordered_json;

// The ordered JSON type keeps keys in insertion order, so records are written in this order. The
// key names must match the table in parseVoiceLibrary, or saved fields read back empty.
nlohmann::ordered_json toJson(const CustomVoice& v) {
  OJ j = OJ::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["path"] = v.path;
  j["sourceTag"] = v.sourceTag;
  j["createdAt"] = v.createdAt;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<CustomVoice>& v) {
  OJ out = OJ::array();
  for (const auto& voice : v) out.push_back(toJson(voice));
  return out;
}

std::vector<CustomVoice> parseVoiceLibrary(std::string_view text) {
  const json doc = jsonio::parseSorted(text);
  std::vector<CustomVoice> out;
  // A null document counts as an empty list, not as a broken file, so load does not move it aside.
  if (doc.is_null()) return out;
  if (!doc.is_array()) throw Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into []CustomVoice");
  for (const json& entry : doc) {
    // A null entry becomes a record with empty fields. It also survives load, which keeps records
    // without a path.
    if (entry.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!entry.is_object()) {
      throw Error("json: cannot unmarshal " + std::string(entry.type_name()) + " into CustomVoice");
    }
    CustomVoice v;
    // Binds each key to the member it fills. An absent or null key leaves the member empty and
    // unknown keys are ignored, but one value of another type rejects the whole text.
    for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &v.id},
                              {"name", &v.name},
                              {"path", &v.path},
                              {"sourceTag", &v.sourceTag},
                              {"createdAt", &v.createdAt}}) {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) continue;
      if (!it->is_string()) throw Error(std::string("json: cannot unmarshal into CustomVoice.") + key);
      *field = it->get<std::string>();
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string voiceFileExtension(const std::string& referencePath) {
  // Cutting the folders off first keeps a dot in a folder name from counting: "a.b/clip" gives
  // ".wav", and "take.v2.WAV" gives ".WAV".
  const size_t slash = referencePath.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? referencePath : referencePath.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return ".wav";
  return name.substr(dot);
}

VoiceLibrary::VoiceLibrary(fs::path root, LogFunc log) : root_(std::move(root)), log_(log ? std::move(log) : noLog()) {}

fs::path VoiceLibrary::folder() const {
  fs::path base = root_;
  std::error_code ec;
  // With an empty root the current directory is looked up on each call, so a later change of
  // directory moves the library's location.
  if (base.empty()) base = fs::current_path(ec);
  fs::path abs = fs::absolute(base / kVoiceLibraryFolder, ec);
  return ec ? base / kVoiceLibraryFolder : abs.lexically_normal();
}

fs::path VoiceLibrary::ensureFolder() const {
  const fs::path dir = folder();
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error("create voice library folder: " + ec.message());
  return dir;
}

void VoiceLibrary::load() {
  std::unique_lock lock(mu_);
  voices_.clear();
  refusal_.clear();
  ensureFolder();
  const fs::path path = file();
  std::string text;
  std::string problem;
  try {
    text = readStoreFile(path);
  } catch (const std::exception& e) {
    // Only a missing file is a normal first start; other read errors go on to the move-aside step
    // below.
    if (isError(e, ErrFileNotExist)) return;
    problem = e.what();
  }
  if (problem.empty()) {
    try {
      voices_ = parseVoiceLibrary(text);
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  if (problem.empty()) {
    // A voice whose audio is gone cannot be used; it leaves the list (written with the next change).
    std::vector<std::string> dropped;
    std::erase_if(voices_, [&](const CustomVoice& v) {
      std::error_code ec;
      // A missing file gives false with ec clear. If the check itself fails, for example on a
      // denied folder, the audio may still exist, so the voice stays.
      if (v.path.empty() || fs::exists(v.path, ec) || ec) return false;
      dropped.push_back("[VoiceLibrary] dropped voice " + v.id + " (" + v.name + "): its audio " + v.path +
                        " is missing");
      return true;
    });
    // The log callback runs after the unlock, so one that calls back into the library cannot
    // deadlock on mu_.
    lock.unlock();
    for (const auto& line : dropped) log_(line);
    return;
  }
  // The file holds the user's voices in a form we cannot read: keep it, never write over it.
  const std::string stamp = timeutil::formatLocal(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  fs::path aside = path.parent_path() / ("voice_library.unreadable-" + stamp + ".json");
  // The stamp counts whole seconds and a rename can replace an existing file, so a taken name gets
  // "-2", then "-3", which preserves the earlier file.
  for (int n = 2; fs::exists(aside); ++n) {
    aside = path.parent_path() / ("voice_library.unreadable-" + stamp + "-" + std::to_string(n) + ".json");
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  std::string report;
  if (ec) {
    // From here saveLocked throws this text until another load clears it.
    refusal_ = "音色库文件无法读取，已停止写入以免覆盖: " + path.string() + " (" + problem + ")";
    report = "[VoiceLibrary] " + path.string() + " cannot be read (" + problem + ") nor moved aside (" + ec.message() +
             "); the library stays empty and will not write";
  } else {
    report = "[VoiceLibrary] " + path.string() + " cannot be read (" + problem + "); kept as " + aside.string() +
             ", the library starts empty";
  }
  voices_.clear();
  lock.unlock();
  log_(report);
  throw Error(report);
}

std::vector<CustomVoice> VoiceLibrary::List() const {
  std::shared_lock lock(mu_);
  return voices_;
}

// The caller must hold mu_ exclusively. The whole list is rewritten each time, and the folder is
// made again if it has vanished.
void VoiceLibrary::saveLocked() const {
  if (!refusal_.empty()) throw Error(refusal_);
  ensureFolder();
  writeJsonFile(file(), toJson(voices_), 0644);
}

namespace {

// Copies the reference audio to the library's own file through the writer: a failed copy leaves
// nothing, and a link at the name is replaced, never written through.
// Read from the start of `in`, whatever else read it before.
void copyVoiceFile(int in, const fs::path& from, const fs::path& to) {
  try {
    WriteFolder(to.parent_path())
        .replaceWithWrites(
            to.filename().string(),
            [&](int out) {
              char buf[1 << 16];
              // pread takes its own offset and leaves the descriptor's position alone. With full
              // reads, 150000 bytes arrive as 65536, 65536 and 18928, then 0 ends the loop.
              for (off_t at = 0;;) {
                const ssize_t n = ::pread(in, buf, sizeof buf, at);
                if (n == 0) break;
                if (n < 0) {
                  if (errno == EINTR) continue;
                  throw Error("read " + from.string() + ": " + systemErrorText(errno));
                }
                at += n;
                // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the
                // next call sends the remaining 25536.
                for (ssize_t done = 0; done < n;) {
                  const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
                  if (w < 0) {
                    if (errno == EINTR) continue;
                    throw Error("write " + to.string() + ": " + systemErrorText(errno));
                  }
                  done += w;
                }
              }
            },
            FileMode{0644, false});
  } catch (const Error& e) {
    throw Error("保存音色文件失败: " + e.message());
  }
}

}  // namespace

CustomVoice VoiceLibrary::Save(const std::string& name, const std::string& referencePath,
                               const std::string& sourceTag) {
  if (name.empty()) throw Error("音色名称不能为空");
  std::error_code ec;
  const fs::file_status st = fs::status(referencePath, ec);
  if (ec || referencePath.empty() || !fs::exists(st)) {
    throw Error("参考音频文件不存在: " + referencePath);
  }
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_CLOEXEC keeps
  // child processes from inheriting the descriptor.
  const FileDescriptor in(::open(referencePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) throw Error("保存音色文件失败: open " + referencePath + ": " + systemErrorText(errno));
  return saveFrom(name, in.get(), referencePath, sourceTag);
}

CustomVoice VoiceLibrary::Save(const std::string& name, const SourceFile& reference, const std::string& sourceTag) {
  if (name.empty()) throw Error("音色名称不能为空");
  return saveFrom(name, reference.fd(), reference.path(), sourceTag);
}

CustomVoice VoiceLibrary::saveFrom(const std::string& name, int source, const std::string& sourceName,
                                   const std::string& sourceTag) {
  const fs::path dir = ensureFolder();
  CustomVoice voice;
  voice.id = newUUID();
  const fs::path target = dir / (voice.id + voiceFileExtension(sourceName));
  // The copy runs before the lock is taken, so a long one does not hold up List. The fresh id in
  // the target name keeps concurrent saves apart.
  copyVoiceFile(source, sourceName, target);
  voice.name = name;
  voice.path = target.string();
  voice.sourceTag = sourceTag;
  voice.createdAt = timeutil::rfc3339();

  std::unique_lock lock(mu_);
  // Inserting at the front is what keeps the list newest first; nothing sorts it later.
  voices_.insert(voices_.begin(), voice);
  saveLocked();
  return voice;
}

void VoiceLibrary::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  std::vector<CustomVoice> kept;
  std::string audio;
  bool found = false;
  for (const auto& v : voices_) {
    if (v.id == id) {
      found = true;
      audio = v.path;
      continue;
    }
    kept.push_back(v);
  }
  if (!found) throw Error("音色不存在: " + id);
  // The list goes first: a crash between the two steps leaves an unlisted file (harmless), never
  // a listed voice without its audio.
  std::vector<CustomVoice> before = std::move(voices_);
  voices_ = std::move(kept);
  try {
    saveLocked();
  } catch (...) {
    // Restores the old list after a failed write, so the voice stays listed and its audio is not
    // touched.
    voices_ = std::move(before);
    throw;
  }
  if (!audio.empty()) {
    // Only the library's own copies are removed: a path that points elsewhere (a hand-edited list
    // file) is left alone.
    std::error_code ec;
    // Both sides are resolved before comparing, so ".." or a linked folder cannot disguise the
    // location: "voice_library/../a.wav" resolves to the parent folder and is left alone.
    const fs::path p = fs::weakly_canonical(fs::absolute(audio, ec), ec);
    const fs::path dir = fs::weakly_canonical(folder(), ec);
    if (!ec && p.parent_path() == dir) removeMadeFile(p, ec);
  }
}

}  // namespace tarvio
