// Dialog filter patterns match file names in either letter case, as on Windows.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include "platform/window_shell.h"

using namespace tarvio;

TEST(DialogFilter, PatternsIgnoreLetterCase) {
  EXPECT_EQ(caseInsensitiveGlob("*.mp4"), "*.[mM][pP]4");
  EXPECT_EQ(caseInsensitiveGlob("*.M4A"), "*.[mM]4[aA]");
  EXPECT_EQ(caseInsensitiveGlob("take[0-9].WAV"), "[tT][aA][kK][eE][0-9].[wW][aA][vV]");
  const std::string glob = caseInsensitiveGlob("*.mp4");
  for (const char* name : {"a.mp4", "B.MP4", "c.Mp4", "d.mP4"}) EXPECT_EQ(fnmatch(glob.c_str(), name, 0), 0) << name;
  for (const char* name : {"a.mp3", "a.mp4.txt", "mp4"}) EXPECT_NE(fnmatch(glob.c_str(), name, 0), 0) << name;
}
