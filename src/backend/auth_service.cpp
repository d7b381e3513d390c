#include "backend/auth_service.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "models/free_json.h"
#include "models/record_fields.h"
#include "platform/url.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

namespace {

constexpr const char* kNetworkText = "[NETWORK_ERROR] 无法连接到服务器，请检查网络连接";
constexpr const char* kNetworkShortText = "[NETWORK_ERROR] 无法连接到服务器";
constexpr const char* kParseText = "[PARSE_ERROR] 响应数据解析失败";
constexpr const char* kBuildText = "[INTERNAL_ERROR] 请求创建失败";

// ---- reading replies as Go's encoding/json reads them into typed records ----

constexpr const char* kParseDetailText = "[PARSE_ERROR] 响应解析失败: ";

OJ parseBody(const std::string& body) {
  try {
    return jsonio::parse(body);
  } catch (const std::exception& e) {
    throw JsonDecodeError(e.what());
  }
}

// The reader of a record. A record that is JSON null decodes as empty; any other non-object does
// not decode.
FieldReader recordReader(const OJ& v, const std::string& name) {
  if (!v.is_null() && !v.is_object()) throwUnmarshalFieldError(v, name, "struct");
  return FieldReader(v, name);
}

double lenient(const FieldReader& f, const char* key) { return lenientNumber(f.member(key)); }

nlohmann::json freeObject(const FieldReader& f, const char* key) {
  const OJ* v = f.value(key);
  if (!v) return nullptr;
  if (!v->is_object()) f.fail(*v, key, "map[string]interface {}");
  return toSortedJson(*v);
}

std::map<std::string, double> lenientMap(const FieldReader& f, const char* key) {
  std::map<std::string, double> out;
  const OJ* v = f.value(key);
  if (!v) return out;
  if (!v->is_object()) f.fail(*v, key, "map[string]float64");
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = lenientNumber(&it.value());
  return out;
}

template <class T, class F>
std::vector<T> decodeList(const OJ& v, const std::string& rec, F decodeOne) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throwUnmarshalFieldError(v, rec, "slice");
  for (const auto& e : v) out.push_back(decodeOne(e));
  return out;
}

User decodeUser(const OJ& v, const std::string& rec) {
  const FieldReader f = recordReader(v, rec);
  User u;
  f.text("id", u.ID);
  f.text("email", u.Email);
  f.text("name", u.Name);
  f.text("role", u.Role);
  f.text("phone", u.Phone);
  f.text("avatar", u.Avatar);
  f.text("createdAt", u.CreatedAt);
  return u;
}

User decodeUserMember(const FieldReader& f, const char* key) {
  const OJ* v = f.value(key);
  return v ? decodeUser(*v, f.field(key)) : User{};
}

AuthTokens decodeTokens(const OJ& v, const std::string& rec) {
  const FieldReader f = recordReader(v, rec);
  AuthTokens t;
  f.text("accessToken", t.AccessToken);
  f.text("refreshToken", t.RefreshToken);
  f.int64("expiresIn", t.ExpiresIn);
  return t;
}

// The envelope of a success reply: its `data` (null when absent), with `success` checked for type.
struct Envelope {
  OJ data;
  bool hasData = false;
};

Envelope decodeEnvelope(const std::string& body) {
  const OJ doc = parseBody(body);
  const FieldReader f = recordReader(doc, "envelope");
  bool success = false;
  f.boolean("success", success);
  Envelope e;
  if (const OJ* d = f.member("data")) {
    e.data = *d;
    e.hasData = true;
  }
  return e;
}

// The body of an error reply: {"success", "message", "error": {statusCode, code, message, error}}.
struct ErrorReply {
  std::optional<APIError> error;
  std::string message;
};

ErrorReply decodeErrorReply(const std::string& body) {
  const OJ doc = parseBody(body);
  const FieldReader f = recordReader(doc, "errorResponse");
  ErrorReply out;
  if (const OJ* err = f.value("error")) {
    const FieldReader e = recordReader(*err, "errorResponse.error");
    APIError a;
    e.int64("statusCode", a.StatusCode);
    e.text("code", a.Code);
    e.text("message", a.Message);
    e.text("error", a.ErrorText);
    out.error = std::move(a);
  }
  f.text("message", out.message);
  bool success = false;
  f.boolean("success", success);
  return out;
}

ProviderInfo decodeProvider(const OJ& v) {
  const FieldReader f = recordReader(v, "ProviderInfo");
  ProviderInfo p;
  f.text("id", p.ID);
  f.text("name_zh", p.NameZh);
  f.text("name_en", p.NameEn);
  f.text("description_zh", p.DescriptionZh);
  f.text("description_en", p.DescriptionEn);
  return p;
}

