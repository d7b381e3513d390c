// The resource side's pure rules: the catalogue reply's shapes, record names, which package ids and
// install folders are acceptable, the staged plan of required packages and its batch, and the
// choice of records to recover.
#include <gtest/gtest.h>

#include <filesystem>

#include "resources/resource_install_plan.h"
#include "resources/resource_manager.h"
#include "support/test_support.h"

using namespace tarvio;
using test::errorOf;
namespace fs = std::filesystem;

namespace {

// The defaults describe a required zip package, so a test spells out only what its case depends
// on. Version and build number are the same for each package built here, so neither can explain a
// difference in a plan.
ResourcePackageInfo pkg(std::string id, std::string component, std::string name, bool required = true,
                        std::string format = "zip") {
  ResourcePackageInfo p;
  p.ID = std::move(id);
  p.Component = std::move(component);
  p.Name = std::move(name);
  p.Required = required;
  p.FileFormat = std::move(format);
  p.Version = "1.0";
  p.BuildNumber = 1;
  return p;
}

// Installed and NeedUpdate are set as opposites: a row is either finished or still to be fetched.
// A package that is installed but outdated cannot be built with this helper.
LocalResourceStatus row(const ResourcePackageInfo& p, bool installed) {
  LocalResourceStatus s;
  s.Component = p.Component;
  s.Name = p.Name;
  s.Installed = installed;
  s.NeedUpdate = !installed;
  s.Remote = p;
  return s;
}

// Keeps the order of the input, so comparing the result with a list also checks the order in which
// packages would start.
std::vector<std::string> ids(const std::vector<ResourcePackageInfo>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ID);
  return out;
}

}  // namespace

TEST(ResourceCatalogue, EveryReplyShapeGivesTheSameList) {
  // The first entry has no downloadUrl and must get one built from the base address and its id.
  // The second brings its own, which must be kept unchanged.
  const std::string list = R"([{"id":"abc","component":"model","name":"m.7z","buildNumber":3,"required":true},
                              {"id":"x","downloadUrl":"https://cdn/x.zip"}])";
  // Five wrappings of the same two entries: a bare array, an array under data, data.items, items
  // at the top level, and data.items without a success flag.
  for (const std::string& body :
       {list, R"({"success":true,"data":)" + list + "}", R"({"success":true,"data":{"items":)" + list + "}}",
        R"({"items":)" + list + "}", R"({"data":{"items":)" + list + "}}"}) {
    SCOPED_TRACE(body);
    auto got = parseResourceList(body, "https://b/api/v1");
    // Stops this body's checks on a wrong size, because the lines below index both entries.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].DownloadURL, "https://b/api/v1/resource/abc/download");
    EXPECT_EQ(got[0].BuildNumber, 3);
    EXPECT_TRUE(got[0].Required);
    EXPECT_EQ(got[1].DownloadURL, "https://cdn/x.zip");
  }
  // A null data or an empty items list means an empty catalogue and is no error, unlike the
  // malformed bodies of the next test.
  EXPECT_TRUE(parseResourceList(R"({"success":true,"data":null})", "b").empty());
  EXPECT_TRUE(parseResourceList(R"({"data":{"items":[]}})", "b").empty());
  // An entry with neither id nor address keeps an empty address.
  EXPECT_EQ(parseResourceList(R"([{"name":"n"}])", "b")[0].DownloadURL, "");
}

TEST(ResourceCatalogue, RepliesThatAreNoListAreRefused) {
  // In turn: data is an object without an items list, the body is a JSON string, a build number is
  // text instead of a number, items is an object, and the body is not JSON at all. One badly typed
  // field is enough to refuse the whole list.
  for (const char* body : {R"({"success":true,"data":{"id":"x"}})", R"("text")", R"([{"buildNumber":"7"}])",
                           R"({"items":{"id":1}})", "not json"}) {
    SCOPED_TRACE(body);
    // rfind from position 0 tests for a prefix. The parser's own detail follows it and is
    // deliberately left open here.
    EXPECT_EQ(errorOf([&] { parseResourceList(body, "b"); }).rfind("解析资源列表失败: ", 0), 0u);
  }
}

