#include "backend/auth_service.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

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

// A reply that does not fit the record (syntax or a value of the wrong type).
struct DecodeError : Error {
  using Error::Error;
};

const char* kindOf(const OJ& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

[[noreturn]] void typeError(const OJ& v, const std::string& field, const char* want) {
  throw DecodeError(std::string("json: cannot unmarshal ") + kindOf(v) + " into Go struct field " + field +
                    " of type " + want);
}

OJ parseBody(const std::string& body) {
  try {
    return jsonio::parse(body);
  } catch (const std::exception& e) {
    throw DecodeError(e.what());
  }
}

// A member of an object record, or nullptr when absent. A record that is JSON null decodes as
// empty; any other non-object does not decode.
const OJ* member(const OJ& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void requireRecord(const OJ& v, const std::string& name) {
  if (!v.is_null() && !v.is_object()) typeError(v, name, "struct");
}

std::string text(const OJ& obj, const char* key, const std::string& rec) {
  const OJ* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) typeError(*v, rec + "." + key, "string");
  return v->get<std::string>();
}

std::int64_t integer(const OJ& obj, const char* key, const std::string& rec) {
  const OJ* v = member(obj, key);
  if (!v || v->is_null()) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      typeError(*v, rec + "." + key, "int64");
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) typeError(*v, rec + "." + key, "int64");
  return v->get<std::int64_t>();
}

bool boolean(const OJ& obj, const char* key, const std::string& rec) {
  const OJ* v = member(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) typeError(*v, rec + "." + key, "bool");
  return v->get<bool>();
}

double lenient(const OJ& obj, const char* key) { return lenientNumber(member(obj, key)); }

nlohmann::json freeObject(const OJ& obj, const char* key, const std::string& rec) {
  const OJ* v = member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) typeError(*v, rec + "." + key, "map[string]interface {}");
  return nlohmann::json::parse(v->dump());
}

User decodeUser(const OJ& v, const std::string& rec) {
  requireRecord(v, rec);
  User u;
  u.ID = text(v, "id", rec);
  u.Email = text(v, "email", rec);
  u.Name = text(v, "name", rec);
  u.Role = text(v, "role", rec);
  u.Phone = text(v, "phone", rec);
  u.Avatar = text(v, "avatar", rec);
  u.CreatedAt = text(v, "createdAt", rec);
  return u;
}

User decodeUserMember(const OJ& obj, const char* key, const std::string& rec) {
  const OJ* v = member(obj, key);
  return v ? decodeUser(*v, rec + "." + key) : User{};
}

AuthTokens decodeTokens(const OJ& v, const std::string& rec) {
  requireRecord(v, rec);
  AuthTokens t;
  t.AccessToken = text(v, "accessToken", rec);
  t.RefreshToken = text(v, "refreshToken", rec);
  t.ExpiresIn = integer(v, "expiresIn", rec);
  return t;
}

// The envelope of a success reply: its `data` (null when absent), with `success` checked for type.
struct Envelope {
  OJ data;
  bool hasData = false;
};

Envelope decodeEnvelope(const std::string& body) {
  OJ doc = parseBody(body);
  requireRecord(doc, "envelope");
  Envelope e;
  boolean(doc, "success", "envelope");
  if (const OJ* d = member(doc, "data")) {
    e.data = *d;
    e.hasData = true;
  }
  return e;
}

ProviderInfo decodeProvider(const OJ& v) {
  requireRecord(v, "ProviderInfo");
  ProviderInfo p;
  p.ID = text(v, "id", "ProviderInfo");
  p.NameZh = text(v, "name_zh", "ProviderInfo");
  p.NameEn = text(v, "name_en", "ProviderInfo");
  p.DescriptionZh = text(v, "description_zh", "ProviderInfo");
  p.DescriptionEn = text(v, "description_en", "ProviderInfo");
  return p;
}

template <class T, class F>
std::vector<T> decodeList(const OJ& v, const std::string& rec, F decodeOne) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) typeError(v, rec, "slice");
  for (const auto& e : v) out.push_back(decodeOne(e));
  return out;
}

