#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

// The child processes of the scene renderers (Python with pip and Manim, Node.js with npm and the
// HTML renderer): started with an argument vector, each the leader of its own process group, and
// ended together with everything it started on cancellation, on the deadline and when the runner
// returns.
namespace tarvio {

// The line callback of a render rides in the context: a renderer sets it before it starts a child
// and the runners look it up.
using GenerationOutputCallback = Context::OutputLineFunc;
Context withGenerationOutputCallback(const Context& ctx, GenerationOutputCallback onLine);
// The context's line callback, or null.
const GenerationOutputCallback* generationOutputCallback(const Context& ctx);

// Keeps every byte of a child's output and hands each finished line to the callback. A line ends
// at CR or at LF, so CR LF gives a line and then an empty one, and a progress bar redrawn with CR
// gives one line per redraw. An unfinished line longer than 65,536 bytes is dropped; the last line
// without a line end never reaches the callback (it stays in the output).
class generationCommandOutput {
 public:
  explicit generationCommandOutput(GenerationOutputCallback onLine = {}) : onLine_(std::move(onLine)) {}
  // Takes a chunk of output; always accepts all of it. The callback runs under the collector's
  // lock, so it must return promptly and must not read this collector.
  size_t Write(std::string_view bytes);
  // A copy of all output so far.
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::string output_;
  std::string pending_;
  GenerationOutputCallback onLine_;
};

// What a child did: its combined standard output and error, and the failure (absent exactly when
// it ran, exited with code 0 and the context did not end first).
struct GenerationCommandResult {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

// Runs program with args in workDir (empty: the current folder) and the environment list (KEY=value
// texts; nullopt inherits this process's). Standard output and error go, in order of arrival, to
// one collector that feeds the context's line callback. Failures: a start failure (no output);
// "exit status N" or "signal: <name>"; the context's own error (ErrCanceled or ErrDeadlineExceeded)
// with the output so far. Whatever the child started is ended before this returns, however it
// ends.
GenerationCommandResult runGenerationCommand(const Context& ctx, const std::string& program,
                                             const std::vector<std::string>& args, const std::string& workDir,
                                             const std::optional<std::vector<std::string>>& env);

// How a child that did not exit with 0 ended, as Go prints it: "exit status N", "signal: killed".
std::string generationExitText(int exitCode, int termSignal);
// The first n bytes of text, followed by "..." when it was longer.
std::string generationOutputHead(std::string_view text, size_t n);
// The last n bytes of text, preceded by "..." when it was longer.
std::string generationOutputTail(std::string_view text, size_t n);

}  // namespace tarvio
