#pragma once
#include <string>

// Which installed font family draws a piece of text. Subtitles are burnt in by libass, which takes
// every glyph the named face lacks from some other face; for Chinese, Japanese or Korean text in a
// Latin face that mixes two families in one line (Latin digits from one, ideographs from another,
// of different sizes). Asking here first gives one family per line.
namespace tarvio::platform {

// `preferred` when its face draws every character of `text`, or when the text has no Chinese,
// Japanese or Korean characters; otherwise the installed family for the text's script (Hangul:
// Korean, kana: Japanese, other ideographs: Simplified Chinese) that draws all of it, Latin digits
// and punctuation included. Falls back to `preferred` when no installed face fits.
std::string fontFamilyForText(const std::string& preferred, const std::string& text);

}  // namespace tarvio::platform