TaskRecord decodeTask(const OJ& v) {
  const std::string rec = "TaskRecord";
  requireRecord(v, rec);
  TaskRecord t;
  t.ID = text(v, "id", rec);
  t.Type = text(v, "type", rec);
  t.Status = text(v, "status", rec);
  t.CreditsCost = lenient(v, "creditsCost");
  t.InputData = freeObject(v, "inputData", rec);
  t.OutputData = freeObject(v, "outputData", rec);
  t.CreatedAt = text(v, "createdAt", rec);
  t.CompletedAt = text(v, "completedAt", rec);
  t.ProjectID = text(v, "projectId", rec);
  t.ErrorMessage = text(v, "errorMessage", rec);
  return t;
}

PaymentOrderStatus decodeOrderStatus(const OJ& v) {
  const std::string rec = "PaymentOrderStatus";
  requireRecord(v, rec);
  PaymentOrderStatus o;
  o.ID = text(v, "id", rec);
  o.PlanName = text(v, "planName", rec);
  o.Credits = integer(v, "credits", rec);
  o.BonusCredits = integer(v, "bonusCredits", rec);
  o.Amount = lenient(v, "amount");
  o.Status = text(v, "status", rec);
  o.PaymentMethod = text(v, "paymentMethod", rec);
  o.OutTradeNo = text(v, "outTradeNo", rec);
  o.PaymentID = text(v, "paymentId", rec);
  o.PaidAt = text(v, "paidAt", rec);
  o.ExpiresAt = text(v, "expiresAt", rec);
  o.CreatedAt = text(v, "createdAt", rec);
  return o;
}

std::map<std::string, double> lenientMap(const OJ& obj, const char* key, const std::string& rec) {
  std::map<std::string, double> out;
  const OJ* v = member(obj, key);
  if (!v || v->is_null()) return out;
  if (!v->is_object()) typeError(*v, rec + "." + key, "map[string]float64");
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = lenientNumber(&it.value());
  return out;
}

// Runs a decoder over a success reply; any decoding failure becomes the given parse text.
template <class F>
auto decodeOr(const char* parseText, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const DecodeError&) {
    throw Error(parseText);
  }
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
    OJ doc = jsonio::parse(body);
    requireRecord(doc, "errorResponse");
    std::string code, message;
    if (const OJ* err = member(doc, "error")) {
      requireRecord(*err, "errorResponse.error");
      integer(*err, "statusCode", "errorResponse.error");
      code = text(*err, "code", "errorResponse.error");
      message = text(*err, "message", "errorResponse.error");
      text(*err, "error", "errorResponse.error");
    }
    const std::string topMessage = text(doc, "message", "errorResponse");
    boolean(doc, "success", "errorResponse");
    if (!message.empty()) return "[" + code + "] " + message;
    if (!topMessage.empty()) return topMessage;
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
  return decodeOr(kParseText, [&] {
    Envelope e = decodeEnvelope(r.body);
    requireRecord(e.data, "data");
    LoginResponse out;
    out.user = decodeUserMember(e.data, "user", "data");
    out.tokens = decodeTokens(e.data, "data");
    return out;
  });
}

LoginResponse AuthService::Login(const std::string& email, const std::string& password) {
  OJ body;
  body["email"] = email;
  body["password"] = password;
  Reply r = send("POST", "/auth/login", "", body, Context());
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] {
    Envelope e = decodeEnvelope(r.body);
    requireRecord(e.data, "data");
    LoginResponse out;
    out.user = decodeUserMember(e.data, "user", "data");
    out.tokens = decodeTokens(e.data, "data");
    return out;
  });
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
  return decodeOr("[PARSE_ERROR] 二维码响应解析失败", [&] {
    OJ data = decodeEnvelope(r.body).data;
    requireRecord(data, "data");
    WechatQRSession s;
    s.State = text(data, "state", "data");
    s.QrURL = text(data, "qrUrl", "data");
    s.ExpiresAt = text(data, "expiresAt", "data");
    return s;
  });
}

LoginResponse AuthService::LoginWithWechatCode(const std::string& code, const std::string& state) {
  OJ body;
  body["code"] = code;
  body["state"] = state;
  Reply r = send("POST", "/auth/wechat/login", "", body, Context());
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  return decodeOr("[PARSE_ERROR] 登录响应解析失败", [&] {
    OJ data = decodeEnvelope(r.body).data;
    requireRecord(data, "data");
    LoginResponse out;
    out.user = decodeUserMember(data, "user", "data");
    if (const OJ* t = member(data, "tokens")) out.tokens = decodeTokens(*t, "data.tokens");
    return out;
  });
}

