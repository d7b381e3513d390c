// Which model a dubbing uses when none is chosen, and the cloud task list a dubbing cancel reads.
#include <gtest/gtest.h>

#include "ai/mock_ai_service.h"
#include "analysis/all_language_dubbing.h"
#include "analysis/segment_redub.h"
#include "config/engine_table.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;

namespace {

// Gives each entry its id in the first two fields, with "clone" as the third.
std::vector<Model> models(const std::vector<std::string>& ids) {
  std::vector<Model> out;
  for (const auto& id : ids) out.push_back({id, id, "clone"});
  return out;
}

// A mock whose model list is given by the test, or whose listing fails on demand. The list goes
// into the mock's own Data, so the successful path still runs the base class's GetModels.
class ListingService : public MockAIService {
 public:
  explicit ListingService(std::vector<Model> list, bool fail = false) : MockAIService("/nonexistent"), fail_(fail) {
    Data.Models = std::move(list);
  }
  std::vector<Model> GetModels(const std::string& lang) override {
    asked.push_back(lang);
    if (fail_) throw Error("获取配音模型失败: down");
    return MockAIService::GetModels(lang);
  }
  std::vector<std::string> asked;

 private:
  bool fail_;
};

}  // namespace

TEST(DubbingChoices, DefaultLanguageModelOrder) {
  // The codes come from the engine table instead of being spelled out, so the test checks the
  // order of preference and not the codes themselves.
  const std::string v01 = CanonicalEngineCode("indextts", "clone");
  const std::string v03 = CanonicalEngineCode("voxcpm", "clone");
  const std::string v02 = CanonicalEngineCode("omnivoice", "clone");
  // Rank beats position in the list: voxcpm comes before indextts, and indextts before omnivoice.
  // With {v02, v01} the answer is v01 although it stands second. When no entry is ranked the first
  // one wins, and an empty list gives an empty string.
  EXPECT_EQ(defaultLanguageCloneModel(models({v01, v03})), v03);
  EXPECT_EQ(defaultLanguageCloneModel(models({v02, v01})), v01);
  EXPECT_EQ(defaultLanguageCloneModel(models({"custom-x", v02})), v02);
  EXPECT_EQ(defaultLanguageCloneModel(models({"custom-x", "custom-y"})), "custom-x");
  EXPECT_EQ(defaultLanguageCloneModel({}), "");
}

TEST(DubbingChoices, RedubModelFallbackTable) {
  const std::string v01 = CanonicalEngineCode("indextts", "clone");
  const std::string v02 = CanonicalEngineCode("omnivoice", "clone");
  const std::string v03 = CanonicalEngineCode("voxcpm", "clone");
  // The four model fields stand in the order they are tried; listed and listFails set up the
  // service that is asked last.
  struct Row {
    std::string name, requested, lineModel, projectDefault, otherLine;
    std::vector<std::string> listed;
    bool listFails;
    std::string want;
  };
  // Each row blanks one more source than the row before, so the next one has to answer. A request
  // of blanks counts as none. "indextts" and "voxcpm" come back as engine codes, which shows that
  // both a request and a listed id are converted. A failing listing gives an empty result, not an
  // exception.
  const std::vector<Row> rows = {
      {"request wins, as engine code", "indextts", v02, v03, v03, {}, false, v01},
      {"blank request: the line's", "   ", v02, v03, v03, {}, false, v02},
      {"then the project default", "", "", v03, v02, {}, false, v03},
      {"then another line's", "", "", "", v02, {}, false, v02},
      {"then the first listed", "", "", "", "", {"voxcpm", v01}, false, v03},
      {"a failing list leaves it empty", "", "", "", "", {}, true, ""},
      {"an empty list leaves it empty", "", "", "", "", {}, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Project p;
    p.tgtLang = "en";
    p.defaultCloneModel = r.projectDefault;
    SubtitleItem target;
    target.id = "t";
    target.cloneModel = r.lineModel;
    SubtitleItem other;
    other.id = "o";
    other.cloneModel = r.otherLine;
    p.subtitles = NullableList<SubtitleItem>(std::vector<SubtitleItem>{target, other});
    ListingService ai(models(r.listed), r.listFails);
    // The line is passed as the project's own element, with the other line beside it in the same
    // list.
    EXPECT_EQ(chooseRedubModel(r.requested, p.subtitles[0], p, ai), r.want);
  }
}
