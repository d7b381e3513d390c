#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "models/project.h"

// The ASS file that FFmpeg (libass) burns into exported videos. Every item is placed by its own
// centre ({\an5\pos(x,y)}) in a frame of the video's size; sizes are given for a 1080-line frame and
// scaled to the video's height; only the overrides that differ from the default style are written.
namespace tarvio {

// Writes the file for the items (expanded by their slices first) in one write, mode 0644, UTF-8
// without byte-order mark, LF line ends. A width or height of 0 or less means 1920×1080. Throws the
// file system's error unchanged.
void GenerateASSFile(const std::vector<SubtitleItem>& items, const std::string& outputPath, int videoWidth,
                     int videoHeight, const SubtitleStyle& defaultStyle);

// The items with each line's face chosen by its script (platform::fontFamilyForText of the line's own
// face, else the default style's, else "Arial"), so a Chinese line is drawn in one CJK family and
// never with Latin digits from the Latin face. GenerateASSFile writes these.
std::vector<SubtitleItem> withFacesByScript(std::vector<SubtitleItem> items, const SubtitleStyle& defaultStyle);

// How a line is laid out in a frame of frameWidth × frameHeight (0 or less: 1920 × 1080): its font
// size, given for a 1080-line frame, scaled by the frame height / 1080 and truncated; the width its
// text is wrapped to, `width` per cent of the frame's width (0 or less: 50), truncated. Both in
// pixels of the frame, which is also the script's resolution.
struct BurnLayout {
  int fontSize = 0;
  int wrapWidth = 0;
};
BurnLayout burnLayout(int fontSize, double width, int frameWidth, int frameHeight);

// The lines the file holds for a line's text laid out so (wrapSubtitleLines at that size and width),
// before any escaping; libass may wrap a line again where it is wider than the frame less the
// margins (see renderASS).
std::vector<std::string> burntLines(std::string_view text, int fontSize, double width, int frameWidth, int frameHeight);

// The file's whole text for the items as given (GenerateASSFile writes it for withFacesByScript).
std::string renderASS(const std::vector<SubtitleItem>& items, int videoWidth, int videoHeight,
                      const SubtitleStyle& defaultStyle);

// "H:MM:SS.cc" with hours unpadded and centiseconds truncated; negative times are written as 0.
std::string formatASSTime(double seconds);

// "#RRGGBB" as the eight ASS digits "00BBGGRR" (the "#" is optional, letter case kept, characters
// past the sixth ignored); anything shorter or not hexadecimal gives white, "00FFFFFF".
std::string assColour(std::string_view colour);

// Dialogue text that libass shows exactly as written: braces are escaped ("\{", "\}") so they open
// no override block, and every backslash is followed by a word joiner (U+2060, drawn as nothing) so
// "\N", "\n", "\h" and the like stay literal.
std::string escapeASSText(std::string_view text);

}  // namespace tarvio