TEST(ResourceNames, RecordFileNamesKeysAndIds) {
  // For a model the key is "model:mini_models.7z", and the colon is escaped as %3A in the file
  // name.
  EXPECT_EQ(resourceMetadataFileName(resourceKey("model", "mini_models.7z")), "model%3Amini_models.7z.json");
  // For this runtime component the package name does not enter the key, so a renamed package still
  // maps to the same record.
  EXPECT_EQ(resourceMetadataFileName(resourceKey("runtime-ffmpeg", "ignored")), "runtime-ffmpeg.json");
  // A space becomes + and a slash becomes %2F, so a key with a slash cannot lead into a subfolder.
  EXPECT_EQ(resourceMetadataFileName("model:a b/c"), "model%3Aa+b%2Fc.json");
  // An id must be a single path part: empty, the two dot names and anything with either kind of
  // slash are refused.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "/abs"}) EXPECT_FALSE(isPlainPackageID(bad)) << bad;
  // "..x" passes because only the exact names "." and ".." are special; leading dots or spaces
  // inside a name do no harm.
  for (const char* good : {"ffmpeg-6.1", "..x", "mini_models.7z", "id with space"}) {
    EXPECT_TRUE(isPlainPackageID(good)) << good;
  }
}

TEST(ResourceNames, ExtractToStaysInsideTheExecutablesFolder) {
  const fs::path exe = "/opt/app";
  auto with = [](std::string to) {
    ResourcePackageInfo p;
    p.ExtractTo = std::move(to);
    return p;
  };
  // A blank value means that no folder was asked for. It gives no path at all, which callers must
  // tell apart from the executable's own folder two cases below.
  EXPECT_FALSE(resolveExtractTo(exe, with("  ")).has_value());
  EXPECT_EQ(resolveExtractTo(exe, with("dlenv/tools"))->string(), "/opt/app/dlenv/tools");
  // Backslashes count as separators on this platform too, and a trailing one leaves no empty last
  // part.
  EXPECT_EQ(resolveExtractTo(exe, with("dlenv\\tools\\"))->string(), "/opt/app/dlenv/tools");
  // Dot-dot parts are resolved before the boundary is judged, so "a/../b" is accepted and becomes
  // "b". "a/.." lands on the folder itself, which still counts as inside.
  EXPECT_EQ(resolveExtractTo(exe, with("a/../b"))->string(), "/opt/app/b");
  EXPECT_EQ(resolveExtractTo(exe, with("a/.."))->string(), "/opt/app");
  // "a/../../x" starts inside but ends one level above the folder. The drive forms would be
  // ordinary relative names to a POSIX path, so they have to be refused by their text.
  for (const char* bad : {"/etc", "\\etc", "../..", "a/../../x", "..", "C:/Windows", "c:x"}) {
    EXPECT_NE(errorOf([&] { resolveExtractTo(exe, with(bad)); }).find("extractTo"), std::string::npos) << bad;
  }
}