WechatQRSession decodeQRSession(const OJ& v) {
  const FieldReader f = recordReader(v, "data");
  WechatQRSession s;
  f.text("state", s.State);
  f.text("qrUrl", s.QrURL);
  f.text("expiresAt", s.ExpiresAt);
  return s;
}

UserCredits decodeCredits(const OJ& v) {
  const FieldReader f = recordReader(v, "data");
  UserCredits c;
  c.Balance = lenient(f, "balance");
  c.TotalCharged = lenient(f, "totalCharged");
  c.TotalConsumed = lenient(f, "totalConsumed");
  return c;
}

CreditConfig decodeCreditConfig(const OJ& v) {
  const FieldReader f = recordReader(v, "data");
  CreditConfig c;
  c.CreditsPerMinute = lenient(f, "creditsPerMinute");
  c.ModelMultipliers = lenientMap(f, "modelMultipliers");
  c.TaskTypeMultipliers = lenientMap(f, "taskTypeMultipliers");
  return c;
}

CreditEstimate decodeEstimate(const OJ& v) {
  const FieldReader f = recordReader(v, "data");
  CreditEstimate e;
  f.int64("durationSec", e.DurationSec);
  f.text("modelType", e.ModelType);
  f.text("taskType", e.TaskType);
  e.CreditsPerMinute = lenient(f, "creditsPerMinute");
  e.Multiplier = lenient(f, "multiplier");
  e.ModelMultiplier = lenient(f, "modelMultiplier");
  e.TaskMultiplier = lenient(f, "taskMultiplier");
  e.EstimatedCost = lenient(f, "estimatedCost");
  if (e.Multiplier == 0 && e.ModelMultiplier > 0 && e.TaskMultiplier > 0) {
    e.Multiplier = e.ModelMultiplier * e.TaskMultiplier;
  }
  return e;
}

CreditTransaction decodeTransaction(const OJ& v) {
  const FieldReader f = recordReader(v, "CreditTransaction");
  CreditTransaction t;
  f.text("id", t.ID);
  f.text("type", t.Type);
  t.Amount = lenient(f, "amount");
  t.Balance = lenient(f, "balance");
  f.text("description", t.Description);
  f.text("taskId", t.TaskID);
  f.text("taskType", t.TaskType);
  f.text("createdAt", t.CreatedAt);
  return t;
}

TaskRecord decodeTask(const OJ& v) {
  const FieldReader f = recordReader(v, "TaskRecord");
  TaskRecord t;
  f.text("id", t.ID);
  f.text("type", t.Type);
  f.text("status", t.Status);
  t.CreditsCost = lenient(f, "creditsCost");
  t.InputData = freeObject(f, "inputData");
  t.OutputData = freeObject(f, "outputData");
  f.text("createdAt", t.CreatedAt);
  f.text("completedAt", t.CompletedAt);
  f.text("projectId", t.ProjectID);
  f.text("errorMessage", t.ErrorMessage);
  return t;
}

// The counts of a paged list, beside its items.
template <class T>
void decodePageCounts(const FieldReader& f, PagedList<T>& out) {
  f.int64("total", out.Total);
  f.int64("page", out.Page);
  f.int64("limit", out.Limit);
}

CreditPackage decodePackage(const OJ& v) {
  const FieldReader f = recordReader(v, "CreditPackage");
  CreditPackage p;
  f.text("id", p.ID);
  f.text("name", p.Name);
  f.int64("credits", p.Credits);
  f.int64("bonusCredits", p.BonusCredits);
  f.int64("totalCredits", p.TotalCredits);
  p.Price = lenient(f, "price");
  f.text("description", p.Description);
  return p;
}

PaymentOrder decodeOrder(const OJ& v) {
  const FieldReader f = recordReader(v, "PaymentOrder");
  PaymentOrder o;
  f.text("orderId", o.OrderID);
  o.Amount = lenient(f, "amount");
  f.text("status", o.Status);
  f.text("paymentMethod", o.PaymentMethod);
  f.text("paymentUrl", o.PaymentURL);
  f.text("expiresAt", o.ExpiresAt);
  f.int64("credits", o.Credits);
  f.int64("bonusCredits", o.BonusCredits);
  return o;
}