User AuthService::GetProfile(const std::string& token) {
  Reply r = send("GET", "/auth/me", token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] { return decodeUser(decodeEnvelope(r.body).data, "data"); });
}

User AuthService::UpdateProfile(const std::string& token, const std::string& phone) {
  OJ body;
  body["phone"] = phone;
  Reply r = send("PUT", "/users/profile", token, body, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] { return decodeUser(decodeEnvelope(r.body).data, "data"); });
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
      OJ data = decodeEnvelope(r.body).data;
      requireRecord(data, "data");
      out.response.Valid = boolean(data, "valid", "data");
      out.response.user = decodeUserMember(data, "user", "data");
      out.response.ServerTime = text(data, "serverTime", "data");
    } catch (const DecodeError&) {
      out.response = HeartbeatResponse{};
      out.error = APIError{0, "PARSE_ERROR", "响应解析失败", ""};
    }
    return out;
  }
  try {
    OJ doc = parseBody(r.body);
    requireRecord(doc, "errorResponse");
    if (const OJ* err = member(doc, "error")) {
      requireRecord(*err, "errorResponse.error");
      APIError e;
      e.StatusCode = integer(*err, "statusCode", "errorResponse.error");
      e.Code = text(*err, "code", "errorResponse.error");
      e.Message = text(*err, "message", "errorResponse.error");
      e.ErrorText = text(*err, "error", "errorResponse.error");
      text(doc, "message", "errorResponse");
      boolean(doc, "success", "errorResponse");
      if (!e.Message.empty()) {
        out.error = e;
        return out;
      }
    }
  } catch (const DecodeError&) {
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
    OJ data = decodeEnvelope(r.body).data;
    requireRecord(data, "data");
    UserCredits c;
    c.Balance = lenient(data, "balance");
    c.TotalCharged = lenient(data, "totalCharged");
    c.TotalConsumed = lenient(data, "totalConsumed");
    return c;
  } catch (const DecodeError& e) {
    std::printf("[AuthService] GetCredits parse error: %s\n", e.what());
    std::fflush(stdout);
    throw Error(kParseText);
  }
}

CreditConfig AuthService::GetCreditConfig() {
  Reply r = send("GET", "/credits/config", "", std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] {
    OJ data = decodeEnvelope(r.body).data;
    requireRecord(data, "data");
    CreditConfig c;
    c.CreditsPerMinute = lenient(data, "creditsPerMinute");
    c.ModelMultipliers = lenientMap(data, "modelMultipliers", "data");
    c.TaskTypeMultipliers = lenientMap(data, "taskTypeMultipliers", "data");
    return c;
  });
}

CreditEstimate AuthService::EstimateTaskCredits(const std::string& token, std::int64_t durationSec,
                                                const std::string& modelType, const std::string& taskType) {
  // url.Values.Encode: keys in alphabetical order, each escaped.
  std::string query = "durationSec=" + queryEscape(std::to_string(durationSec));
  if (!modelType.empty()) query += "&modelType=" + queryEscape(modelType);
  if (!taskType.empty()) query += "&taskType=" + queryEscape(taskType);
  Reply r = send("GET", "/credits/estimate?" + query, token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] {
    OJ data = decodeEnvelope(r.body).data;
    requireRecord(data, "data");
    CreditEstimate e;
    e.DurationSec = integer(data, "durationSec", "data");
    e.ModelType = text(data, "modelType", "data");
    e.TaskType = text(data, "taskType", "data");
    e.CreditsPerMinute = lenient(data, "creditsPerMinute");
    e.Multiplier = lenient(data, "multiplier");
    e.ModelMultiplier = lenient(data, "modelMultiplier");
    e.TaskMultiplier = lenient(data, "taskMultiplier");
    e.EstimatedCost = lenient(data, "estimatedCost");
    if (e.Multiplier == 0 && e.ModelMultiplier > 0 && e.TaskMultiplier > 0) {
      e.Multiplier = e.ModelMultiplier * e.TaskMultiplier;
    }
    return e;
  });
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

