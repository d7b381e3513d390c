// How the driver video's slots are shared out between encoder runs.
#include <gtest/gtest.h>

#include <vector>

#include "lipsync/ffmpeg_lipsync.h"

namespace tarvio {
namespace {

// Lays the lengths end to end from frame 0, so {10, 10} becomes the slots [0,10) and [10,20).
// Every slot names the same video, since the checks look at frames only.
std::vector<lipSyncSlot> slotsOf(const std::vector<int64_t>& lengths) {
  std::vector<lipSyncSlot> slots;
  int64_t at = 0;
  for (int64_t n : lengths) {
    slots.push_back({"v.mp4", at, at + n});
    at += n;
  }
  return slots;
}

// Runs are counted first, then the frames are shared among them. Forty equal slots under a cap of
// 4 need 10 runs, which four workers raise to 12 so that no round is left part empty, giving 4, 3,
// 3 four times over.
TEST(LipSyncDriverPieces, ConsecutiveSlotsOfAboutEqualLengthAtLeastOnePerWorker) {
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;
    std::size_t workers;
    std::size_t maxSlots;
    std::vector<std::size_t> counts;  // slots per piece, in order
  };
  const std::vector<int64_t> forty(40, 10);
  std::vector<int64_t> oneLongThenShort = {1000};
  oneLongThenShort.insert(oneLongThenShort.end(), 20, 1);
  for (const Case& c : std::vector<Case>{
           {"one slot per worker", {10, 10, 10, 10}, 4, 16, {1, 1, 1, 1}},
           {"fewer slots than workers", {10, 10}, 4, 16, {1, 1}},
           {"shares of the frames", std::vector<int64_t>(10, 10), 3, 16, {4, 3, 3}},
           {"one worker, too many slots for one run", forty, 1, 16, {14, 13, 13}},
           {"whole rounds of four workers", forty, 4, 4, {4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3}},
           {"a long slot is a piece of its own; the rest keep the cap", oneLongThenShort, 2, 16, {1, 16, 4}},
           {"no worker count or cap still makes pieces", {5, 5}, 0, 0, {1, 1}},
       }) {
    const std::vector<lipSyncSlot> slots = slotsOf(c.lengths);
    const std::vector<lipSyncPiece> pieces = lipSyncPieces(slots, c.workers, c.maxSlots);
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    for (const lipSyncPiece& p : pieces) {
      counts.push_back(p.count);
      // Each piece has to start at the slot after the previous piece; a skipped or repeated slot
      // would show here.
      EXPECT_EQ(p.first, next) << c.name;
      int64_t frames = 0;
      for (std::size_t i = p.first; i < p.first + p.count; ++i) frames += slots[i].EndFrame - slots[i].StartFrame;
      EXPECT_EQ(p.frames, frames) << c.name;
      next = p.first + p.count;
    }
    // The last piece must reach the last slot, or the end of the video would be lost.
    EXPECT_EQ(next, slots.size()) << c.name;
    EXPECT_EQ(counts, c.counts) << c.name;
  }
  EXPECT_TRUE(lipSyncPieces({}, 4, 4).empty());
}

}  // namespace
}  // namespace tarvio
