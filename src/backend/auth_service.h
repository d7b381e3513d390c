#pragma once
// The client of the backend's account API: registration and login (e-mail and WeChat QR), token
// refresh, the session heartbeat, the profile, credits, task history, credit packages and orders.
// Stateless: every call that needs the user's identity takes the access token. Errors are
// tarvio::Error whose text begins with a bracketed code ("[NETWORK_ERROR] ...").
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_encryption.h"
#include "models/ai_records.h"
#include "util/context.h"

namespace tarvio {

struct User {
  std::string ID;         // id
  std::string Email;      // email, left out when empty
  std::string Name;       // name
  std::string Role;       // role
  std::string Phone;      // phone, left out when empty
  std::string Avatar;     // avatar, left out when empty
  std::string CreatedAt;  // createdAt, left out when empty
};

struct AuthTokens {
  std::string AccessToken;     // accessToken
  std::string RefreshToken;    // refreshToken
  std::int64_t ExpiresIn = 0;  // expiresIn: seconds the access token stays valid
};

struct LoginResponse {
  User user;          // user
  AuthTokens tokens;  // tokens
};

struct WechatQRSession {
  std::string State;      // state
  std::string QrURL;      // qrUrl
  std::string ExpiresAt;  // expiresAt
};

struct UserCredits {
  double Balance = 0;        // balance
  double TotalCharged = 0;   // totalCharged
  double TotalConsumed = 0;  // totalConsumed
};

struct CreditConfig {
  double CreditsPerMinute = 0;                        // creditsPerMinute
  std::map<std::string, double> ModelMultipliers;     // modelMultipliers
  std::map<std::string, double> TaskTypeMultipliers;  // taskTypeMultipliers
};

struct CreditEstimate {
  std::int64_t DurationSec = 0;  // durationSec
  std::string ModelType;         // modelType
  std::string TaskType;          // taskType
  double CreditsPerMinute = 0;   // creditsPerMinute
  double Multiplier = 0;         // multiplier
  double ModelMultiplier = 0;    // modelMultiplier
  double TaskMultiplier = 0;     // taskMultiplier
  double EstimatedCost = 0;      // estimatedCost
};

// One page of a paged list.
template <class T>
struct PagedList {
  std::vector<T> Items;    // items
  std::int64_t Total = 0;  // total
  std::int64_t Page = 0;   // page
  std::int64_t Limit = 0;  // limit
};

struct CreditTransaction {
  std::string ID;           // id
  std::string Type;         // type
  double Amount = 0;        // amount
  double Balance = 0;       // balance
  std::string Description;  // description
  std::string TaskID;       // taskId, left out when empty
  std::string TaskType;     // taskType, left out when empty
  std::string CreatedAt;    // createdAt
};

using CreditTransactionsResponse = PagedList<CreditTransaction>;

struct TaskRecord {
  std::string ID;             // id
  std::string Type;           // type
  std::string Status;         // status
  double CreditsCost = 0;     // creditsCost
  nlohmann::json InputData;   // inputData, left out when empty
  nlohmann::json OutputData;  // outputData, left out when empty
  std::string CreatedAt;      // createdAt
  std::string CompletedAt;    // completedAt, left out when empty
  std::string ProjectID;      // projectId, left out when empty
  std::string ErrorMessage;   // errorMessage, left out when empty
};

using TaskListResponse = PagedList<TaskRecord>;

struct CreditPackage {
  std::string ID;                 // id
  std::string Name;               // name
  std::int64_t Credits = 0;       // credits
  std::int64_t BonusCredits = 0;  // bonusCredits
  std::int64_t TotalCredits = 0;  // totalCredits
  double Price = 0;               // price
  std::string Description;        // description
};

struct PaymentOrder {
  std::string OrderID;            // orderId
  double Amount = 0;              // amount
  std::string Status;             // status
  std::string PaymentMethod;      // paymentMethod
  std::string PaymentURL;         // paymentUrl
  std::string ExpiresAt;          // expiresAt
  std::int64_t Credits = 0;       // credits
  std::int64_t BonusCredits = 0;  // bonusCredits
};

struct PaymentOrderStatus {
  std::string ID;                 // id
  std::string PlanName;           // planName, left out when empty
  std::int64_t Credits = 0;       // credits, left out when zero
  std::int64_t BonusCredits = 0;  // bonusCredits, left out when zero
  double Amount = 0;              // amount
  std::string Status;             // status
  std::string PaymentMethod;      // paymentMethod
  std::string OutTradeNo;         // outTradeNo, left out when empty
  std::string PaymentID;          // paymentId, left out when empty
  std::string PaidAt;             // paidAt, left out when empty
  std::string ExpiresAt;          // expiresAt, left out when empty
  std::string CreatedAt;          // createdAt
};

// The structured error of the heartbeat.
struct APIError {
  std::int64_t StatusCode = 0;  // statusCode
  std::string Code;             // code
  std::string Message;          // message
  std::string ErrorText;        // error
};

struct HeartbeatResponse {
  bool Valid = false;      // valid
  User user;               // user
  std::string ServerTime;  // serverTime
};

// A heartbeat gives a reply or a structured error, never both.
struct HeartbeatResult {
  HeartbeatResponse response;
  std::optional<APIError> error;
  bool ok() const { return !error; }
};

// One logged cloud charge (the credit:updated event).
struct CreditLogEntry {
  std::string Type;               // type
  std::string ServiceMode;        // serviceMode
  std::string Model;              // model, left out when empty
  double DurationSec = 0;         // durationSec, left out when zero
  std::int64_t SegmentCount = 0;  // segmentCount, left out when zero
  std::string SegmentID;          // segmentId, left out when empty
  double CreditsCost = 0;         // creditsCost
  double BalanceBefore = 0;       // balanceBefore, left out when zero
  double BalanceAfter = 0;        // balanceAfter, left out when zero
  std::string OutputPath;         // outputPath, left out when empty
  std::string Status;             // status
  std::string ErrorMessage;       // errorMessage, left out when empty
  std::string ProjectName;        // projectName, left out when empty
};

nlohmann::ordered_json toJson(const User& v);
nlohmann::ordered_json toJson(const AuthTokens& v);
nlohmann::ordered_json toJson(const LoginResponse& v);
nlohmann::ordered_json toJson(const WechatQRSession& v);
nlohmann::ordered_json toJson(const UserCredits& v);
nlohmann::ordered_json toJson(const CreditConfig& v);
nlohmann::ordered_json toJson(const CreditEstimate& v);
nlohmann::ordered_json toJson(const CreditTransaction& v);
nlohmann::ordered_json toJson(const CreditTransactionsResponse& v);
nlohmann::ordered_json toJson(const TaskRecord& v);
nlohmann::ordered_json toJson(const TaskListResponse& v);
nlohmann::ordered_json toJson(const CreditPackage& v);
nlohmann::ordered_json toJson(const std::vector<CreditPackage>& v);
nlohmann::ordered_json toJson(const PaymentOrder& v);
nlohmann::ordered_json toJson(const PaymentOrderStatus& v);
nlohmann::ordered_json toJson(const std::vector<PaymentOrderStatus>& v);
nlohmann::ordered_json toJson(const APIError& v);
nlohmann::ordered_json toJson(const HeartbeatResponse& v);
nlohmann::ordered_json toJson(const CreditLogEntry& v);

// A backend number that may arrive as a JSON number or as a numeric text: a number as it is, a
// text parsed as a decimal float (0 when it does not parse), anything else 0.
double lenientNumber(const nlohmann::ordered_json* value);

// The error text of an error reply: "[code] message" from the body's error object, else the body's
// top-level message, else a fixed text for the status.
std::string parseAPIError(const std::string& body, int status);

// Texts of a backend that is not configured: every operation fails with it, without a request.
inline constexpr const char* kBackendNotConfiguredCode = "BACKEND_NOT_CONFIGURED";
inline constexpr const char* kBackendNotConfiguredMessage = "未配置后端服务地址，当前以本地用户身份使用";

class AuthService {
 public:
  // baseURL ends in /api/v1; empty means no backend is configured. timeout: the client's overall
  // limit (30 s for the account service). inner: the transport under the sealing layer (tests).
  AuthService(std::string baseURL, const APIEncryptionConfig& encryption,
              std::chrono::milliseconds timeout = std::chrono::seconds(30), std::shared_ptr<Transport> inner = nullptr);