CreditTransactionsResponse AuthService::GetCreditTransactions(const std::string& token, std::int64_t page,
                                                              std::int64_t limit) {
  if (page < 1) page = 1;
  if (limit < 1) limit = 50;
  Reply r = send("GET", "/credits/transactions?page=" + std::to_string(page) + "&limit=" + std::to_string(limit), token,
                 std::nullopt, Context(), kNetworkShortText);
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  try {
    OJ data = decodeEnvelope(r.body).data;
    const std::string rec = "data";
    requireRecord(data, rec);
    CreditTransactionsResponse out;
    out.Items = decodeList<CreditTransaction>(member(data, "items") ? *member(data, "items") : OJ(), "data.items",
                                              [](const OJ& v) {
                                                const std::string rec = "CreditTransaction";
                                                requireRecord(v, rec);
                                                CreditTransaction t;
                                                t.ID = text(v, "id", rec);
                                                t.Type = text(v, "type", rec);
                                                t.Amount = lenient(v, "amount");
                                                t.Balance = lenient(v, "balance");
                                                t.Description = text(v, "description", rec);
                                                t.TaskID = text(v, "taskId", rec);
                                                t.TaskType = text(v, "taskType", rec);
                                                t.CreatedAt = text(v, "createdAt", rec);
                                                return t;
                                              });
    out.Total = integer(data, "total", rec);
    out.Page = integer(data, "page", rec);
    out.Limit = integer(data, "limit", rec);
    return out;
  } catch (const DecodeError& e) {
    throw Error(std::string("[PARSE_ERROR] 响应解析失败: ") + e.what());
  }
}

TaskListResponse AuthService::GetTaskList(const std::string& token, std::int64_t page, std::int64_t limit) {
  if (page < 1) page = 1;
  if (limit < 1) limit = 50;
  Reply r = send("GET", "/tasks?page=" + std::to_string(page) + "&limit=" + std::to_string(limit), token, std::nullopt,
                 Context(), kNetworkShortText);
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  OJ data;
  try {
    data = decodeEnvelope(r.body).data;
  } catch (const DecodeError& e) {
    throw Error(std::string("[PARSE_ERROR] 响应解析失败: ") + e.what());
  }
  // As a paged object with its items present (an empty list counts, null does not).
  try {
    if (data.is_object()) {
      const OJ* items = member(data, "items");
      if (items && !items->is_null()) {
        TaskListResponse out;
        out.Items = decodeList<TaskRecord>(*items, "data.items", decodeTask);
        out.Total = integer(data, "total", "data");
        out.Page = integer(data, "page", "data");
        out.Limit = integer(data, "limit", "data");
        return out;
      }
    }
  } catch (const DecodeError&) {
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
  } catch (const DecodeError&) {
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
    if (!e.hasData) throw DecodeError("missing data");
    return e.data;
  });
}

std::vector<CreditPackage> AuthService::GetCreditPackages() {
  OJ data = paymentJSON("GET", "/credits/packages", "", std::nullopt);
  return decodeOr(kParseText, [&] {
    return decodeList<CreditPackage>(data, "data", [](const OJ& v) {
      const std::string rec = "CreditPackage";
      requireRecord(v, rec);
      CreditPackage p;
      p.ID = text(v, "id", rec);
      p.Name = text(v, "name", rec);
      p.Credits = integer(v, "credits", rec);
      p.BonusCredits = integer(v, "bonusCredits", rec);
      p.TotalCredits = integer(v, "totalCredits", rec);
      p.Price = lenient(v, "price");
      p.Description = text(v, "description", rec);
      return p;
    });
  });
}

PaymentOrder AuthService::CreateCreditOrder(const std::string& token, const std::string& packageId) {
  OJ body;
  body["paymentMethod"] = "alipay";
  body["packageId"] = packageId;
  OJ data = paymentJSON("POST", "/credits/orders", token, body);
  return decodeOr(kParseText, [&] {
    const std::string rec = "PaymentOrder";
    requireRecord(data, rec);
    PaymentOrder o;
    o.OrderID = text(data, "orderId", rec);
    o.Amount = lenient(data, "amount");
    o.Status = text(data, "status", rec);
    o.PaymentMethod = text(data, "paymentMethod", rec);
    o.PaymentURL = text(data, "paymentUrl", rec);
    o.ExpiresAt = text(data, "expiresAt", rec);
    o.Credits = integer(data, "credits", rec);
    o.BonusCredits = integer(data, "bonusCredits", rec);
    return o;
  });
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