PaymentOrderStatus decodeOrderStatus(const OJ& v) {
  const FieldReader f = recordReader(v, "PaymentOrderStatus");
  PaymentOrderStatus o;
  f.text("id", o.ID);
  f.text("planName", o.PlanName);
  f.int64("credits", o.Credits);
  f.int64("bonusCredits", o.BonusCredits);
  o.Amount = lenient(f, "amount");
  f.text("status", o.Status);
  f.text("paymentMethod", o.PaymentMethod);
  f.text("outTradeNo", o.OutTradeNo);
  f.text("paymentId", o.PaymentID);
  f.text("paidAt", o.PaidAt);
  f.text("expiresAt", o.ExpiresAt);
  f.text("createdAt", o.CreatedAt);
  return o;
}

// Runs a decoder over a success reply; any decoding failure becomes the given parse text.
template <class F>
auto decodeOr(const char* parseText, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const JsonDecodeError&) {
    throw Error(parseText);
  }
}

// The reply of registration and e-mail login: the user under data.user, the tokens in data itself.
LoginResponse decodeLoginReply(const std::string& body) {
  return decodeOr(kParseText, [&] {
    const Envelope e = decodeEnvelope(body);
    const FieldReader f = recordReader(e.data, "data");
    LoginResponse out;
    out.user = decodeUserMember(f, "user");
    out.tokens = decodeTokens(e.data, "data");
    return out;
  });
}

User decodeUserReply(const std::string& body) {
  return decodeOr(kParseText, [&] { return decodeUser(decodeEnvelope(body).data, "data"); });
}

}  // namespace

double lenientNumber(const OJ* value) {
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0;
  const std::string s = value->get<std::string>();
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return 0;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return 0;
  return d;
}

std::string parseAPIError(const std::string& body, int status) {
  try {
    const ErrorReply reply = decodeErrorReply(body);
    if (reply.error && !reply.error->Message.empty()) return "[" + reply.error->Code + "] " + reply.error->Message;
    if (!reply.message.empty()) return reply.message;
  } catch (const std::exception&) {
    // An unreadable body is read by its status alone.
  }
  switch (status) {
    case 401:
      return "[INVALID_CREDENTIALS] 邮箱或密码错误";
    case 403:
      return "[FORBIDDEN] 没有权限执行此操作";
    case 404:
      return "[NOT_FOUND] 请求的资源不存在";
    case 409:
      return "[CONFLICT] 资源冲突";
    case 500:
      return "[INTERNAL_ERROR] 服务器内部错误，请稍后重试";
    default:
      return "[UNKNOWN_ERROR] 请求失败，状态码：" + std::to_string(status);
  }
}

AuthService::AuthService(std::string baseURL, const APIEncryptionConfig& encryption, std::chrono::milliseconds timeout,
                         std::shared_ptr<Transport> inner)
    : BaseURL(std::move(baseURL)),
      validBase_(parseURL(BaseURL).has_value()),
      client_(NewBackendHTTPClient(BaseURL, timeout, encryption, std::move(inner))) {}

void AuthService::requireConfigured() const {
  if (!configured()) throw Error(std::string("[") + kBackendNotConfiguredCode + "] " + kBackendNotConfiguredMessage);
}

AuthService::Reply AuthService::send(const std::string& method, const std::string& path, const std::string& token,
                                     const std::optional<OJ>& body, const Context& ctx, const char* networkText) {
  requireConfigured();
  // An address that does not parse is refused here: the sealing layer would not recognise it, and
  // nothing may reach the backend's API unsealed.
  if (!validBase_) throw Error(kBuildText);
  HttpRequest req;
  req.method = method;
  req.url = BaseURL + path;
  req.ctx = ctx;
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  if (body) {
    try {
      req.body = jsonio::encode(*body);
    } catch (const std::exception&) {
      throw Error("[INTERNAL_ERROR] 请求数据编码失败");
    }
    req.headers.set("Content-Type", "application/json");
  }
  try {
    HttpResponse resp = client_.send(std::move(req));
    Reply r;
    r.status = resp.status;
    r.body = resp.body.readAll();
    return r;
  } catch (const std::exception&) {
    throw Error(networkText ? networkText : kNetworkText);
  }
}

LoginResponse AuthService::Register(const std::string& email, const std::string& password, const std::string& name) {
  OJ body;
  body["email"] = email;
  body["password"] = password;
  body["name"] = name;
  Reply r = send("POST", "/auth/register", "", body, Context());
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  return decodeLoginReply(r.body);
}

LoginResponse AuthService::Login(const std::string& email, const std::string& password) {
  OJ body;
  body["email"] = email;
  body["password"] = password;
  Reply r = send("POST", "/auth/login", "", body, Context());
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  return decodeLoginReply(r.body);
}

