/*
 * Keeps a failure count and the time of the last logged line per name, under one mutex, and
 * decides for each poll result whether a line is due. The caller does the logging and supplies the
 * clock.
 */
#include "config/poll_failure_log.h"

#include <utf8proc.h>

#include "util/secret_scrub.h"

namespace tarvio {

std::string truncateRunes(const std::string& s, size_t n) {
  size_t i = 0;
  size_t runes = 0;
  // An invalid byte still advances by one, so the loop always ends and the cut never splits a
  // valid character.
  while (i < s.size() && runes < n) {
    utf8proc_int32_t c;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    i += len > 0 ? static_cast<size_t>(len) : 1;
    ++runes;
  }
  return s.substr(0, i);
}

std::string PollFailureLog::Observe(const std::string& name, const std::optional<std::string>& error,
                                    timeutil::SysTime now) {
  std::lock_guard lock(mu_);
  State prev;
  if (auto it = states_.find(name); it != states_.end()) prev = it->second;

  if (!error) {
    // Dropping the entry makes the next failure count as a first one, logged at once.
    states_.erase(name);
    if (prev.count > 0) return "[Poll] " + name + " 已恢复，期间失败 " + std::to_string(prev.count) + " 次";
    return "";
  }

  State next{prev.count + 1, prev.lastLog};
  std::string line;
  // Failures at 0, 20, 40 and 60 seconds give lines at 0 and 60, the second with a total of 4.
  if (prev.count == 0 || now - prev.lastLog >= std::chrono::seconds(60)) {
    // Scrubbed before the cut: a cut can end a secret's form early and leave part of it.
    line = "[Poll] " + name + " 查询失败，累计 " + std::to_string(next.count) +
           " 次（重复错误每分钟汇总）: " + truncateRunes(scrubSecrets(*error), 500);
    next.lastLog = now;
  }
  states_[name] = next;
  return line;
}

}  // namespace tarvio
