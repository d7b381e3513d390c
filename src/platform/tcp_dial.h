#pragma once
#include <chrono>
#include <string>

#include "util/context.h"

namespace tarvio {

enum class DialOutcome { Connected, Refused, Failed };

struct DialResult {
  DialOutcome outcome = DialOutcome::Failed;
  std::string error;  // "dial tcp host:port: …" when not connected
};

// Opens a TCP connection to host:port and closes it at once: whether something listens there.
// Every address of the host is tried; Refused only when every one of them refused. Ends early
// when ctx ends.
DialResult probeTCP(const std::string& host, int port, std::chrono::milliseconds timeout, const Context& ctx);

}  // namespace tarvio
