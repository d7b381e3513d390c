/*
 * Reduces the framed subtitle areas to one union box in pixels, converts it to a centre and width
 * in percent of the frame, and writes that same placement into every item's style.
 */
#include "subtitles/subtitle_placement.h"

#include <algorithm>

namespace tarvio {

SubtitlePlacement CalculateSubtitlePlacement(const std::vector<SubtitleArea>& areas, int videoWidth, int videoHeight) {
  SubtitlePlacement none;
  if (areas.empty() || videoWidth <= 0 || videoHeight <= 0) return none;
  // The edges start inverted, so areas wholly outside the frame end as an empty box.
  int left = videoWidth;
  int top = videoHeight;
  int right = 0;
  int bottom = 0;
  for (const SubtitleArea& a : areas) {
    left = std::min(left, a.xMin);
    top = std::min(top, a.yMin);
    right = std::max(right, a.xMax);
    bottom = std::max(bottom, a.yMax);
  }
  left = std::clamp(left, 0, videoWidth);
  right = std::clamp(right, 0, videoWidth);
  top = std::clamp(top, 0, videoHeight);
  bottom = std::clamp(bottom, 0, videoHeight);
  if (!(left < right && top < bottom)) return none;
  SubtitlePlacement p;
  p.found = true;
  // For left 480 and right 1440 in a frame 1920 wide: 1920 * 0.5 / 1920 * 100 = 50. The cast makes
  // the sum and the divisions run in double.
  p.x = (static_cast<double>(left) + right) * 0.5 / videoWidth * 100;
  p.y = 0.5 * (static_cast<double>(top) + bottom) / videoHeight * 100;
  // A box 96 wide in 1920 is 5 percent and is raised to 10.
  p.width = std::clamp(static_cast<double>(right - left) / videoWidth * 100, 10.0, 100.0);
  return p;
}

bool ApplySubtitleAreaPlacement(std::vector<SubtitleItem>& items, const std::vector<SubtitleArea>& areas,
                                int videoWidth, int videoHeight) {
  const SubtitlePlacement p = CalculateSubtitlePlacement(areas, videoWidth, videoHeight);
  if (!p.found) return false;
  for (SubtitleItem& item : items) {
    item.style.x = p.x;
    item.style.y = p.y;
    item.style.width = p.width;
    item.style.position.clear();
    item.style.alignment = "center";
  }
  return true;
}

}  // namespace tarvio
