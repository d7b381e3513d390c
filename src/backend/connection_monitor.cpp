/*
 * Watches a login session by sending heartbeats on a timer and reports through callbacks when the
 * connection turns unstable, recovers or requires a logout. A check copies the tokens, calls the
 * auth service without holding the lock, tries one refresh if the token is rejected, and then
 * records the outcome under the lock. Tokens, status, failure count and callbacks are shared with
 * the caller's threads and guarded by mu_. Callbacks are spawned through callbacks_ and not called
 * directly, since mu_ is held at that point. Callbacks should be set before Start, or early events
 * reach nobody.
 */
#include "backend/connection_monitor.h"

#include <cstdio>
#include <mutex>

#include "util/secret_scrub.h"
#include "util/time_util.h"

namespace tarvio {

namespace {

// The process's standard logger (standard error with date and time), not the application log.
void stdLog(const std::string& message) {
  // Messages may carry error text from elsewhere, so they are scrubbed here, where every line of
  // the monitor passes.
  std::string line =
      timeutil::formatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") + " " + scrubSecrets(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string formatInterval(std::chrono::milliseconds d) {
  // Go's Duration text for the whole seconds and minutes the monitor is built with.
  auto ms = d.count();
  // 1500 stays 1500ms, 30000 gives 30s and 90000 gives 1m30s. Hours are not split off: 3600000
  // gives 60m0s.
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  auto s = ms / 1000;
  if (s >= 60) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

}  // namespace

// Narrows error codes to the fixed set that the callbacks receive; any other code, an empty one
// included, becomes UNKNOWN.
std::string disconnectReason(const std::string& code) {
  if (code == "NETWORK_ERROR" || code == "TOKEN_EXPIRED" || code == "TOKEN_INVALID" || code == "ACCOUNT_DISABLED") {
    return code;
  }
  return "UNKNOWN";
}

// Zero selects the defaults, 5 and 3; other values are taken as given.
ConnectionMonitor::ConnectionMonitor(std::shared_ptr<AuthService> authService, std::chrono::milliseconds checkInterval,
                                     int maxFailures, int warningThreshold)
    : authService_(std::move(authService)),
      checkInterval_(checkInterval),
      maxFailures_(maxFailures == 0 ? 5 : maxFailures),
      warningThreshold_(warningThreshold == 0 ? 3 : warningThreshold) {}

ConnectionMonitor::~ConnectionMonitor() {
  // Comes first so that a heartbeat or refresh under way, whose context carries this token, can
  // end early, and performCheck() drops its outcome.
  abandon_.request_stop();
  Stop();
  std::unique_ptr<Ticker> loop;
  std::vector<std::unique_ptr<Ticker>> stopped;
  {
    // The loops are moved out under the lock but stopped after its release, because a check still
    // running needs mu_ to finish.
    std::unique_lock lock(mu_);
    loop = std::move(loop_);
    stopped = std::move(stoppedLoops_);
  }
  if (loop) loop->stop();
  for (auto& t : stopped) t->stop();
  // Comes after the loops, since a check that is still finishing may spawn another callback.
  callbacks_.stopAndJoin();
}

Context ConnectionMonitor::callContext() const { return Context().withStopToken(abandon_.get_token()); }

void ConnectionMonitor::SetCallbacks(StatusCallback onStatusChange, ForceLogoutCallback onForceLogout,
                                     TokenCallback onTokenRefreshed) {
  std::unique_lock lock(mu_);
  onStatusChange_ = std::move(onStatusChange);
  onForceLogout_ = std::move(onForceLogout);
  onTokenRefreshed_ = std::move(onTokenRefreshed);
}

void ConnectionMonitor::Start(const std::string& accessToken, const std::string& refreshToken) {
  {
    std::unique_lock lock(mu_);
    // A second Start while running is ignored along with its tokens; UpdateTokens replaces them in
    // a running monitor.
    if (running_) return;
    accessToken_ = accessToken;
    refreshToken_ = refreshToken;
    running_ = true;
    failCount_ = 0;
    currentStatus_ = kStatusConnected;
    // The old loop may still be inside a check that wants mu_, so it is set aside for the
    // destructor and not destroyed here under the lock.
    if (loop_) stoppedLoops_.push_back(std::move(loop_));
    // The loop's thread waits for this lock before its first check.
    loop_ = std::make_unique<Ticker>(
        checkInterval_, [this] { performCheck(); }, true);
  }
  stdLog("[ConnectionMonitor] Starting with check interval: " + formatInterval(checkInterval_));
}

void ConnectionMonitor::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    // Only asks the loop to end; the object stays in loop_ until the next Start or the destructor.
    if (loop_) loop_->requestStop();
  }
  stdLog("[ConnectionMonitor] Stopped");
}

void ConnectionMonitor::UpdateToken(const std::string& accessToken) {
  {
    std::unique_lock lock(mu_);
    // A check already under way goes on with the token it copied; the next one picks this up.
    accessToken_ = accessToken;
  }
  stdLog("[ConnectionMonitor] Access token updated");
}

void ConnectionMonitor::UpdateTokens(const std::string& accessToken, const std::string& refreshToken) {
  {
    std::unique_lock lock(mu_);
    accessToken_ = accessToken;
    refreshToken_ = refreshToken;
  }
  stdLog("[ConnectionMonitor] Both tokens updated");
}

