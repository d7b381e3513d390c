// Protection of the session tokens the interface keeps: only this user's key opens them, and a
// value that cannot be opened is reported as such, never handed back in some other form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

#include "backend/session_secret.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/base64.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

// A missing path leaves the zeroed struct as it was on the usual platforms, so the mode reads as 0
// and the comparisons below fail.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// True means that unprotect threw an Error. A wrong kind of Error still returns true but records a
// failure of its own, and any other exception leaves the helper and ends the test.
bool unreadable(const SessionSecretBox& box, const std::string& field, const std::string& sealed) {
  try {
    box.unprotect(field, sealed);
    return false;
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrSessionSecretUnreadable)) << e.what();
    // The tokens sealed in these tests begin with this text, so finding it would mean the message
    // leaks the secret.
    EXPECT_EQ(std::string(e.what()).find("at-secret"), std::string::npos);
    return true;
  }
}

TEST(SessionSecret, TheKeyLivesInThePrivateConfigFolder) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    EXPECT_EQ(sessionKeyPath(), dir.path() / "xdg" / "tarvio-ai" / "session.key");
  }
  // With the variable unset the path has to come from HOME, through its .config folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", (dir.path() / "home").string());
  const fs::path key = sessionKeyPath();
  EXPECT_EQ(key, dir.path() / "home" / ".config" / "tarvio-ai" / "session.key");

  // Building the box touches no file; the first protect makes the folder and the key.
  SessionSecretBox box(key);
  EXPECT_FALSE(fs::exists(key)) << "made before first use";
  const std::string sealed = box.protect("accessToken", "at-secret-1");
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(key.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // The later substr(3) drops this prefix. What follows decodes to 39 bytes for the 11-character
  // token.
  EXPECT_EQ(sealed.rfind("v1:", 0), 0u);
  EXPECT_EQ(sealed.find("at-secret"), std::string::npos);
  EXPECT_EQ(box.unprotect("accessToken", sealed), "at-secret-1");
  // 12-byte nonce, ciphertext, 16-byte tag.
  EXPECT_EQ(base64::decode(sealed.substr(3)).size(), 12 + std::string("at-secret-1").size() + 16);
  // A fresh nonce each time.
  EXPECT_NE(box.protect("accessToken", "at-secret-1"), sealed);
}

TEST(SessionSecret, ValuesThatDoNotOpenAreRefused) {
  TempDir dir;
  SessionSecretBox box(dir.path() / "cfg" / "tarvio-ai" / "session.key");
  const std::string sealed = box.protect("accessToken", "at-secret-2");

  std::string altered = base64::decode(sealed.substr(3));
  // Bytes 0 to 11 are the nonce, so index 14 is the third ciphertext byte. One flipped bit there
  // must make the tag check fail.
  altered[14] ^= 1;
  // The field name is bound into the sealing, so untouched bytes under the right key still fail
  // for another field.
  EXPECT_TRUE(unreadable(box, "refreshToken", sealed)) << "moved to another field";
  EXPECT_TRUE(unreadable(box, "accessToken", "v1:" + base64::encode(altered)));
  EXPECT_TRUE(unreadable(box, "accessToken", "at-secret-2")) << "a plain value is not taken as it is";
  EXPECT_TRUE(unreadable(box, "accessToken", "v2:" + sealed.substr(3)));
  EXPECT_TRUE(unreadable(box, "accessToken", "v1:%%%"));
  // Four base64 characters give 3 bytes, fewer than the 28 that nonce and tag alone take.
  EXPECT_TRUE(unreadable(box, "accessToken", "v1:AAAA"));

  // Another machine (another key) and a lost key.
  SessionSecretBox elsewhere(dir.path() / "other" / "session.key");
  // This call makes the second key file, so the next check meets a wrong key and not a missing
  // one.
  elsewhere.protect("accessToken", "x");
  EXPECT_TRUE(unreadable(elsewhere, "accessToken", sealed));
  // The box has already used its key, so this also shows that it does not go on opening values
  // after the file is gone.
  fs::remove(box.keyFile());
  EXPECT_TRUE(unreadable(box, "accessToken", sealed));
  EXPECT_FALSE(fs::exists(box.keyFile())) << "opening never makes a key";

  // An empty token stays empty both ways.
  EXPECT_EQ(box.protect("refreshToken", ""), "");
  EXPECT_EQ(box.unprotect("refreshToken", ""), "");
}

TEST(SessionSecret, ConcurrentFirstUsesAgreeOnOneKey) {
  TempDir dir;
  const fs::path key = dir.path() / "c" / "tarvio-ai" / "session.key";
  std::vector<std::future<std::string>> sealed;
  for (int i = 0; i < 8; ++i) {
    // Each worker builds its own box, so the eight can agree only through the key file, not
    // through a lock or state in a shared object.
    sealed.push_back(std::async(std::launch::async, [key, i] {
      return SessionSecretBox(key).protect("accessToken", "token-" + std::to_string(i));
    }));
  }
  SessionSecretBox box(key);
  // get() waits for its worker, so all eight have finished before the folder is counted.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(box.unprotect("accessToken", sealed[i].get()), "token-" + std::to_string(i));
  int files = 0;
  for (const auto& e : fs::directory_iterator(key.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1) << "no temporary key left behind";
}

}  // namespace
