/*
 * Runs one external command to its end and returns its combined output with an optional error, so
 * a failed start, a non-zero exit and an interrupted wait all come back as a result. The child's
 * output goes chunk by chunk into a shared collector, which keeps all of it and also passes
 * finished lines to the callback carried by the context.
 */
#include "generation/generation_process.h"

#include <cctype>
#include <csignal>
#include <cstring>

#include "platform/process.h"

namespace tarvio {

namespace {

constexpr size_t kMaxPendingLine = 65536;

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string out = s ? s : "signal " + std::to_string(sig);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Context withGenerationOutputCallback(const Context& ctx, GenerationOutputCallback onLine) {
  return ctx.withOutputLine(std::move(onLine));
}

const GenerationOutputCallback* generationOutputCallback(const Context& ctx) { return ctx.outputLine(); }

// The callback runs while mu_ is held, so it must not call back into this object.
size_t generationCommandOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_.append(bytes);
  if (onLine_) {
    pending_.append(bytes);
    size_t start = 0;
    while (true) {
      // CR also ends a line, so progress text redrawn in place is reported as it comes. A CRLF
      // pair yields an extra empty line.
      size_t end = pending_.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      onLine_(std::string_view(pending_).substr(start, end - start));
      start = end + 1;
    }
    pending_.erase(0, start);
    // Drops an unfinished line above 64 KiB to bound this buffer; output_ still has the text.
    if (pending_.size() > kMaxPendingLine) pending_.clear();
  }
  return bytes.size();
}

std::string generationCommandOutput::Bytes() const {
  std::lock_guard lock(mu_);
  return output_;
}

GenerationCommandResult runGenerationCommand(const Context& ctx, const std::string& program,
                                             const std::vector<std::string>& args, const std::string& workDir,
                                             const std::optional<std::vector<std::string>>& env) {
  const GenerationOutputCallback* onLine = generationOutputCallback(ctx);
  // Shared with the output handler, which keeps the collector alive as long as the handler exists.
  auto collector = std::make_shared<generationCommandOutput>(onLine ? *onLine : GenerationOutputCallback{});

  ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.workingDir = workDir;
  if (env) {
    opts.clearEnv = true;
    for (const std::string& kv : *env) {
      // Splits at the first "=", so "A=b=c" sets A to "b=c"; entries without a name are skipped.
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      opts.setEnv[kv.substr(0, eq)] = kv.substr(eq + 1);  // a later entry wins, as in Go
    }
  }
  opts.onOutput = [collector](std::string_view chunk) { collector->Write(chunk); };
  opts.mergeStderr = true;
  opts.newProcessGroup = true;
  opts.dieWithParent = true;
  opts.containTree = true;

  GenerationCommandResult result;
  std::unique_ptr<Process> child;
  try {
    child = std::make_unique<Process>(std::move(opts));
  } catch (const Error& e) {
    result.error = e;
    return result;
  }
  try {
    ProcessResult r = child->wait(ctx);
    result.output = collector->Bytes();
    if (r.exitCode != 0) result.error = Error(generationExitText(r.exitCode, r.termSignal));
  } catch (const Error& e) {
    // Output gathered before the wait failed is kept beside the error.
    result.output = collector->Bytes();
    result.error = e;
  }
  return result;
}

// Exit code 2 gives "exit status 2"; a negative code with a signal number gives the signal's name
// in lower case.
std::string generationExitText(int exitCode, int termSignal) {
  if (exitCode < 0 && termSignal > 0) return "signal: " + signalName(termSignal);
  return "exit status " + std::to_string(exitCode);
}

std::string generationOutputHead(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

std::string generationOutputTail(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return "..." + std::string(text.substr(text.size() - n));
}

}  // namespace tarvio
