/*
 * Each output line is stripped of terminal sequences, turned into a percentage by a rule that
 * depends on the renderer name, and passed on when it exceeds the last one reported. The returned
 * closure owns the running state through a shared pointer, so its copies count as one render. That
 * state has no lock, so lines must arrive one at a time.
 */
#include "generation/generation_render_progress.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace tarvio {

namespace {

// Built once at start-up.
const RE2& terminalSequence() {
  static const RE2 re("\\x1b\\[[0-9;?]*[A-Za-z]");
  return re;
}
const RE2& manimCounter() {
  static const RE2 re("Animation\\s+([0-9]+).*?\\|\\s*([0-9]+)/([0-9]+)");
  return re;
}
const RE2& barPercent() {
  static const RE2 re("([0-9]+(?:\\.[0-9]+)?)%");
  return re;
}
// The comma expression calls each accessor during static initialisation, so no render pays for
// compiling a pattern on its first line.
[[maybe_unused]] const bool kPatternsReady = (terminalSequence(), manimCounter(), barPercent(), true);

// False on overflow, on empty input or when characters are left over; callers then ignore the
// line.
bool parseInt64(const std::string& digits, int64_t& out) {
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

struct LineProgressState {
  std::string renderer;
  int64_t totalFrames = 0;
  std::function<void(int64_t)> onProgress;
  int64_t last = -1;
  std::map<std::string, int64_t> frames;  // animation number (its digits) -> highest frames done

  void line(std::string_view raw) {
    if (!onProgress) return;
    std::string text(raw);
    RE2::GlobalReplace(&text, terminalSequence(), "");
    // -1 means no percentage was found; it can never exceed last, so such a line reports nothing.
    int64_t value = -1;
    if (renderer == "manim") {
      std::string anim, done, total;
      if (!RE2::PartialMatch(text, manimCounter(), &anim, &done, &total) || totalFrames <= 0) return;
      int64_t n = 0;
      if (!parseInt64(done, n)) return;
      // A new animation starts at 0. Keeping the highest count means a repeated or late line
      // cannot lower the sum.
      int64_t& stored = frames[anim];
      stored = std::max(stored, n);
      // In 128 bits so absurd counters cannot wrap around into a small percentage.
      __int128 sum = 0;
      // With totalFrames 200, animation 0 at 100 and animation 1 at 50 give 150 * 100 / 200 = 75.
      for (const auto& [_, f] : frames) sum += f;
      __int128 pct = sum * 100 / totalFrames;
      value = pct > 99 ? 99 : static_cast<int64_t>(pct);
    } else if (text.find("\xe2\x96\x88") != std::string::npos || text.find("\xe2\x96\x91") != std::string::npos) {
      std::string number;
      if (RE2::PartialMatch(text, barPercent(), &number)) {
        double d = std::strtod(number.c_str(), nullptr);
        // The cap is tested before the cast, so a huge number never reaches an integer conversion
        // it would not fit; 45.7 becomes 45.
        if (std::isfinite(d)) value = d >= 99 ? 99 : static_cast<int64_t>(d);
      }
    }
    if (value > 99) value = 99;
    // As last starts at -1, a first value of 0 is still reported.
    if (value > last) {
      last = value;
      onProgress(value);
    }
  }
};

}  // namespace

GenerationOutputCallback generationRenderLineProgress(std::function<void(int64_t)> onProgress,
                                                      const std::string& rendererName, int64_t totalFrames) {
  auto state = std::make_shared<LineProgressState>();
  state->renderer = rendererName;
  state->totalFrames = totalFrames;
  state->onProgress = std::move(onProgress);
  return [state](std::string_view line) { state->line(line); };
}

}  // namespace tarvio