std::string ConnectionMonitor::GetStatus() const {
  std::shared_lock lock(mu_);
  return currentStatus_;
}

std::optional<APIError> ConnectionMonitor::GetLastError() const {
  std::shared_lock lock(mu_);
  return lastError_;
}

bool ConnectionMonitor::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

int ConnectionMonitor::FailCount() const {
  std::shared_lock lock(mu_);
  return failCount_;
}

// Reports to the caller alone: failure count, status and callbacks are left as they are. It also
// works while the monitor is stopped, as Stop keeps the tokens.
HeartbeatResult ConnectionMonitor::CheckNow() {
  std::string token;
  {
    std::shared_lock lock(mu_);
    token = accessToken_;
  }
  if (token.empty()) {
    HeartbeatResult r;
    r.error = APIError{0, "NO_TOKEN", "未登录", ""};
    return r;
  }
  return authService_->Heartbeat(token, callContext());
}

void ConnectionMonitor::performCheck() {
  std::string access, refresh;
  {
    // The lock covers only the copying, so a slow network call does not block the getters or Stop.
    std::shared_lock lock(mu_);
    if (!running_ || accessToken_.empty()) return;
    access = accessToken_;
    refresh = refreshToken_;
  }

  HeartbeatResult result = authService_->Heartbeat(access, callContext());
  // Without a refresh token the rejection goes straight to the forced logout below.
  if (result.error && (result.error->Code == "TOKEN_EXPIRED" || result.error->Code == "TOKEN_INVALID") &&
      !refresh.empty()) {
    stdLog("[ConnectionMonitor] Token error (" + result.error->Code + "), attempting refresh...");
    try {
      AuthTokens tokens = authService_->RefreshToken(refresh, callContext());
      stdLog("[ConnectionMonitor] Token refreshed successfully, retrying heartbeat");
      if (abandon_.stop_requested()) return;
      {
        std::unique_lock lock(mu_);
        accessToken_ = tokens.AccessToken;
        refreshToken_ = tokens.RefreshToken;
        if (onTokenRefreshed_) {
          callbacks_.spawn(
              [cb = onTokenRefreshed_, tokens](std::stop_token) { cb(tokens.AccessToken, tokens.RefreshToken); });
        }
      }
      // Replaces the rejected result, so a successful retry counts as a healthy check. If the
      // refresh throws, the token error stays in result and leads to the logout.
      result = authService_->Heartbeat(tokens.AccessToken, callContext());
    } catch (const std::exception& e) {
      stdLog(std::string("[ConnectionMonitor] Token refresh failed: ") + e.what());
    }
  }

  // A monitor being destroyed cut this check short: its outcome is not the session's.
  if (abandon_.stop_requested()) return;

  std::unique_lock lock(mu_);
  if (result.error) {
    const APIError& err = *result.error;
    lastError_ = err;
    ++failCount_;
    stdLog("[ConnectionMonitor] Heartbeat failed (" + std::to_string(failCount_) + "/" + std::to_string(maxFailures_) +
           "): " + err.Code + " - " + err.Message);
    const std::string reason = disconnectReason(err.Code);
    if (err.Code == "ACCOUNT_DISABLED") {
      stdLog("[ConnectionMonitor] Immediate logout required: " + err.Code);
      // The status changes but running_ stays true, so checks go on until Stop is called.
      currentStatus_ = kStatusDisconnected;
      if (onForceLogout_) {
        callbacks_.spawn(
            [cb = onForceLogout_, reason, message = err.Message](std::stop_token) { cb(reason, message); });
      }
      return;
    }
    if (err.Code == "TOKEN_EXPIRED" || err.Code == "TOKEN_INVALID") {
      stdLog("[ConnectionMonitor] Token invalid after refresh attempt, forcing logout");
      currentStatus_ = kStatusDisconnected;
      if (onForceLogout_) {
        callbacks_.spawn([cb = onForceLogout_, reason](std::stop_token) { cb(reason, "登录已失效，请重新登录"); });
      }
      return;
    }
    // With a threshold of 3, failures one and two change no status, the third sends the warning,
    // and the fourth stays silent because the status is already warning.
    if (failCount_ >= warningThreshold_ && currentStatus_ != kStatusWarning) {
      currentStatus_ = kStatusWarning;
      if (onStatusChange_) {
        callbacks_.spawn(
            [cb = onStatusChange_, reason](std::stop_token) { cb(kStatusWarning, reason, "网络连接不稳定"); });
      }
    }
    return;
  }
  // A single failure below the threshold is enough for the next success to report recovery, even
  // though no warning was sent. A success with nothing to recover from changes nothing and is not
  // logged.
  if (failCount_ > 0 || currentStatus_ != kStatusConnected) {
    stdLog("[ConnectionMonitor] Connection restored");
    failCount_ = 0;
    lastError_.reset();
    currentStatus_ = kStatusConnected;
    if (onStatusChange_) {
      callbacks_.spawn([cb = onStatusChange_](std::stop_token) { cb(kStatusConnected, "", "连接已恢复"); });
    }
  }
}

}  // namespace tarvio
