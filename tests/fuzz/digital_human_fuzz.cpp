// What the digital-human side reads from outside: the service's replies (transcription,
// subtitles, text, clone progress), the lip-sync project files and recent list users carry between
// machines, and the timed-subtitle payload the page sends for an export. A leading byte chooses the
// reader. Bad text is refused with an error; a project or list we write reads back as written.
#include <string>

#include "app/app_lipsync.h"
#include "fuzz/fuzz_support.h"
#include "lipsync/digital_human_service.h"
#include "models/lipsync_project.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const std::string text(in.rest());
  try {
    DHEnvelope env;
    switch (choice % 7) {
      case 0:
        decodeDHTranscribeReply(text, env);
        break;
      case 1:
        decodeDHSubtitleReply(text, env);
        break;
      case 2:
        decodeDHTextReply(text, (choice & 8) ? "response" : "output_audio_path", env);
        break;
      case 3:
        decodeCloneProgress(text);
        break;
      case 4: {
        const std::string written = encodeLipSyncProjectFile(decodeLipSyncProject(text));
        FUZZ_CHECK(encodeLipSyncProjectFile(decodeLipSyncProject(written)) == written,
                   "a project file changes when read back");
        break;
      }
      case 5: {
        const std::string written = encodeLipSyncProjectList(decodeLipSyncProjectList(text));
        FUZZ_CHECK(encodeLipSyncProjectList(decodeLipSyncProjectList(written)) == written,
                   "the recent list changes when read back");
        break;
      }
      default:
        decodeTimedSubtitlePayload(text);
        break;
    }
  } catch (const std::exception&) {
    // Refusing bad text is the expected answer.
  }
  return 0;
}
