#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "generation/generation_process.h"

// Turns a renderer's output lines into a rising render percentage.
namespace tarvio {

// A line callback for one render. "manim": Manim's per-animation counters ("Animation N ... |
// done/total"), the highest frames seen per animation summed and set against totalFrames;
// any other name: the percentage of a progress-bar line (one holding a block character).
// Terminal control sequences are ignored. Reports go to onProgress only when they rise, capped at
// 99, so output never reports completion; nothing is reported without onProgress, or for
// "manim" without a positive frame total.
GenerationOutputCallback generationRenderLineProgress(std::function<void(int64_t)> onProgress,
                                                      const std::string& rendererName, int64_t totalFrames);

}  // namespace tarvio