TEST(ResourcePlan, StagesRunSevenZipThenRuntimesThenMiniModelsThenTheRest) {
  const auto sevenZip = pkg("7z", "runtime-7zip", "7zz", true, "exe");
  const auto ffmpeg = pkg("ff", "runtime-ffmpeg", "ffmpeg");
  const auto ai = pkg("ai", "runtime-ai-server", "ai", true, "tar.gz");
  // The padding and capitals are part of the case: the name must still be recognised as the mini
  // models, or this package would land in the last stage with the other models.
  const auto mini = pkg("mini", "model", " Mini_Models.7z ", true, "7z");
  const auto other1 = pkg("m1", "model", "voice.7z", true, "7z");
  const auto other2 = pkg("t", "tone", "tone.zip");
  const auto optional = pkg("opt", "model", "extra.zip", false);
  // Deliberately not in stage order, so the stages cannot come from the list order. Within a stage
  // the list order does show: ff before ai, and m1 before t.
  std::vector<ResourcePackageInfo> all = {other1, mini, ffmpeg, optional, ai, sevenZip, other2};
  std::set<std::string> installed;
  // Rebuilds the rows from the installed set at each call, so an insertion below is visible to the
  // next plan.
  auto rows = [&] {
    std::vector<LocalResourceStatus> out;
    for (const auto& p : all) out.push_back(row(p, installed.contains(p.ID)));
    return out;
  };
  RequiredResourceBatch batch;
  batch.Start();
  std::vector<std::vector<std::string>> stages;
  // Four stages are expected, and the fifth plan finds nothing left and ends the batch. The limit
  // of six turns a batch that never finishes into a failed comparison instead of a hang.
  for (int i = 0; i < 6 && batch.Active(); ++i) {
    auto plan = batch.Plan(rows(), {}, installed.contains("7z"));
    EXPECT_TRUE(plan.waitFor7Zip.empty());
    if (plan.startNow.empty()) break;
    stages.push_back(ids(plan.startNow));
    // Nothing of the next class starts while one of this stage is missing.
    EXPECT_TRUE(batch.Plan(rows(), {}, installed.contains("7z")).startNow.empty());
    // Installing the whole stage is what lets the next plan move on to the following class.
    for (const auto& id : stages.back()) installed.insert(id);
  }
  const std::vector<std::vector<std::string>> want = {{"7z"}, {"ff", "ai"}, {"mini"}, {"m1", "t"}};
  EXPECT_EQ(stages, want);
  // The batch ends by itself although the optional package is still missing, since only required
  // ones count.
  EXPECT_FALSE(batch.Active());
}

TEST(ResourcePlan, ASevenZipPackageWaitsForSevenZipEvenWhenSevenZipIsNotRequired) {
  const auto sevenZip = pkg("7z", "runtime-7zip", "7zz", false, "exe");
  // The format is written "7Z" to show that its case does not matter.
  const auto mini = pkg("mini", "model", "mini_models", true, "7Z");
  // The last argument says that 7-Zip is not available. The archive then goes to the waiting list,
  // and the optional 7-Zip is not started by the plan itself.
  auto plan = PlanRequiredResourceDownloads({row(sevenZip, false), row(mini, false)}, {}, false);
  EXPECT_TRUE(plan.startNow.empty());
  EXPECT_EQ(ids(plan.waitFor7Zip), std::vector<std::string>{"mini"});
  // A required 7-Zip of the same class is left to the prerequisite when something waits for it.
  const auto required7 = pkg("7z", "runtime-7zip", "7zz", true, "exe");
  // Shares the component with 7-Zip, so both belong to the first class and only the archive format
  // separates them.
  const auto odd = pkg("odd7z", "runtime-7zip", "odd", true, "7z");
  plan = PlanRequiredResourceDownloads({row(required7, false), row(odd, false)}, {}, false);
  EXPECT_TRUE(plan.startNow.empty());
  EXPECT_EQ(ids(plan.waitFor7Zip), std::vector<std::string>{"odd7z"});
}

TEST(ResourcePlan, AFailedPackageStopsTheBatchUntilANewOneStarts) {
  const auto ffmpeg = pkg("ff", "runtime-ffmpeg", "ffmpeg");
  const auto mini = pkg("mini", "model", "mini_models.zip");
  std::vector<LocalResourceStatus> rows = {row(ffmpeg, false), row(mini, false)};
  RequiredResourceBatch batch;
  batch.Start();
  // Only ff starts, because the mini models belong to a later class.
  EXPECT_EQ(ids(batch.Plan(rows, {}, true).startNow), std::vector<std::string>{"ff"});
  ResourceDownloadProgress failed;
  failed.PackageID = "ff";
  failed.Status = "failed";
  // The failed package is not retried, and the mini models do not overtake it. The batch stays
  // active, held at this class.
  EXPECT_TRUE(batch.Plan(rows, {failed}, true).startNow.empty());
  EXPECT_TRUE(batch.Active());
  // Starting again forgets what the batch had already started, so the same failed progress entry
  // no longer blocks a new attempt.
  batch.Start();
  EXPECT_EQ(ids(batch.Plan(rows, {failed}, true).startNow), std::vector<std::string>{"ff"});
  // A paused package counts as busy and keeps its class current.
  ResourceDownloadProgress paused = failed;
  paused.Status = "paused";
  batch.Start();
  EXPECT_TRUE(batch.Plan(rows, {paused}, true).startNow.empty());
}

