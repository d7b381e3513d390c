// Texts the dubbing side reads from outside: the voice library's list file (users copy working
// folders between machines), an LLM's speaker-role reply (free prose around JSON) and the
// provider settings file the speaker analysis reads its key from. A leading byte chooses the reader.
// Bad text is refused with an error; a list we write reads back as the same list.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/speaker_roles.h"
#include "analysis/voice_library.h"
#include "fuzz/fuzz_support.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;

namespace {

bool sameVoices(const std::vector<CustomVoice>& a, const std::vector<CustomVoice>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].path != b[i].path || a[i].sourceTag != b[i].sourceTag ||
        a[i].createdAt != b[i].createdAt) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const std::string text(in.rest());
  const LogFunc quiet = [](const std::string&) {};
  try {
    switch (choice % 3) {
      case 0: {
        const auto voices = parseVoiceLibrary(text);
        const std::string written = jsonio::encodeIndented(toJson(voices));
        FUZZ_CHECK(sameVoices(parseVoiceLibrary(written), voices), "the list changes when written and read back");
        break;
      }
      case 1: {
        extractJSONObject(text);
        truncateText(text, 8);
        for (const auto& s : parseSpeakerRoleReply(text, quiet)) toJson(s);
        break;
      }
      default: {
        const auto path = fuzz::scratchDir() / "settings.json";
        {
          std::ofstream out(path, std::ios::binary | std::ios::trunc);
          out << text;
        }
        readDeepSeekConfigFile(path, quiet);
        break;
      }
    }
  } catch (const std::exception&) {
    // Refusing bad text is the expected answer.
  }
  return 0;
}
