#pragma once
#include <vector>

#include "models/project.h"

// Burnt subtitles placed over the areas the user framed around the video's own subtitles (so a
// translation covers, or replaces, the erased original).
namespace tarvio {

struct SubtitlePlacement {
  bool found = false;
  double x = 0;      // centre, percent of the frame width
  double y = 0;      // centre, percent of the frame height
  double width = 0;  // percent of the frame width, 10..100
};

// The union box of all areas clamped to the frame; nothing is found for no areas, a frame of 0 or
// less, or a box that is empty after clamping.
SubtitlePlacement CalculateSubtitlePlacement(const std::vector<SubtitleArea>& areas, int videoWidth, int videoHeight);

// Centres every item's style on that box (x, y, width; position cleared, alignment "center").
// Returns whether the items were changed; nothing changes when no placement is found.
bool ApplySubtitleAreaPlacement(std::vector<SubtitleItem>& items, const std::vector<SubtitleArea>& areas,
                                int videoWidth, int videoHeight);

}  // namespace tarvio