TEST(ResourcePlan, ASelectionPlansOnlyItsPackagesAsRequired) {
  const auto ffmpeg = pkg("ff", "runtime-ffmpeg", "ffmpeg", false);
  const auto tone = pkg("t", "tone", "tone", true);
  RequiredResourceBatch batch;
  // The required flags are set the opposite way round from the selection: ff is optional but
  // chosen, tone is required but not chosen. Only the selection decides.
  batch.StartPackages({"ff"});
  EXPECT_EQ(ids(batch.Plan({row(ffmpeg, false), row(tone, false)}, {}, true).startNow), std::vector<std::string>{"ff"});
  // An empty selection leaves no active batch, and planning without one returns an empty plan
  // instead of raising the error for a list with no required package.
  batch.StartPackages({});
  EXPECT_FALSE(batch.Active());
  EXPECT_TRUE(batch.Plan({row(ffmpeg, false)}, {}, true).startNow.empty());
}

TEST(ResourcePlan, PlanningErrors) {
  // An empty catalogue and a catalogue in which nothing is required are separate errors with
  // separate messages.
  EXPECT_EQ(errorOf([] { PlanRequiredResourceDownloads({}, {}, true); }),
            "后台未返回可安装的运行环境资源，请检查资源发布配置");
  EXPECT_EQ(errorOf([] { PlanRequiredResourceDownloads({row(pkg("a", "tone", "t", false), false)}, {}, true); }),
            "后台没有标记必需组件，请检查资源包 required 配置，或单独点击下载");
  RequiredResourceBatch batch;
  batch.Start();
  // A planning error also ends the batch, so it does not stay active over a list it cannot plan.
  EXPECT_THROW(batch.Plan({}, {}, true), std::exception);
  EXPECT_FALSE(batch.Active());
}

TEST(ResourceRecovery, OneRecordPerKeyHighestBuildAndPausedAtEqualBuilds) {
  // The component is fixed, so two records share a key exactly when their names match.
  auto rec = [](std::string id, std::string name, std::int64_t build, bool paused) {
    DownloadMeta m;
    m.PackageID = std::move(id);
    m.Component = "model";
    m.Name = std::move(name);
    m.BuildNumber = build;
    m.Paused = paused;
    return m;
  };
  const auto voice = pkg("voice-new", "model", "voice.7z");
  const auto mini = pkg("mini", "model", "mini.7z");
  const auto tone = pkg("tone", "tone", "tone.zip");
  // For voice.7z build 5 beats build 3, so the older record's pause is ignored. For mini.7z both
  // builds are 2, and the paused record wins. The tone package has no record and is left out.
  auto r = RecoveryResourcePackages({rec("v5", "voice.7z", 5, false), rec("v3", "voice.7z", 3, true),
                                     rec("m1", "mini.7z", 2, false), rec("m2", "mini.7z", 2, true)},
                                    {row(voice, false), row(tone, false), row(mini, false)});
  // The ids come from the catalogue rows, not from the records: records v5 and v3 lead to
  // "voice-new". The paused flags are looked up by that current id as well.
  EXPECT_EQ(ids(r.packages), (std::vector<std::string>{"voice-new", "mini"}));
  EXPECT_FALSE(r.paused.at("voice-new"));
  EXPECT_TRUE(r.paused.at("mini"));
  // Installed and current packages are not recovered.
  EXPECT_TRUE(RecoveryResourcePackages({rec("m1", "mini.7z", 2, false)}, {row(mini, true)}).packages.empty());
}
