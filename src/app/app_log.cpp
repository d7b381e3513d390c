#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "config/daily_file_writer.h"
#include "platform/window_shell.h"
#include "util/secret_scrub.h"
#include "util/time_util.h"

namespace tarvio {

void App::log(const std::string& raw) {
  // Every way a line leaves (the file, standard output, the shell's log on standard error, the
  // interface's debug console) gets it with its secrets hidden: scrubbed once here, and handed on
  // as scrubbed text, so no sink scrubs it again.
  const ScrubbedText message = scrubbedText(raw);
  if (logger) {
    try {
      logger->print(message);
    } catch (const std::exception&) {
      // The log file is best effort: standard output and the interface still get the line.
    }
  }
  std::string line = message.str() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  if (WindowShell* window = ctx.load()) {
    // The shell's log takes the text as it is (it is never used as a format).
    window->logScrubbed(message);
    nlohmann::json payload;
    payload["level"] = "INFO";
    payload["message"] = message.str();
    payload["timestamp"] = timeutil::rfc3339();
    // Built from the scrubbed line alone: the event goes out without emit's second pass.
    if (shell_) shell_->emit("debug:log", payload);
  }
}

LogFunc App::logFunc() {
  return [this](const std::string& message) { log(message); };
}

void App::logPollState(const std::string& key, const std::string& state, const std::string& message) {
  bool due = false;
  {
    std::lock_guard lock(pollLogMu);
    const auto now = pollClock();
    auto it = pollLogStates.find(key);
    due = it == pollLogStates.end() || it->second.state != state ||
          now - it->second.lastTime >= std::chrono::seconds(300);
    if (due) pollLogStates[key] = pollLogState{state, now};
  }
  if (due) log(message);
}

LogCallback App::aiLogCallback() {
  return [this](const std::string& level, const std::string& message, const nlohmann::json& data) {
    nlohmann::json payload;
    payload["level"] = level;
    // emit scrubs every text of the entry once, the message and the data alike.
    payload["message"] = message;
    payload["data"] = data;
    payload["timestamp"] = timeutil::rfc3339();
    emit("debug:log", payload);
  };
}

}  // namespace tarvio
