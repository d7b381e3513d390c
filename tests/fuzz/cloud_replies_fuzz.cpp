// What the cloud area reads from outside: the backend's task and file replies and the files it
// keeps (active_cloud_tasks.json, the task records of a project). A leading byte chooses the reader.
// What reads encodes and reads back the same; a record read from a file whose id is not a plain
// file name is never taken.
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_names.h"
#include "cloud/cloud_task_tracker.h"
#include "cloud/file_client.h"
#include "cloud/remote_ai_service.h"
#include "cloud/task_manager.h"
#include "fuzz/fuzz_support.h"
#include "util/json_io.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const std::string text(in.rest());
  try {
    switch (choice % 9) {
      case 0:
        parseCreateTaskReply(text);
        break;
      case 1:
        parseTaskStatusReply(text);
        break;
      case 2: {
        const TaskResultResponse r = parseTaskResultReply(text);
        FUZZ_CHECK(r.outputData.is_null() || r.outputData.is_object(), "outputData of type %s",
                   r.outputData.type_name());
        break;
      }
      case 3:
        parseUploadReply(text);
        break;
      case 4:
        parseDownloadURLReply(text);
        break;
      case 5:
        parseTaskOutputFilesReply(text);
        break;
      case 6: {
        const auto entries = parseCloudTaskEntries(text);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& e : entries) list.push_back(toJson(e));
        const auto again = parseCloudTaskEntries(jsonio::encodeIndented(list));
        FUZZ_CHECK(again.size() == entries.size(), "%zu entries read back as %zu", entries.size(), again.size());
        for (size_t i = 0; i < again.size(); ++i) {
          FUZZ_CHECK(toJson(again[i]) == toJson(entries[i]), "entry %zu reads back differently", i);
        }
        break;
      }
      case 7: {
        const LocalTaskRecord r = parseLocalTaskRecord(text);
        const LocalTaskRecord again = parseLocalTaskRecord(jsonio::encodeIndented(toJson(r)));
        FUZZ_CHECK(toJson(again) == toJson(r), "record %s reads back differently", r.id.c_str());
        break;
      }
      case 8: {
        formatRemoteAPIError(400, text);
        const auto j = jsonio::parseSortedOrDiscarded(text);
        if (!j.is_discarded()) {
          SubtitleItem item;
          applyDurationFieldsFromMap(item, j);
          FUZZ_CHECK(item.cloneAudioDuration >= 0 && item.bgmDuration >= 0, "a negative duration was taken");
          remoteSegmentToApiClone(j);
          parseDHTranscribeSegments(j);
          try {
            parseFlexFloat64(j);
          } catch (const std::exception&) {
          }
        }
        break;
      }
    }
  } catch (const std::exception&) {
    // Refusing bad input is the expected answer.
  }
  return 0;
}
