// What the export reads from outside: FFprobe's JSON about a clip and about the source (which
// decide the single-pass input and the encoding plan) and the local AI server's replies to the
// editor-draft export. A leading byte chooses the reader; the rest is the reply.
// Bad replies are refused with an error; a batch reply gives exactly one row per project asked.
#include <string>
#include <vector>

#include "export/editor_draft_export.h"
#include "export/export_concat_input.h"
#include "export/export_quality.h"
#include "fuzz/fuzz_support.h"
#include "util/errors.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const std::string reply(in.rest());
  try {
    switch (choice % 4) {
      case 0:
        decodeExportVideoStream(reply);
        break;
      case 1: {
        const auto probe = decodeExportSourceProbe(reply);
        FUZZ_CHECK(probe.Duration > 0, "a source without a positive duration was accepted");
        break;
      }
      case 2: {
        const auto batch = decodeJianyingBatchResponse(reply);
        const std::vector<std::string> ids = {"p1", "p2", "p3"};
        const auto rows = jianyingBatchRows(ids, batch);
        FUZZ_CHECK(rows.size() >= ids.size(), "%zu rows for %zu projects", rows.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
          FUZZ_CHECK(rows[i].project_id == ids[i], "row %zu names another project", i);
        try {
          jianyingDraftPath(batch);
        } catch (const Error&) {
        }
        break;
      }
      default:
        FUZZ_CHECK(!jianyingRefusalText(reply).empty(), "a refusal without any text");
        break;
    }
  } catch (const Error&) {
  }
  return 0;
}
