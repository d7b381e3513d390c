#include "platform/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "platform/process.h"
#include "util/context.h"

using namespace tarvio;

// The soft limit goes up to the hard one; a child starts with the soft limit the process had.
TEST(OpenFileLimit, RaisedToTheHardLimitAndGivenBackToChildren) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 2048) GTEST_SKIP() << "the hard open-file limit is " << start.rlim_max;
  // As a desktop session starts the application (well above what any child here needs).
  rlimit inherited = start;
  inherited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);

  EXPECT_EQ(raiseOpenFileLimit(), static_cast<size_t>(start.rlim_max));
  EXPECT_EQ(openFileLimit(), static_cast<size_t>(start.rlim_max));

  ProcessOptions o;
  o.argv = {"sh", "-c", "ulimit -S -n; ulimit -H -n"};
  o.captureStdout = true;
  ProcessResult r = runProcess(o, Context());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "1024\n" + std::to_string(start.rlim_max) + "\n");
}
