// Load-time hydration of clone references and subtitle slices, and the model list of a language.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "dubbing/clone_languages.h"
#include "dubbing/clone_reference.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvio;
using tarvio::test::TempDir;
using tarvio::test::writeFile;

namespace {

// Checks that hydrateCloneReferences fills gaps in a loaded project's subtitle items from the
// translation.json of a folder, and that remoteCloneModelsForLanguage picks models by language
// code. The items from dubbed carry a translation and an audio path derived from their id; the
// JSON records repeat these values or break one of them, which shows what each filled field
// depends on. openedDuring watches the file itself, so a test can tell a skipped read from a read
// that changed nothing.
SubtitleItem dubbed(const std::string& id) {
  SubtitleItem i;
  i.id = id;
  i.textTranslated = id + "-tr";
  i.cloneAudioPath = "/dub/" + id + ".wav";
  return i;
}

// True when something opened the file while `run` ran.
bool openedDuring(const fs::path& file, const std::function<void()>& run) {
  // Non-blocking, because the read below would otherwise wait forever when nothing opened the
  // file; here it returns -1 and the result is false.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::runtime_error("inotify_init1 failed");
  // The watch has to exist before run starts, since opens that happened earlier are not reported.
  // Events queue in the descriptor, so they can be read after run has finished.
  inotify_add_watch(fd, file.c_str(), IN_OPEN);
  run();
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0;
}

}  // namespace

TEST(CloneReferenceHydration, FillsReferencesAndSlicesFromTheResultFile) {
  TempDir dir;
  writeFile(dir / "translation.json", R"([
    {"id":"new","clone_audio_path":"/dub/new.wav","translation":"new-tr","start":1,"end":2,
     "clone_reference":{"audio_path":"ref.wav","text":"hi","retry_count":1},
     "subtitle_slices":[{"start":1,"end":1.5,"translation":"a"}]},
    {"id":"legacy","clone_audio_path":"/dub/legacy.wav","translation":"legacy-tr","final_audio_path":"f.wav",
     "final_text":"old text","subtitle_slices":[],"start":3,"end":4},
    {"id":"other","clone_audio_path":"/dub/elsewhere.wav","translation":"other-tr",
     "clone_reference":{"audio_path":"x.wav"},"subtitle_slices":[{"start":0,"end":1,"translation":"x"}]},
    {"id":"nulls","clone_audio_path":"/dub/nulls.wav","translation":"nulls-tr","subtitle_slices":null,
     "dubbing_group":{"members":[{"id":"m1"},{"id":"m2"},{"id":"m3"}]}},
    {"id":"kept","clone_audio_path":"/dub/kept.wav","translation":"kept-tr","clone_reference":{"audio_path":"new.wav"}},
    {"id":"edited","clone_audio_path":"/dub/edited.wav","translation":"before edit",
     "subtitle_slices":[{"start":0,"end":1,"translation":"x"}]},
    {"id":"dup","clone_audio_path":"/dub/dup.wav","final_audio_path":"first.wav"},
    {"id":"dup","clone_audio_path":"/dub/dup.wav","final_audio_path":"second.wav"}
  ])");
  Project p;
  p.subtitles = {dubbed("new"),  dubbed("legacy"), dubbed("other"), dubbed("nulls"),
                 dubbed("kept"), dubbed("edited"), dubbed("dup")};
  // Index 4 is "kept": it already has a reference when the file offers new.wav for the same audio.
  p.subtitles[4].cloneReference = CloneReferenceInfo{.audioPath = "mine.wav"};
  hydrateCloneReferences(p, dir.path());

  const auto& n = p.subtitles[0];
  ASSERT_TRUE(n.cloneReference);
  EXPECT_EQ(n.cloneReference->audioPath, "ref.wav");
  EXPECT_EQ(n.cloneReference->retryCount, 1);
  ASSERT_EQ(n.subtitleSlices.size(), 1u);
  // The stored span is the record's own start and end, 1 to 2, and not the span of its slices,
  // which stop at 1.5.
  EXPECT_EQ(n.subtitleSlicesStart, 1);
  EXPECT_EQ(n.subtitleSlicesEnd, 2);
  EXPECT_EQ(n.subtitleSlicesText, "new-tr");

  const auto& l = p.subtitles[1];
  ASSERT_TRUE(l.cloneReference);
  // Without a clone_reference object, final_audio_path supplies both audio paths and final_text
  // the text.
  EXPECT_EQ(l.cloneReference->audioPath, "f.wav");
  EXPECT_EQ(l.cloneReference->promptAudioPath, "f.wav");
  EXPECT_EQ(l.cloneReference->text, "old text");
  EXPECT_EQ(l.cloneReference->source, "legacy");
  EXPECT_EQ(l.cloneReference->sourcePath, "");
  EXPECT_TRUE(l.subtitleSlices.empty());  // an empty list is given: times and text set
  EXPECT_EQ(l.subtitleSlicesStart, 3);
  EXPECT_EQ(l.subtitleSlicesText, "legacy-tr");

  EXPECT_FALSE(p.subtitles[2].cloneReference);  // other dubbed audio: untouched
  EXPECT_TRUE(p.subtitles[2].subtitleSlices.empty());

  EXPECT_TRUE(p.subtitles[3].subtitleSlices.empty());
  // A null list counts as not given, so no times or text are stored, unlike the empty list of
  // "legacy". The group size is still counted from the three members.
  EXPECT_EQ(p.subtitles[3].subtitleSlicesText, "");
  EXPECT_EQ(p.subtitles[3].dubbingGroupSize, 3);

  EXPECT_EQ(p.subtitles[4].cloneReference->audioPath, "mine.wav");    // never replaced
  EXPECT_TRUE(p.subtitles[5].subtitleSlices.empty());                 // translation edited since
  // The dup records have no translation key and still supply a reference, so the translation match
  // guards the slices and not the reference.
  EXPECT_EQ(p.subtitles[6].cloneReference->audioPath, "second.wav");  // later duplicate wins
}

