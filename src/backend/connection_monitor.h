#pragma once
// Watches a signed-in session: a heartbeat at start and then every interval, renewal of an expired
// access token with the refresh token, a count of failed checks, and three reports to the owner
// (status change, forced logout, renewed tokens). It only reports; the owner decides.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/auth_service.h"
#include "util/task_group.h"
#include "util/ticker.h"

namespace tarvio {

// Connection status values.
inline constexpr const char* kStatusConnected = "connected";
inline constexpr const char* kStatusWarning = "warning";
inline constexpr const char* kStatusDisconnected = "disconnected";

// The reason reported for a heartbeat error code: the four known codes stand for themselves, any
// other code is "UNKNOWN".
std::string disconnectReason(const std::string& code);

class ConnectionMonitor {
 public:
  using StatusCallback =
      std::function<void(const std::string& status, const std::string& reason, const std::string& message)>;
  using ForceLogoutCallback = std::function<void(const std::string& reason, const std::string& message)>;
  using TokenCallback = std::function<void(const std::string& accessToken, const std::string& refreshToken)>;

  // maxFailures 0 becomes 5, warningThreshold 0 becomes 3. The status starts "disconnected".
  ConnectionMonitor(std::shared_ptr<AuthService> authService, std::chrono::milliseconds checkInterval, int maxFailures,
                    int warningThreshold);
  // Stops, abandons a check under way (its network call is cancelled; nothing it would report
  // matters to an owner that let the monitor go) and waits for the loop and every callback task.
  // Never destroy a monitor while holding a lock its callbacks take.
  ~ConnectionMonitor();
  ConnectionMonitor(const ConnectionMonitor&) = delete;
  ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

  // Called once, before Start. Each callback runs on a task of its own.
  void SetCallbacks(StatusCallback onStatusChange, ForceLogoutCallback onForceLogout, TokenCallback onTokenRefreshed);
  // Does nothing while running (the tokens stay); else stores the tokens, zeroes the failures, sets
  // "connected" and starts the loop, whose first check runs at once. Reports nothing itself.
  void Start(const std::string& accessToken, const std::string& refreshToken);
  // Raises the stop signal; does nothing when not running. A check under way runs to its end.
  void Stop();
  void UpdateToken(const std::string& accessToken);
  void UpdateTokens(const std::string& accessToken, const std::string& refreshToken);
  std::string GetStatus() const;
  std::optional<APIError> GetLastError() const;
  bool IsRunning() const;
  int FailCount() const;
  // One heartbeat with the current access token ("NO_TOKEN" / "未登录" without one); changes nothing.
  HeartbeatResult CheckNow();

 private:
  void performCheck();
  Context callContext() const;

  std::shared_ptr<AuthService> authService_;
  const std::chrono::milliseconds checkInterval_;
  const int maxFailures_;
  const int warningThreshold_;

  mutable std::shared_mutex mu_;
  std::string accessToken_;
  std::string refreshToken_;
  int failCount_ = 0;
  StatusCallback onStatusChange_;
  ForceLogoutCallback onForceLogout_;
  TokenCallback onTokenRefreshed_;
  bool running_ = false;
  std::string currentStatus_ = kStatusDisconnected;
  std::optional<APIError> lastError_;
  std::unique_ptr<Ticker> loop_;
  // Loops of earlier starts, stopped but perhaps still finishing a check; joined at destruction.
  std::vector<std::unique_ptr<Ticker>> stoppedLoops_;

  // Cancels the network calls of a check under way when the monitor goes away.
  std::stop_source abandon_;
  TaskGroup callbacks_;
};

}  // namespace tarvio
