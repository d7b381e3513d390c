/*
 * Turns subtitle items into the text of an ASS script and writes it in one go. GenerateASSFile
 * first settles each item's font face, then renderASS expands slices, derives one Default style
 * and emits a Dialogue line per resulting item, with overrides where the item departs from that
 * style. Sizes and wrap widths go through burnLayout, so burntLines reports the same line breaks
 * that the script holds. Script resolution equals the frame size, which lets positions be written
 * directly in frame pixels.
 */
#include "subtitles/ass_writer.h"

#include <cmath>
#include <cstdio>

#include "platform/file_writer.h"
#include "platform/fonts.h"
#include "subtitles/subtitle_slices.h"
#include "subtitles/text_layout.h"
#include "util/hex.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

// The order of names here fixes the order of values in the Style line built by renderASS; the two
// must change together. The same holds for the event format and the Dialogue lines.
constexpr const char* kStyleFormat =
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding";
constexpr const char* kEventFormat = "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text";

// A font name as one field of the Style line and inside an override block: the characters that
// would end the field or the block cannot be part of it.
std::string assFontName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ',' || c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return out;
}

// Converting a double outside the int range is undefined, so huge values are clamped to the limits
// first; NaN and infinities give 0.
int truncToInt(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

}  // namespace

std::string assColour(std::string_view colour) {
  if (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
  if (colour.size() < 6) return "00FFFFFF";
  for (size_t i = 0; i < 6; ++i) {
    if (!isHexDigit(colour[i])) return "00FFFFFF";
  }
  // ASS stores colours as alpha, blue, green, red, with alpha 00 meaning opaque. "#FF8000" is
  // therefore read from the back: "00", "00", "80", "FF" give "000080FF".
  std::string out = "00";
  out.append(colour.substr(4, 2));
  out.append(colour.substr(2, 2));
  out.append(colour.substr(0, 2));
  return out;
}

std::string formatASSTime(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative and NaN alike
  // The cap keeps the cast to long long in range and stays below 2^53, where a double still holds
  // whole seconds exactly.
  if (seconds > 9.0e15) seconds = 9.0e15;
  const long long whole = static_cast<long long>(seconds);
  // Truncating keeps the field at two digits, since rounding .999 up would give 100. For example
  // 3725.678 becomes "1:02:05.67".
  const long long centis = static_cast<long long>((seconds - static_cast<double>(whole)) * 100);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", whole / 3600, (whole % 3600) / 60, whole % 60, centis);
  return buf;
}

std::string escapeASSText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\u2060";
    } else if (c == '{') {
      out += "\\{";
    } else if (c == '}') {
      out += "\\}";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// In a 960×540 frame, size 45 becomes 22 (22.5 truncated) and a width of 80 per cent becomes 768
// pixels. One bad dimension replaces both, so the fallback keeps its 16:9 shape.
BurnLayout burnLayout(int fontSize, double width, int frameWidth, int frameHeight) {
  if (frameWidth <= 0 || frameHeight <= 0) {
    frameWidth = 1920;
    frameHeight = 1080;
  }
  BurnLayout out;
  out.fontSize = truncToInt(fontSize * (static_cast<double>(frameHeight) / 1080.0));
  out.wrapWidth = truncToInt((width > 0 ? width : 50) * frameWidth / 100.0);
  return out;
}

std::vector<std::string> burntLines(std::string_view text, int fontSize, double width, int frameWidth,
                                    int frameHeight) {
  const BurnLayout layout = burnLayout(fontSize, width, frameWidth, frameHeight);
  return wrapSubtitleLines(text, layout.fontSize, layout.wrapWidth);
}

std::string renderASS(const std::vector<SubtitleItem>& input, int videoWidth, int videoHeight,
                      const SubtitleStyle& defaultStyle) {
  // Slices are expanded before anything else, so the first item consulted for defaults below may
  // be a slice.
  const std::vector<SubtitleItem> items = expandSubtitleSlices(input);
  if (videoWidth <= 0 || videoHeight <= 0) {
    videoWidth = 1920;
    videoHeight = 1080;
  }

  // Size and font fall back separately: default style, then the first item, then a constant. Size
  // and font of the Default style can thus come from different places.
  int defaultSize = 24;
  if (defaultStyle.fontSize >= 1) {
    defaultSize = defaultStyle.fontSize;
  } else if (!items.empty() && items.front().style.fontSize >= 1) {
    defaultSize = items.front().style.fontSize;
  }
  std::string defaultFont = "Arial";
  if (!defaultStyle.fontFamily.empty()) {
    defaultFont = defaultStyle.fontFamily;
  } else if (!items.empty() && !items.front().style.fontFamily.empty()) {
    defaultFont = items.front().style.fontFamily;
  }
  // Already scaled to the frame, as it is compared with scaled item sizes below.
  const int scaledDefault = burnLayout(defaultSize, 0, videoWidth, videoHeight).fontSize;
  const int defaultBorder = defaultStyle.borderWidth < 0 ? 0 : defaultStyle.borderWidth;
  const std::string primary = assColour(defaultStyle.color);

  std::string out;
  out += "[Script Info]\n";
  out += "ScriptType: v4.00+\n";
  out += "PlayResX: " + std::to_string(videoWidth) + "\n";
  out += "PlayResY: " + std::to_string(videoHeight) + "\n";
  // Lines come wrapped (burntLines); libass only wraps a line again, at its last space before the
  // edge and without balancing, where it is wider than the frame less the style's margins (10 + 10).
  // The previews draw the same two steps.
  out += "WrapStyle: 1\n\n";
  out += "[V4+ Styles]\n";
  out += std::string(kStyleFormat) + "\n";
  out += "Style: Default," + assFontName(defaultFont) + "," + std::to_string(scaledDefault) + ",&H" + primary + ",&H" +
         primary + ",&H000000,&H" + assColour(defaultStyle.backgroundColor) + ",-1,0,0,0,100,100,0,0,1," +
         std::to_string(defaultBorder) + ",0,7,10,10,10,1\n\n";
  out += "[Events]\n";
  out += std::string(kEventFormat) + "\n";

  for (const SubtitleItem& item : items) {
    const SubtitleStyle& st = item.style;
    const BurnLayout layout =
        burnLayout(st.fontSize >= 1 ? st.fontSize : defaultSize, st.width, videoWidth, videoHeight);
    const int size = layout.fontSize;
    double x = st.x;
    double y = st.y;
    // Both coordinates at 0 count as not set and give the bottom centre; in 1920×1080 that is
    // pixel 960, 918. An item with only one of them at 0 keeps its position.
    if (x == 0 && y == 0) {
      x = 50;
      y = 85;
    }
    const int px = truncToInt(x * videoWidth / 100.0);
    const int py = truncToInt(y * videoHeight / 100.0);

    // The \an5 makes \pos name the centre of the text; without it the style's alignment 7 would
    // take the point as the top left corner.
    std::string block = "{\\an5\\pos(" + std::to_string(px) + "," + std::to_string(py) + ")";
    // Compares pixel sizes after truncation: at a height of 540, sizes 24 and 25 both become 12
    // and no override is needed.
    if (st.fontSize >= 1 && size != scaledDefault) block += "\\fs" + std::to_string(size);
    // Compares the strings as given, so the same colour in another letter case still gets an
    // override, which does no harm.
    if (!st.color.empty() && st.color != defaultStyle.color) block += "\\c&H" + assColour(st.color) + "&";
    // A border of 0 or less counts as not set and leaves the style's border in force.
    if (st.borderWidth > 0 && st.borderWidth != defaultBorder) block += "\\bord" + std::to_string(st.borderWidth);
    if (!st.fontFamily.empty() && st.fontFamily != defaultFont) block += "\\fn" + assFontName(st.fontFamily);
    block += "}";

    std::string text;
    bool first = true;
    for (const std::string& line : wrapSubtitleLines(item.textTranslated, size, layout.wrapWidth)) {
      if (!first) text += "\\N";
      // Each wrapped line is escaped on its own and the \N added outside, because escaping the
      // joined text would turn the breaks into literal characters.
      text += escapeASSText(line);
      first = false;
    }
    out += "Dialogue: 0," + formatASSTime(item.startTime) + "," + formatASSTime(item.endTime) + ",Default,,0,0,10,," +
           block + text + "\n";
  }
  return out;
}

// Works on its own copy, so the caller's items keep their faces. An item whose face already suits
// its text is left as it is, and an empty family stays empty so that it follows the Default style.
std::vector<SubtitleItem> withFacesByScript(std::vector<SubtitleItem> items, const SubtitleStyle& defaultStyle) {
  for (SubtitleItem& item : items) {
    std::string preferred = item.style.fontFamily;
    if (preferred.empty()) preferred = defaultStyle.fontFamily.empty() ? "Arial" : defaultStyle.fontFamily;
    std::string face = platform::fontFamilyForText(preferred, item.textTranslated);
    if (face != preferred) item.style.fontFamily = std::move(face);
  }
  return items;
}

void GenerateASSFile(const std::vector<SubtitleItem>& items, const std::string& outputPath, int videoWidth,
                     int videoHeight, const SubtitleStyle& defaultStyle) {
  const std::string text = renderASS(withFacesByScript(items, defaultStyle), videoWidth, videoHeight, defaultStyle);
  writeFileAtomic(outputPath, text, 0644);
}

}  // namespace tarvio
