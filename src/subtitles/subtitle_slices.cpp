/*
 * Splits subtitle items into one piece per translated slice, each a copy of its item with narrower
 * times and its own text, and passes on whole any item that fails a precondition.
 */
#include "subtitles/subtitle_slices.h"

#include <algorithm>

#include "util/go_strings.h"

namespace tarvio {

std::vector<SubtitleItem> expandSubtitleSlices(const std::vector<SubtitleItem>& items) {
  std::vector<SubtitleItem> out;
  out.reserve(items.size());
  for (const SubtitleItem& item : items) {
    const double base = item.subtitleSlicesEnd - item.subtitleSlicesStart;
    const bool expand =
        !item.isBgm && !item.subtitleSlices.empty() && base > 0 && item.subtitleSlicesText == item.textTranslated;
    if (!expand) {
      out.push_back(item);
      continue;
    }
    const double factor = (item.endTime - item.startTime) / base;
    for (const SubtitleSlice& slice : item.subtitleSlices) {
      if (gostr::trimSpace(slice.translation).empty() || !(slice.start < slice.end)) continue;
      SubtitleItem piece = item;
      // Times scale linearly and are clamped to the item: with an item at 10–14 and a slice base
      // of 0–2, factor is 2, so a slice at 0.5–1 becomes 11–12.
      piece.startTime = std::max(item.startTime, (slice.start - item.subtitleSlicesStart) * factor + item.startTime);
      piece.endTime = std::min(item.endTime, (slice.end - item.subtitleSlicesStart) * factor + item.startTime);
      piece.textTranslated = slice.translation;
      piece.subtitleSlices.clear();
      if (piece.endTime > piece.startTime) out.push_back(std::move(piece));
    }
  }
  return out;
}

}  // namespace tarvio
