#pragma once
#include <vector>

#include "models/project.h"

namespace tarvio {

// One item per timed translation slice, for items whose slices still belong to their translated
// text (an edit of the translation makes the slices stale: the item is then kept whole). Slice times
// are mapped from the slice time base onto the item's own span. Background items and items without
// usable slices are copied unchanged; the input is not changed.
std::vector<SubtitleItem> expandSubtitleSlices(const std::vector<SubtitleItem>& items);

}  // namespace tarvio