TEST(CloneReferenceHydration, ReadsTheFileOnlyWhenSomeLineNeedsIt) {
  TempDir dir;
  writeFile(dir / "translation.json", R"([{"id":"a","clone_audio_path":"/dub/a.wav","final_audio_path":"f.wav"}])");
  Project p;
  p.subtitles = {dubbed("a")};
  p.subtitles[0].cloneReference = CloneReferenceInfo{.audioPath = "r.wav"};
  // With a reference and slices both present, this item needs nothing from the file. The second
  // item has neither, but as background it does not cause a read.
  p.subtitles[0].subtitleSlices = {{0, 1, "x"}};
  SubtitleItem bgm;
  bgm.id = "b";
  bgm.isBgm = true;
  bgm.cloneAudioPath = "/dub/b.wav";
  p.subtitles.push_back(bgm);
  EXPECT_FALSE(openedDuring(dir / "translation.json", [&] { hydrateCloneReferences(p, dir.path()); }));

  // One missing part is enough: the reference is still there, yet the file has to be opened for
  // the slices.
  p.subtitles[0].subtitleSlices.clear();
  EXPECT_TRUE(openedDuring(dir / "translation.json", [&] { hydrateCloneReferences(p, dir.path()); }));

  // A broken or missing file changes nothing.
  Project q;
  q.subtitles = {dubbed("a")};
  writeFile(dir / "translation.json", "{broken");
  hydrateCloneReferences(q, dir.path());
  EXPECT_FALSE(q.subtitles[0].cloneReference);
  hydrateCloneReferences(q, dir / "nowhere");
  EXPECT_FALSE(q.subtitles[0].cloneReference);
}

TEST(RemoteCloneModels, ModelsOfALanguage) {
  // Keeps the order of the returned models, so the comparisons below check order as well as
  // membership.
  auto codes = [](const std::string& lang) {
    std::vector<std::string> out;
    for (const auto& m : remoteCloneModelsForLanguage(lang)) out.push_back(m.ID);
    return out;
  };
  const std::vector<std::string> all = {"qk-v01", "qk-v02", "qk-v03"};
  // Surrounding spaces, capitals and an underscore in the code must not prevent the match.
  EXPECT_EQ(codes(" ZH_CN "), all);
  EXPECT_EQ(codes("jp"), all);
  EXPECT_EQ(codes("ar"), all);
  // No language means no filtering, while an unmatched code such as "tlh" gives an empty list.
  EXPECT_EQ(codes(""), all);
  EXPECT_EQ(codes("yue"), (std::vector<std::string>{"qk-v02", "qk-v03"}));
  EXPECT_TRUE(codes("tlh").empty());
  auto models = remoteCloneModelsForLanguage("en");
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[1].Name, "Tarvio·Velin");
  EXPECT_EQ(models[1].Type, "vc");
}
