/*
 * Screens Manim source by matching text, without parsing or running Python. The source is first
 * brought to one form, with LF line ends and lower case, which is why the names in both tables are
 * lower case. A pass over the lines then checks classes, imports and decorators, handing each
 * "from" line to the import check, and a last search covers the whole text for forbidden names.
 * The first broken rule throws, so one call reports one problem.
 */
#include "generation/generation_manim_validation.h"

#include <array>
#include <string>

#include "util/errors.h"
#include "util/go_strings.h"
#include "util/quote.h"

namespace tarvio {

namespace {

constexpr size_t kMaxManimSource = 1024 * 1024;

constexpr std::array<std::string_view, 30> kForbiddenManimAPIs = {
    "__",        "open(",    "exec(",    "eval(",    "compile(",    "input(", "breakpoint(", "getattr(",
    "setattr(",  "delattr(", "globals(", "locals(",  "vars(",       "os.",    "sys.",        "subprocess",
    "socket",    "pathlib",  "shutil",   "tempfile", "requests",    "urllib", "http.",       "aiohttp",
    "importlib", "inspect",  "ctypes",   "tex(",     "textemplate", "latex",
};

// Searched as substrings of the imported names: "tempconfig" already matches "config", so the
// error names "config" for both.
constexpr std::array<std::string_view, 5> kForbiddenManimImports = {
    "config", "tempconfig", "imagemobject", "svgmobject", "openglimagemobject",
};

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string withoutSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

void validateManimImport(std::string_view line) {
  // Relies on the caller having checked the "from " prefix; the prefix is dropped here unseen.
  std::string_view rest = line.substr(std::string_view("from ").size());
  const size_t at = rest.find(" import ");
  if (at == std::string_view::npos) throw Error("invalid Manim import");
  const std::string module = gostr::trimSpace(rest.substr(0, at));
  const std::string_view names = rest.substr(at + std::string_view(" import ").size());
  if (gostr::trimSpace(names).empty()) throw Error("invalid Manim import");
  // The dot matters: "manim.utils.color" passes, while "manimlib" is refused.
  if (module != "manim" && module.rfind("manim.", 0) != 0) {
    throw Error("Manim source may only import from the Manim package");
  }
  const std::string compact = withoutSpaces(names);
  if (compact.find('*') != std::string::npos) throw Error("Manim wildcard imports are not allowed");
  for (std::string_view name : kForbiddenManimImports) {
    if (compact.find(name) != std::string::npos) throw Error("Manim import " + quoteGo(name) + " is not allowed");
  }
}

void validateGenerationManimSource(std::string_view source) {
  if (source.empty() || source.size() > kMaxManimSource) {
    throw Error("generated Manim source must be between 1 byte and 1 MiB");
  }
  std::string unified;
  unified.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    // Drops only a CR directly followed by LF; a lone CR stays in the text.
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
    unified += source[i];
  }
  const std::string text = gostr::toLower(unified);
  // Passes when either spelling, with or without a space before the bracket, occurs exactly once.
  // The class count after the loop covers the two together.
  if (count(text, "class generatedscene(") != 1 && count(text, "class generatedscene (") != 1) {
    throw Error("Manim source must define exactly one GeneratedScene(Scene) entry class");
  }
  int classes = 0;
  size_t pos = 0;
  // A last line without a newline is still checked; pos then becomes size + 1, which ends the
  // loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    const std::string trimmed = gostr::trimSpace(line);
    if (trimmed.rfind("class ", 0) == 0) {
      // Spaces are ignored, so "class GeneratedScene( Scene ) :" is accepted, but a second base
      // class isn't.
      if (withoutSpaces(trimmed).rfind("classgeneratedscene(scene):", 0) != 0) {
        throw Error("Manim source may only define GeneratedScene(Scene)");
      }
      ++classes;
    } else if (trimmed.rfind("import ", 0) == 0) {
      throw Error("Manim source may only import from the Manim package: " + std::string(line));
    } else if (trimmed.rfind("from ", 0) == 0) {
      try {
        validateManimImport(trimmed);
      } catch (const std::exception& e) {
        throw wrapText(std::string(e.what()) + ": " + std::string(line), e);
      }
    } else if (trimmed.rfind("@", 0) == 0) {
      throw Error("Manim source decorators are not allowed");
    }
  }
  if (classes != 1) throw Error("Manim source must contain exactly one class");
  // Runs last, so "import os.path" is reported as a bad import, not as the forbidden name "os.".
  for (std::string_view api : kForbiddenManimAPIs) {
    if (text.find(api) != std::string::npos) throw Error("Manim source contains forbidden API " + std::string(api));
  }
}

}  // namespace tarvio
