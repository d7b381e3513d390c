#pragma once
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/path_grants.h"
#include "util/log_func.h"

// The user's own saved voices: reference audio files kept for reuse as cloning references, each
// with a name. One library per process, built at start-up; it mirrors voice_library/
// voice_library.json in the working directory and keeps a private copy of every voice's audio in
// the same folder.
namespace tarvio {

inline constexpr const char* kVoiceLibraryFolder = "voice_library";
inline constexpr const char* kVoiceLibraryFile = "voice_library.json";

struct CustomVoice {
  std::string id;         // random UUID version 4
  std::string name;       // as the user gave it
  std::string path;       // absolute path of the library's own copy of the audio
  std::string sourceTag;  // the caller's free tag, returned unchanged
  std::string createdAt;  // RFC 3339, local time, seconds
};
nlohmann::ordered_json toJson(const CustomVoice& v);
nlohmann::ordered_json toJson(const std::vector<CustomVoice>& v);
// The list file's text; throws on anything but a JSON array of voice records (null: empty).
std::vector<CustomVoice> parseVoiceLibrary(std::string_view text);

// "<extension>" of the reference file name with its dot and case (after the last "/" or "\"),
// or ".wav" when it has none.
std::string voiceFileExtension(const std::string& referencePath);

class VoiceLibrary {
 public:
  // root: the working directory the library lives in (empty: the current one).
  explicit VoiceLibrary(std::filesystem::path root = {}, LogFunc log = {});

  // Reads the list file once. A missing file leaves the library empty. A file that cannot be read
  // or parsed is never overwritten: it is moved aside to voice_library.unreadable-<time>.json (and
  // the library starts empty), or, when even that fails, the library refuses to write until the
  // next start. Either way the problem is logged and thrown.
  void load();

  // The voices, newest first, as copies.
  std::vector<CustomVoice> List() const;
  // Copies the reference audio into the library and puts the voice first. Throws "音色名称不能为空",
  // "参考音频文件不存在: %s", "保存音色文件失败: %w" or the list file's write error (the voice
  // then stays in the list until the process ends).
  CustomVoice Save(const std::string& name, const std::string& referencePath, const std::string& sourceTag);
  // The same from a file already open (the page's pick, as the gate handed it out): its bytes are
  // copied through the descriptor; its name gives only the extension.
  CustomVoice Save(const std::string& name, const SourceFile& reference, const std::string& sourceTag);
  // Removes the voice and its audio copy; "音色不存在: %s" for an unknown id.
  void Delete(const std::string& id);

  std::filesystem::path folder() const;
  std::filesystem::path file() const { return folder() / kVoiceLibraryFile; }

 private:
  CustomVoice saveFrom(const std::string& name, int source, const std::string& sourceName,
                       const std::string& sourceTag);
  std::filesystem::path ensureFolder() const;
  void saveLocked() const;

  std::filesystem::path root_;
  LogFunc log_;
  mutable std::shared_mutex mu_;
  std::vector<CustomVoice> voices_;
  std::string refusal_;  // set when a broken list file could not be moved aside
};

}  // namespace tarvio