AuthTokens AuthService::RefreshToken(const std::string& refreshToken, const Context& ctx) {
  OJ body;
  body["refreshToken"] = refreshToken;
  Reply r = send("POST", "/auth/refresh", "", body, ctx);
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] { return decodeTokens(decodeEnvelope(r.body).data, "data"); });
}

WechatQRSession AuthService::CreateWechatQR() {
  requireConfigured();
  std::printf("[AuthService] POST %s/auth/wechat/qr\n", BaseURL.c_str());
  std::fflush(stdout);
  Reply r = send("POST", "/auth/wechat/qr", "", OJ::object(), Context());
  std::printf("[AuthService] WeChat QR response status=%d\n", r.status);
  std::fflush(stdout);
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  return decodeOr("[PARSE_ERROR] 二维码响应解析失败", [&] { return decodeQRSession(decodeEnvelope(r.body).data); });
}

LoginResponse AuthService::LoginWithWechatCode(const std::string& code, const std::string& state) {
  OJ body;
  body["code"] = code;
  body["state"] = state;
  Reply r = send("POST", "/auth/wechat/login", "", body, Context());
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  return decodeOr("[PARSE_ERROR] 登录响应解析失败", [&] {
    const OJ data = decodeEnvelope(r.body).data;
    const FieldReader f = recordReader(data, "data");
    LoginResponse out;
    out.user = decodeUserMember(f, "user");
    if (const OJ* t = f.value("tokens")) out.tokens = decodeTokens(*t, f.field("tokens"));
    return out;
  });
}

