#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/time_util.h"

namespace tarvio {

// Turns the repeated failures of one polling loop into at most one summary line a minute and one
// line on recovery. Each polling loop owns its own.
class PollFailureLog {
 public:
  // Records one poll result for `name` (an error text, or nullopt for success) and returns the
  // line to log, or "" when nothing is due.
  std::string Observe(const std::string& name, const std::optional<std::string>& error, timeutil::SysTime now);

 private:
  struct State {
    int count = 0;
    timeutil::SysTime lastLog{};
  };
  std::mutex mu_;
  std::map<std::string, State> states_;
};

// The first n characters (code points; each invalid byte counts as one) of s.
std::string truncateRunes(const std::string& s, size_t n);

}  // namespace tarvio
