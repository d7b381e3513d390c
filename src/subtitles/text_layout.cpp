/*
 * Estimates text width and wraps text from Unicode segmentation alone, without a font. A text has
 * its line ends unified and is split into paragraphs, and each paragraph is cut into pieces at
 * allowed breaks; pieces are then added greedily to a line until the estimated width passes the
 * limit. Both measuring and cutting go through boundaries(), which points this thread's cached ICU
 * iterators at the text and detaches them before returning. The pieces are views into the
 * normalised string, which must outlive them.
 */
#include "subtitles/text_layout.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <utf8proc.h>

#include <memory>
#include <set>

#include "util/errors.h"

namespace tarvio {

namespace {

// Break iterators are costly to create and not thread-safe; every thread keeps its own pair.
struct Breakers {
  std::unique_ptr<icu::BreakIterator> graphemes;
  std::unique_ptr<icu::BreakIterator> lines;
};

Breakers& breakers() {
  thread_local Breakers b;
  if (!b.graphemes) {
    UErrorCode status = U_ZERO_ERROR;
    b.graphemes.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !b.graphemes) throw Error(std::string("ICU grapheme iterator: ") + u_errorName(status));
    status = U_ZERO_ERROR;
    b.lines.reset(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !b.lines) throw Error(std::string("ICU line iterator: ") + u_errorName(status));
  }
  return b;
}

// The boundaries of the text (UTF-8 byte offsets, 0 and the end included) that an iterator finds.
std::vector<size_t> boundaries(icu::BreakIterator& it, std::string_view text) {
  std::vector<size_t> out;
  // Empty text yields no offsets, not even 0, so callers that pair neighbours from index 1 do
  // nothing.
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw Error(std::string("ICU text: ") + u_errorName(status));
  it.setText(ut, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    throw Error(std::string("ICU text: ") + u_errorName(status));
  }
  // Over a UText the iterator reports native indexes, here UTF-8 byte offsets, so they can cut the
  // string_view directly; first() contributes the leading 0.
  for (int32_t p = it.first(); p != icu::BreakIterator::DONE; p = it.next()) out.push_back(static_cast<size_t>(p));
  // Detach before the text goes away.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  // The iterator lives on in the thread's cache, while a UText only refers to the caller's bytes.
  it.setText(empty, status);
  utext_close(empty);
  utext_close(ut);
  return out;
}

// Columns of one grapheme cluster: its widest code point; an emoji presentation selector or a
// regional indicator (half of a flag) makes it wide, as terminals draw them.
int clusterColumns(std::string_view cluster) {
  int columns = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(cluster.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(cluster.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a broken byte reads as U+FFFD, one column
      n = 1;
      cp = 0xFFFD;
    }
    int w = utf8proc_charwidth(cp);
    if (cp == 0xFE0F || (cp >= 0x1F1E6 && cp <= 0x1F1FF)) w = 2;
    // Taking the maximum rather than the sum lets a base letter with combining marks count once: e
    // plus U+0301 has widths 1 and 0, so one column.
    if (w > columns) columns = w;
    p += n;
    left -= n;
  }
  return columns;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string normaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "\r\n" pair becomes one "\n" and so does a lone "\r", so "a\r\nb\rc" gives three
    // paragraphs.
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> splitParagraphs(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The rest after the last "\n" is kept even when empty, so "a\n" gives "a" and "", and blank
      // lines survive wrapping.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Pieces of a paragraph: runs of grapheme clusters that end where a line may (or must) break.
std::vector<std::string_view> breakPieces(std::string_view paragraph) {
  std::vector<std::string_view> pieces;
  if (paragraph.empty()) return pieces;
  Breakers& b = breakers();
  const std::vector<size_t> clusters = boundaries(*b.graphemes, paragraph);
  const std::vector<size_t> lineBreaks = boundaries(*b.lines, paragraph);
  const std::set<size_t> opportunities(lineBreaks.begin(), lineBreaks.end());
  size_t pieceStart = 0;
  for (size_t i = 1; i < clusters.size(); ++i) {
    const size_t end = clusters[i];
    // A line-break opportunity inside a grapheme cluster is ignored, so no cluster is split;
    // testing for the paragraph's end makes sure the last piece is emitted.
    if (opportunities.count(end) || end == paragraph.size()) {
      pieces.push_back(paragraph.substr(pieceStart, end - pieceStart));
      pieceStart = end;
    }
  }
  return pieces;
}

void wrapParagraph(std::string_view paragraph, int fontSize, int maxWidth, std::vector<std::string>& lines) {
  std::string current;
  for (std::string_view piece : breakPieces(paragraph)) {
    std::string candidate = current;
    candidate.append(piece);
    // The whole candidate is measured again, without trailing blanks, so a space at the wrap can't
    // push a word out. A first piece is taken whatever its width. With font size 20 and limit 50,
    // "ab " stays, "ab cd" measures 55, so "ab" is emitted and "cd" starts the next line.
    if (!current.empty() && EstimateTextWidth(trimRightBlanks(candidate), fontSize) > maxWidth) {
      lines.emplace_back(trimRightBlanks(current));
      current = std::string(trimLeftBlanks(piece));
    } else {
      current = std::move(candidate);
    }
  }
  lines.push_back(std::move(current));
}

}  // namespace

int EstimateTextWidth(std::string_view text, int fontSize) {
  if (text.empty()) return 0;
  const std::vector<size_t> clusters = boundaries(*breakers().graphemes, text);
  double width = 0;
  for (size_t i = 1; i < clusters.size(); ++i) {
    const int columns = clusterColumns(text.substr(clusters[i - 1], clusters[i] - clusters[i - 1]));
    if (columns >= 2) {
      width += fontSize;
    } else if (columns == 1) {
      width += 0.55 * fontSize;
    }
  }
  // Truncation comes after the sum: at font size 15, "ab" and one wide character give 8.25 + 8.25
  // + 15 = 31.5, returned as 31.
  return static_cast<int>(width);
}

std::vector<std::string> wrapSubtitleLines(std::string_view text, int fontSize, int maxWidth) {
  const std::string normalised = normaliseLineEnds(text);
  std::vector<std::string> lines;
  for (std::string_view paragraph : splitParagraphs(normalised)) {
    if (maxWidth <= 0 || fontSize <= 0) {
      lines.emplace_back(paragraph);
    } else {
      wrapParagraph(paragraph, fontSize, maxWidth, lines);
    }
  }
  return lines;
}

std::string InsertLineBreaks(std::string_view text, int fontSize, int maxWidth) {
  std::string out;
  bool first = true;
  for (const std::string& line : wrapSubtitleLines(text, fontSize, maxWidth)) {
    if (!first) out += "\\N";
    out += line;
    first = false;
  }
  return out;
}

}  // namespace tarvio
