#pragma once
// The roads the writer marks what it makes by, for the tests of the sweeps to run on each: the
// extended attribute where the file system keeps them, the made-files journal where it does not (a
// USB stick, a network share), and each with and without unnamed files (O_TMPFILE). A file system
// without a feature is played by refusing the calls the way such a file system answers them
// (ENOTSUP), in this test program only; forked children inherit the refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace tarvio::test {

// What the file system under test refuses from now on (in this process and the children it forks).
void refuseExtendedAttributes(bool refuse);
void refuseUnnamedFiles(bool refuse);
// A file system that cannot exchange two names in one step (renameat2's RENAME_EXCHANGE).
void refuseNameExchange(bool refuse);

// Whether `folder`'s file system keeps extended attributes (the refusal aside).
bool keepsExtendedAttributes(const std::filesystem::path& folder);

struct MarkRoad {
  bool attributes;
  bool unnamedFiles;
};

inline std::string markRoadName(const testing::TestParamInfo<MarkRoad>& info) {
  return std::string(info.param.attributes ? "Attributes" : "Journal") +
         (info.param.unnamedFiles ? "" : "WithoutUnnamedFiles");
}

inline const auto kMarkRoads =
    testing::Values(MarkRoad{true, true}, MarkRoad{true, false}, MarkRoad{false, true}, MarkRoad{false, false});

// A test on one road: the file system's features set as the road has them, and the journal kept in
// a folder of the test's own (the application's folder). The attribute road needs a file system
// that keeps them and is skipped elsewhere; the journal roads run everywhere.
class MarkRoads : public testing::TestWithParam<MarkRoad> {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& appFolder() const { return appFolder_.path(); }
  // The journal's lines as they stand.
  std::string journalText() const;

 private:
  TempDir appFolder_;
};

}  // namespace tarvio::test
