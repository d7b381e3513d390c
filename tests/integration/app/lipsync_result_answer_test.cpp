// A service's answer names a private file: the digital-human service ends a lip-sync render with a
// result path outside the project's folder. The store keeps only what the record may name, and
// no page reader takes the private file afterwards. The private file is a canary in the test's own
// temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/lipsync/lipsync_app_rig.h"
#include "support/media_support.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LipSyncAppRig;

TEST(LipSyncResultAnswer, ALipSyncResultOutsideTheProjectIsNotStoredNorServed) {
  LipSyncAppRig r;
  fs::create_directories(r.fixture->dir / "private");
  const fs::path secret = test::makeColourClip(r.fixture->dir / "private" / "secret.mp4", 1.0);
  r.dhKnobs({{"final_result_path", secret.string()}});
  const std::string id = r.store().Create(r.face).ID;
  ASSERT_EQ(r.call("StartLipSync", {r.voice, r.face, false, 0, "local", id}), json(true));
  const auto ev = r.renderUntilDone(id);
  ASSERT_FALSE(ev.empty());
  EXPECT_NE(r.store().Get(id).ResultVideoPath, secret.string()) << "the service's answer is stored unchecked";
  // A page reader that takes the recorded path as the project's own: the private file is copied to
  // where the user saves.
  const fs::path target = r.fixture->dir / "saved.mp4";
  r.app().pathGrants.grantSaveTarget(target.string());
  const std::string saved = r.refusal("SaveLipSyncResult", {secret.string(), target.string()});
  EXPECT_FALSE(fs::exists(target)) << "SaveLipSyncResult copied the private file (" << saved << ")";
}

}  // namespace
}  // namespace tarvio
