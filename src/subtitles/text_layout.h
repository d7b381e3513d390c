#pragma once
#include <string>
#include <string_view>
#include <vector>

// How subtitle text is measured and wrapped before it is burnt in. Widths are estimates in pixels of
// the burn frame: wide characters (CJK, emoji) count a whole font size, narrow ones a little over
// half, so a line can be wrapped without asking the renderer.
namespace tarvio {

// Sum over the extended grapheme clusters of the text: the font size for a cluster two or more
// columns wide, 0.55 × the font size for one column, nothing for zero-width clusters; truncated.
int EstimateTextWidth(std::string_view text, int fontSize);

// The lines of a text wrapped to maxWidth: line ends are normalised to "\n", each paragraph is
// wrapped by itself at the Unicode line-break opportunities (a piece wider than the line is never
// cut), and the white space at a wrap is dropped. With a font size or width of 0 or less the text is
// only split at its own line ends.
std::vector<std::string> wrapSubtitleLines(std::string_view text, int fontSize, int maxWidth);

// The wrapped lines joined with the ASS line break "\N".
std::string InsertLineBreaks(std::string_view text, int fontSize, int maxWidth);

}  // namespace tarvio
