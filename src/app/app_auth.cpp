// Bound methods of the backend account: sign-in and registration, the session check, the profile,
// the credit queries (off while the build's cloud feature is off) and the protection of the tokens
// the interface keeps.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ai/ai_service_router.h"
#include "ai/local_ai_service.h"
#include "app/app.h"
#include "app/version_info.h"
#include "backend/auth_service.h"
#include "backend/session_secret.h"
#include "config/config_manager.h"
#include "models/free_json.h"
#include "platform/bind.h"
#include "projects/project_manager.h"
#include "util/errors.h"

namespace tarvio {

namespace {

constexpr const char* kCloudDisabled = "当前版本未启用云端服务及积分功能";

// Each credit binding below calls this before getAuthService, so in a build without the cloud
// feature the call ends with this message and no request is made. The sign-in, profile and session
// bindings do not call it and stay usable in such a build.
void requireCloud() {
  if (!AIServiceRouter::cloudEnabled()) throw Error(kCloudDisabled);
}

// After a sign-in that gave an access token, enter the cloud session; its failure does not fail
// the sign-in.
void enterSessionAfterLogin(App& app, const LoginResponse& reply, const std::string& failureLog,
                            const std::string& successLog) {
  // A reply can succeed without carrying an access token; there is then no session to enter,
  // nothing is logged here, and the caller still hands the reply to the interface.
  if (reply.tokens.AccessToken.empty()) return;
  try {
    app.SwitchToRemoteServiceWithRefresh(reply.tokens.AccessToken, reply.tokens.RefreshToken);
    app.log(successLog);
  } catch (const std::exception& e) {
    // The exception stops here on purpose: the account reply is already valid, and letting this
    // through would make the interface see a failed sign-in.
    app.log(failureLog + e.what());
  }
}

}  // namespace

// With a config manager its value wins even when it is empty, which means "no backend"; the
// built-in address is used only when there is no config manager at all. The value is read anew on
// each call, whereas getAuthService takes it once.
std::string App::backendBaseURL() const {
  return configManager ? configManager->GetConfig().RemoteServiceURL : builtInBackendBaseURL();
}

// An override set on the App replaces the whole configuration, not single fields; otherwise key ID
// and server public key both come from the version info embedded in the build.
APIEncryptionConfig App::backendEncryption() const {
  if (backendEncryptionOverride) return *backendEncryptionOverride;
  const EmbeddedVersionInfo& v = embeddedVersionInfo();
  return apiEncryptionConfig(v.apiKeyID, v.apiServerPublicKey);
}

std::shared_ptr<AuthService> App::getAuthService() {
  // Concurrent first callers wait here until one of them has built the service, and all then share
  // it. The address and encryption settings are fixed at that moment. If building throws,
  // call_once leaves the flag unset and the next call tries again.
  std::call_once(authServiceOnce, [this] {
    const std::string url = backendBaseURL();
    if (url.empty()) {
      log("[Auth] No backend configured: running as the local user");
    } else {
      log("[Auth] Backend base URL: " + url);
    }
    // The service is built even for an empty address, so callers can use the returned pointer
    // without a null check.
    authService = std::make_shared<AuthService>(url, backendEncryption());
  });
  return authService;
}

nlohmann::json App::remoteASRProviders() {
  const std::vector<ProviderInfo> providers = getAuthService()->GetASRProviders();
  return toSortedJson(toJson(providers));
}

void App::logCreditUsage(const std::string& projectID, const CreditLogEntry& entry) {
  // The entry is const, so the project name is filled into a copy. If there is no project manager
  // or the lookup throws, the copy keeps whatever name the caller supplied, and the log line and
  // event still go out.
  CreditLogEntry copy = entry;
  if (projectManager) {
    try {
      copy.ProjectName = projectManager->GetProject(projectID).name;
    } catch (const std::exception&) {
      // An unknown project leaves the name out.
    }
  }
  // Two decimals are for the log line only: a cost of 1.5 is logged as "1.50", while the event
  // below carries the unrounded value. snprintf cuts off anything beyond the buffer and still
  // terminates it.
  char cost[64];
  std::snprintf(cost, sizeof cost, "%.2f", copy.CreditsCost);
  log("[CreditLog] type=" + copy.Type + " cost=" + cost + " project=" + copy.ProjectName + " status=" + copy.Status);
  emit("credit:updated", toSortedJson(toJson(copy)));
}

// The handlers keep a reference to the App, so it must outlive the bindings. Each list of names
// follows the order of its handler's parameters; change the two together.
void registerAuthBindings(App& app) {
  Bindings& b = app.bindings();

  bindMethod(b, "Login", {"email", "password"}, [&app](const std::string& email, const std::string& password) {
    LoginResponse reply;
    try {
      reply = app.getAuthService()->Login(email, password);
    } catch (const std::exception& e) {
      app.log("[Auth] Login failed for " + email + ": " + e.what());
      // A bare throw passes on the original exception with its type intact, so the interface gets
      // the real reason. Only this step can fail the call; entering the cloud session afterwards
      // cannot.
      throw;
    }
    app.log("[Auth] Login successful for " + email);
    enterSessionAfterLogin(
        app, reply, "[Auth] Cloud client initialization failed: ", "[Auth] Cloud client initialized after login");
    return toJson(reply);
  });
  bindMethod(b, "Register", {"email", "password", "name"},
             [&app](const std::string& email, const std::string& password, const std::string& name) {
               // Same path as Login: a registration whose reply already holds an access token
               // enters the cloud session at once, without a separate sign-in.
               LoginResponse reply;
               try {
                 reply = app.getAuthService()->Register(email, password, name);
               } catch (const std::exception& e) {
                 app.log("[Auth] Registration failed for " + email + ": " + e.what());
                 throw;
               }
               app.log("[Auth] Registration successful for " + email);
               enterSessionAfterLogin(app, reply, "[Auth] Cloud client initialization failed: ",
                                      "[Auth] Cloud client initialized after registration");
               return toJson(reply);
             });
  bindMethod(b, "CreateWechatQR", [&app] { return toJson(app.getAuthService()->CreateWechatQR()); });
  bindMethod(b, "LoginWithWechatCode", {"code", "state"}, [&app](const std::string& code, const std::string& state) {
    LoginResponse reply = app.getAuthService()->LoginWithWechatCode(code, state);
    enterSessionAfterLogin(app, reply, "[Auth] Cloud client initialization failed after WeChat login: ",
                           "[Auth] Cloud client initialized after login");
    return toJson(reply);
  });
  bindMethod(b, "RefreshToken", {"refreshToken"}, [&app](const std::string& refreshToken) {
    // Only returns the service's answer; unlike the sign-in bindings it does not go through
    // enterSessionAfterLogin.
    return toJson(app.getAuthService()->RefreshToken(refreshToken));
  });
  bindMethod(b, "GetUserProfile", {"token"},
             [&app](const std::string& token) { return toJson(app.getAuthService()->GetProfile(token)); });
  bindMethod(b, "UpdateUserProfile", {"token", "phone"}, [&app](const std::string& token, const std::string& phone) {
    return toJson(app.getAuthService()->UpdateProfile(token, phone));
  });
  bindMethod(b, "ValidateSession", {"token"}, [&app](const std::string& token) {
    // The outcome comes back as data rather than as a failed call. The error is looked at first,
    // and the response's flag counts only without one. "valid" is present in all three branches,
    // "code" and "message" only when it is false.
    HeartbeatResult r = app.getAuthService()->Heartbeat(token);
    nlohmann::ordered_json out;
    if (r.error) {
      app.log("[Auth] Session validation failed: " + r.error->Code + " - " + r.error->Message);
      out["valid"] = false;
      out["code"] = r.error->Code;
      out["message"] = r.error->Message;
    } else if (r.response.Valid) {
      out["valid"] = true;
    } else {
      app.log("[Auth] Session invalid: user not valid");
      out["valid"] = false;
      // The backend answered without an error here, so code and message are supplied locally to
      // give the interface the same shape as the error branch.
      out["code"] = "SESSION_INVALID";
      out["message"] = "会话已失效，请重新登录";
    }
    return out;
  });
  // Whether a backend address is configured at all; without one the interface lets the user in as
  // the local user and offers nothing that needs the backend.
  bindMethod(b, "IsBackendConfigured", [&app] { return !app.backendBaseURL().empty(); });

  // ---- credits (only while the build's cloud feature is on) ----
  bindMethod(b, "GetCredits", {"token"}, [&app](const std::string& token) {
    requireCloud();
    return toJson(app.getAuthService()->GetCredits(token));
  });
  bindMethod(b, "GetCreditConfig", [&app] {
    requireCloud();
    return toJson(app.getAuthService()->GetCreditConfig());
  });
  bindMethod(b, "EstimateDubbingCredits", {"token", "durationSec", "modelType"},
             [&app](const std::string& token, int64_t durationSec, const std::string& modelType) {
               requireCloud();
               // The task type is fixed, so every estimate is made for "clone_all"; the interface
               // chooses only duration and model.
               return toJson(app.getAuthService()->EstimateTaskCredits(token, durationSec, modelType, "clone_all"));
             });
  bindMethod(b, "GetCreditHistory", {"token", "page", "limit"},
             [&app](const std::string& token, int64_t page, int64_t limit) {
               requireCloud();
               return toJson(app.getAuthService()->GetCreditTransactions(token, page, limit));
             });
  bindMethod(b, "GetTaskHistory", {"token", "page", "limit"},
             [&app](const std::string& token, int64_t page, int64_t limit) {
               requireCloud();
               return toJson(app.getAuthService()->GetTaskList(token, page, limit));
             });
  bindMethod(b, "GetCreditPackages", [&app] {
    requireCloud();
    return toJson(app.getAuthService()->GetCreditPackages());
  });
  bindMethod(b, "CreateCreditOrder", {"token", "packageId"},
             [&app](const std::string& token, const std::string& packageId) {
               requireCloud();
               return toJson(app.getAuthService()->CreateCreditOrder(token, packageId));
             });
  bindMethod(b, "GetCreditOrder", {"token", "orderId"}, [&app](const std::string& token, const std::string& orderId) {
    requireCloud();
    return toJson(app.getAuthService()->GetCreditOrder(token, orderId));
  });
  bindMethod(b, "GetCreditOrders", {"token"}, [&app](const std::string& token) {
    requireCloud();
    return toJson(app.getAuthService()->GetCreditOrders(token));
  });

  // ---- protection of the tokens the interface keeps across restarts ----
  bindMethod(b, "ProtectSessionSecret", {"field", "value"}, [](const std::string& field, const std::string& value) {
    try {
      // The box is built per call from the key path, the same one UnprotectSessionSecret uses, so
      // values sealed before a restart depend on that key remaining there.
      return SessionSecretBox(sessionKeyPath()).protect(field, value);
    } catch (const std::exception& e) {
      // The cause names files, never the value.
      throw wrap("session secret cannot be protected", e);
    }
  });
  bindMethod(b, "UnprotectSessionSecret", {"field", "sealed"}, [](const std::string& field, const std::string& sealed) {
    try {
      return SessionSecretBox(sessionKeyPath()).unprotect(field, sealed);
    } catch (const std::exception&) {
      // Whatever went wrong, including building the box, becomes this one error and the cause is
      // dropped, so the interface has a single case to handle.
      throw Error(ErrSessionSecretUnreadable);
    }
  });
}

}  // namespace tarvio