User AuthService::GetProfile(const std::string& token) {
  Reply r = send("GET", "/auth/me", token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeUserReply(r.body);
}

User AuthService::UpdateProfile(const std::string& token, const std::string& phone) {
  OJ body;
  body["phone"] = phone;
  Reply r = send("PUT", "/users/profile", token, body, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeUserReply(r.body);
}

HeartbeatResult AuthService::Heartbeat(const std::string& token, const Context& ctx) {
  HeartbeatResult out;
  if (!configured()) {
    out.error = APIError{0, kBackendNotConfiguredCode, kBackendNotConfiguredMessage, ""};
    return out;
  }
  if (!validBase_) {
    out.error = APIError{0, "NETWORK_ERROR", "请求创建失败", ""};
    return out;
  }
  Reply r;
  try {
    r = send("GET", "/auth/heartbeat", token, std::nullopt, ctx);
  } catch (const std::exception&) {
    out.error = APIError{0, "NETWORK_ERROR", "无法连接到服务器，请检查网络", ""};
    return out;
  }
  if (r.status == 200) {
    try {
      const OJ data = decodeEnvelope(r.body).data;
      const FieldReader f = recordReader(data, "data");
      f.boolean("valid", out.response.Valid);
      out.response.user = decodeUserMember(f, "user");
      f.text("serverTime", out.response.ServerTime);
    } catch (const JsonDecodeError&) {
      out.response = HeartbeatResponse{};
      out.error = APIError{0, "PARSE_ERROR", "响应解析失败", ""};
    }
    return out;
  }
  try {
    const ErrorReply reply = decodeErrorReply(r.body);
    if (reply.error && !reply.error->Message.empty()) {
      out.error = reply.error;
      return out;
    }
  } catch (const JsonDecodeError&) {
    // Read by the status below.
  }
  out.error = APIError{r.status, "UNKNOWN_ERROR", "请求失败，状态码：" + std::to_string(r.status), ""};
  return out;
}

UserCredits AuthService::GetCredits(const std::string& token) {
  Reply r = send("GET", "/credits/balance", token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  std::printf("[AuthService] GetCredits response: %s\n", r.body.c_str());
  std::fflush(stdout);
  try {
    return decodeCredits(decodeEnvelope(r.body).data);
  } catch (const JsonDecodeError& e) {
    std::printf("[AuthService] GetCredits parse error: %s\n", e.what());
    std::fflush(stdout);
    throw Error(kParseText);
  }
}

CreditConfig AuthService::GetCreditConfig() {
  Reply r = send("GET", "/credits/config", "", std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] { return decodeCreditConfig(decodeEnvelope(r.body).data); });
}

CreditEstimate AuthService::EstimateTaskCredits(const std::string& token, std::int64_t durationSec,
                                                const std::string& modelType, const std::string& taskType) {
  // url.Values.Encode: keys in alphabetical order, each escaped.
  std::string query = "durationSec=" + queryEscape(std::to_string(durationSec));
  if (!modelType.empty()) query += "&modelType=" + queryEscape(modelType);
  if (!taskType.empty()) query += "&taskType=" + queryEscape(taskType);
  Reply r = send("GET", "/credits/estimate?" + query, token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] { return decodeEstimate(decodeEnvelope(r.body).data); });
}

CreditEstimate AuthService::EstimateDubbingCredits(const std::string& token, std::int64_t durationSec,
                                                   const std::string& modelType) {
  return EstimateTaskCredits(token, durationSec, modelType, "clone_all");
}

std::vector<ProviderInfo> AuthService::GetASRProviders() {
  Reply r = send("GET", "/config/asr-providers", "", std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText,
                  [&] { return decodeList<ProviderInfo>(decodeEnvelope(r.body).data, "data", decodeProvider); });
}

AuthService::Reply AuthService::getPage(const std::string& path, const std::string& token, std::int64_t page,
                                        std::int64_t limit) {
  if (page < 1) page = 1;
  if (limit < 1) limit = 50;
  Reply r = send("GET", path + "?page=" + std::to_string(page) + "&limit=" + std::to_string(limit), token, std::nullopt,
                 Context(), kNetworkShortText);
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return r;
}

CreditTransactionsResponse AuthService::GetCreditTransactions(const std::string& token, std::int64_t page,
                                                              std::int64_t limit) {
  const Reply r = getPage("/credits/transactions", token, page, limit);
  try {
    const OJ data = decodeEnvelope(r.body).data;
    const FieldReader f = recordReader(data, "data");
    CreditTransactionsResponse out;
    const OJ* items = f.value("items");
    out.Items = decodeList<CreditTransaction>(items ? *items : OJ(), f.field("items"), decodeTransaction);
    decodePageCounts(f, out);
    return out;
  } catch (const JsonDecodeError& e) {
    throw Error(kParseDetailText + std::string(e.what()));
  }
}

TaskListResponse AuthService::GetTaskList(const std::string& token, std::int64_t page, std::int64_t limit) {
  const Reply r = getPage("/tasks", token, page, limit);
  OJ data;
  try {
    data = decodeEnvelope(r.body).data;
  } catch (const JsonDecodeError& e) {
    throw Error(kParseDetailText + std::string(e.what()));
  }
  // As a paged object with its items present (an empty list counts, null does not).
  try {
    if (data.is_object()) {
      const FieldReader f(data, "data");
      if (const OJ* items = f.value("items")) {
        TaskListResponse out;
        out.Items = decodeList<TaskRecord>(*items, f.field("items"), decodeTask);
        decodePageCounts(f, out);
        return out;
      }
    }
  } catch (const JsonDecodeError&) {
    // Try the next form.
  }
  // As a bare list.
  try {
    if (data.is_array()) {
      TaskListResponse out;
      out.Items = decodeList<TaskRecord>(data, "data", decodeTask);
      out.Total = static_cast<std::int64_t>(out.Items.size());
      out.Page = 1;
      out.Limit = static_cast<std::int64_t>(out.Items.size());
      return out;
    }
  } catch (const JsonDecodeError&) {
    // Nothing readable: an empty history.
  }
  return TaskListResponse{};
}

OJ AuthService::paymentJSON(const std::string& method, const std::string& path, const std::string& token,
                            const std::optional<OJ>& body) {
  Reply r = send(method, path, token, body, Context());
  if (r.status < 200 || r.status > 299) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] {
    Envelope e = decodeEnvelope(r.body);
    if (!e.hasData) throw JsonDecodeError("missing data");
    return e.data;
  });
}

std::vector<CreditPackage> AuthService::GetCreditPackages() {
  OJ data = paymentJSON("GET", "/credits/packages", "", std::nullopt);
  return decodeOr(kParseText, [&] { return decodeList<CreditPackage>(data, "data", decodePackage); });
}

PaymentOrder AuthService::CreateCreditOrder(const std::string& token, const std::string& packageId) {
  OJ body;
  body["paymentMethod"] = "alipay";
  body["packageId"] = packageId;
  OJ data = paymentJSON("POST", "/credits/orders", token, body);
  return decodeOr(kParseText, [&] { return decodeOrder(data); });
}

PaymentOrderStatus AuthService::GetCreditOrder(const std::string& token, const std::string& orderId) {
  OJ data = paymentJSON("GET", "/credits/orders/" + pathEscape(orderId), token, std::nullopt);
  return decodeOr(kParseText, [&] { return decodeOrderStatus(data); });
}

std::vector<PaymentOrderStatus> AuthService::GetCreditOrders(const std::string& token) {
  OJ data = paymentJSON("GET", "/credits/orders", token, std::nullopt);
  return decodeOr(kParseText, [&] { return decodeList<PaymentOrderStatus>(data, "data", decodeOrderStatus); });
}

}  // namespace tarvio
