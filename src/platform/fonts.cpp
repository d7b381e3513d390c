/*
 * Picks one installed font family that can draw a whole piece of Chinese, Japanese or Korean text.
 * The text is first decoded into the code points that need glyphs plus a language tag; without a
 * tag the preferred name goes straight back. Otherwise the preferred face is tested for coverage,
 * and only when it falls short is a face searched by language. Answers are remembered in one
 * process-wide map behind a mutex, and a search that finds nothing ends in the preferred name.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>
#include <utf8proc.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvio::platform {

namespace {

bool isHangul(utf8proc_int32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}
bool isKana(utf8proc_int32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF); }
// Also counts CJK punctuation (U+3000 to U+303F) and full-width forms (U+FF00 to U+FFEF), so Latin
// text with a single full-width comma, U+FF0C, is already looked up as Chinese.
bool isHan(utf8proc_int32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

// The characters a face has to draw (spaces and controls are not drawn) and the language whose
// face suits them; no language for text without CJK characters.
std::pair<std::vector<utf8proc_int32_t>, const char*> drawnCharacters(const std::string& text) {
  std::vector<utf8proc_int32_t> chars;
  bool han = false, kana = false, hangul = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Malformed UTF-8 is skipped one byte at a time, so the loop keeps advancing and picks up
    // again at the next valid sequence.
    if (n <= 0) {
      n = 1;
      c = -1;
    }
    p += n;
    left -= n;
    if (c < 0) continue;
    const auto cat = utf8proc_category(c);
    if (cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) continue;
    hangul = hangul || isHangul(c);
    kana = kana || isKana(c);
    han = han || isHan(c);
    chars.push_back(c);
  }
  // The order decides mixed text: Japanese usually has ideographs beside its kana, so kana must
  // win over han. Ideographs alone give zh-cn.
  const char* lang = hangul ? "ko" : kana ? "ja" : han ? "zh-cn" : nullptr;
  return {std::move(chars), lang};
}

// The best installed face for the pattern, with its family name and whether it draws every
// character of `need`.
std::pair<std::string, bool> bestFace(FcPattern* pattern, FcCharSet* need) {
  // Fontconfig expects both substitutions before a match: they apply the configured aliases and
  // fill in what the pattern leaves open.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // The match is the closest face, not necessarily the family asked for, which is why coverage is
  // tested separately.
  FcPattern* font = FcFontMatch(nullptr, pattern, &result);
  if (!font) return {"", false};
  std::string family;
  FcChar8* name = nullptr;
  if (FcPatternGetString(font, FC_FAMILY, 0, &name) == FcResultMatch && name) {
    family = reinterpret_cast<const char*>(name);
  }
  FcCharSet* has = nullptr;
  const bool covers =
      FcPatternGetCharSet(font, FC_CHARSET, 0, &has) == FcResultMatch && has && FcCharSetIsSubset(need, has) == FcTrue;
  // name and has point into this pattern, so both are used up before it goes.
  FcPatternDestroy(font);
  return {family, covers};
}

// lang must not be null here; fontFamilyForText returns early when it is.
std::string resolve(const std::string& preferred, const std::vector<utf8proc_int32_t>& chars, const char* lang) {
  if (!FcInit()) return preferred;
  FcCharSet* need = FcCharSetCreate();
  for (auto c : chars) FcCharSetAddChar(need, static_cast<FcChar32>(c));
  std::string chosen = preferred;

  FcPattern* asked = FcPatternCreate();
  FcPatternAddString(asked, FC_FAMILY, reinterpret_cast<const FcChar8*>(preferred.c_str()));
  const bool preferredCovers = bestFace(asked, need).second;
  FcPatternDestroy(asked);

  if (!preferredCovers) {
    FcPattern* byScript = FcPatternCreate();
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang));
    FcPatternAddLangSet(byScript, FC_LANG, langs);
    FcPatternAddCharSet(byScript, FC_CHARSET, need);
    auto [family, covers] = bestFace(byScript, need);
    FcLangSetDestroy(langs);
    FcPatternDestroy(byScript);
    // A face that draws only part of the text would still mix families, so it is turned down.
    if (covers && !family.empty()) chosen = family;
  }
  FcCharSetDestroy(need);
  return chosen;
}

}  // namespace

std::string fontFamilyForText(const std::string& preferred, const std::string& text) {
  auto [chars, lang] = drawnCharacters(text);
  if (!lang) return preferred;
  // Exports ask for the same few lines and faces over and over; fontconfig is not cheap to ask.
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::string> cache;
  // Held during the lookup too, so threads asking for the same text at once cause one search.
  std::lock_guard lock(mu);
  auto key = std::make_pair(preferred, text);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string chosen = resolve(preferred, chars, lang);
  // Emptied as a whole once it holds 4097 entries, which bounds the memory without tracking use.
  if (cache.size() > 4096) cache.clear();
  cache.emplace(std::move(key), chosen);
  return chosen;
}

}  // namespace tarvio::platform