  const std::string BaseURL;
  bool configured() const { return !BaseURL.empty(); }

  LoginResponse Register(const std::string& email, const std::string& password, const std::string& name);
  LoginResponse Login(const std::string& email, const std::string& password);
  AuthTokens RefreshToken(const std::string& refreshToken, const Context& ctx = Context());
  WechatQRSession CreateWechatQR();
  LoginResponse LoginWithWechatCode(const std::string& code, const std::string& state);
  User GetProfile(const std::string& token);
  User UpdateProfile(const std::string& token, const std::string& phone);
  HeartbeatResult Heartbeat(const std::string& token, const Context& ctx = Context());
  UserCredits GetCredits(const std::string& token);
  CreditConfig GetCreditConfig();
  CreditEstimate EstimateTaskCredits(const std::string& token, std::int64_t durationSec, const std::string& modelType,
                                     const std::string& taskType);
  CreditEstimate EstimateDubbingCredits(const std::string& token, std::int64_t durationSec,
                                        const std::string& modelType);
  std::vector<ProviderInfo> GetASRProviders();
  CreditTransactionsResponse GetCreditTransactions(const std::string& token, std::int64_t page, std::int64_t limit);
  TaskListResponse GetTaskList(const std::string& token, std::int64_t page, std::int64_t limit);
  std::vector<CreditPackage> GetCreditPackages();
  PaymentOrder CreateCreditOrder(const std::string& token, const std::string& packageId);
  PaymentOrderStatus GetCreditOrder(const std::string& token, const std::string& orderId);
  std::vector<PaymentOrderStatus> GetCreditOrders(const std::string& token);

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  // Sends one request and reads the whole reply; throws the network text (or the one given).
  Reply send(const std::string& method, const std::string& path, const std::string& token,
             const std::optional<nlohmann::ordered_json>& body, const Context& ctx, const char* networkText = nullptr);
  // A page of a paged list (page at least 1, limit 50 when not positive); throws the reply's error
  // unless the status is 200.
  Reply getPage(const std::string& path, const std::string& token, std::int64_t page, std::int64_t limit);
  // The four order and package operations: body only when given, token only when set, any 2xx.
  nlohmann::ordered_json paymentJSON(const std::string& method, const std::string& path, const std::string& token,
                                     const std::optional<nlohmann::ordered_json>& body);
  void requireConfigured() const;

  bool validBase_ = false;
  HttpClient client_;
};

}  // namespace tarvio
