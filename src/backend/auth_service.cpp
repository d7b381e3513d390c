/*
 * Talks to the account backend over HTTP and turns its JSON replies into typed records. An
 * operation builds a path and an optional body, and send() checks the address, adds the bearer
 * token and reads the whole reply without judging its status. The operation then checks the
 * status: a refused reply becomes an Error through parseAPIError, while an accepted one passes
 * through decodeEnvelope and decodeRecord, which walks the record's fields with AccountDecoder.
 * Decoding failures travel as JsonDecodeError and are replaced by a user-facing text before they
 * leave the operation. Heartbeat reports failures in its result instead, and GetTaskList falls
 * back to an empty list when the data has no form it can read.
 */
#include "backend/auth_service.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "backend/auth_fields.h"
#include "models/free_json.h"
#include "platform/url.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

namespace {

// The default of send() when the transport throws; getPage passes the shorter text below in its
// place.
constexpr const char* kNetworkText = "[NETWORK_ERROR] 无法连接到服务器，请检查网络连接";
constexpr const char* kNetworkShortText = "[NETWORK_ERROR] 无法连接到服务器";
constexpr const char* kParseText = "[PARSE_ERROR] 响应数据解析失败";
// Thrown before a request is built, when the base address did not parse.
constexpr const char* kBuildText = "[INTERNAL_ERROR] 请求创建失败";
// Followed by the decoding error, for the paged lists.
constexpr const char* kParseDetailText = "[PARSE_ERROR] 响应解析失败: ";

// ---- reading replies as Go's encoding/json reads them into typed records ----

OJ parseBody(const std::string& body) {
  // Parser exceptions are turned into JsonDecodeError because decodeOr and most callers catch only
  // that type; malformed text and a wrongly typed field then take the same path.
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

// Uses member() and leaves the judging to lenientNumber, where a missing key and a JSON null both
// give 0.
double lenient(const FieldReader& f, const char* key) { return lenientNumber(f.member(key)); }

// A key without a value gives JSON null, which AccountEncoder leaves out again under
// Omit::WhenEmpty. A value that is not an object, such as a list or a text, is a decoding failure.
nlohmann::json freeObject(const FieldReader& f, const char* key) {
  const OJ* v = f.value(key);
  if (!v) return nullptr;
  if (!v->is_object()) f.fail(*v, key, "map[string]interface {}");
  return toSortedJson(*v);
}

// The map itself must be an object, but its values are lenient: {"a": "1.5", "b": true} gives a =
// 1.5 and b = 0, so an unreadable value keeps its key with 0 and does not fail the reply.
std::map<std::string, double> lenientMap(const FieldReader& f, const char* key) {
  std::map<std::string, double> out;
  const OJ* v = f.value(key);
  if (!v) return out;
  if (!v->is_object()) f.fail(*v, key, "map[string]float64");
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = lenientNumber(&it.value());
  return out;
}

// Null gives an empty list, as a nil slice does in Go. Order is kept, and one element that throws
// abandons the whole list, so callers get no partial result.
template <class T, class F>
std::vector<T> decodeList(const OJ& v, const std::string& rec, F decodeOne) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throwUnmarshalFieldError(v, rec, "slice");
  for (const auto& e : v) out.push_back(decodeOne(e));
  return out;
}

// The names Go gives the records of a list in its decoding errors.
constexpr const char* goName(const CreditTransaction*) { return "CreditTransaction"; }
constexpr const char* goName(const TaskRecord*) { return "TaskRecord"; }
constexpr const char* goName(const CreditPackage*) { return "CreditPackage"; }
constexpr const char* goName(const PaymentOrderStatus*) { return "PaymentOrderStatus"; }

// Declared ahead of its definition because the two call each other: decodeRecord needs
// AccountDecoder complete, and AccountDecoder decodes nested records and lists through
// decodeRecord.
template <class T>
T decodeRecord(const OJ& v, const std::string& name);

// The null pointer only selects the goName overload by type and is not dereferenced. A new record
// type used in a list needs its own overload above, or this does not compile. The list itself is
// reported under `name`, its elements under their type.
template <class T>
std::vector<T> decodeRecords(const OJ& v, const std::string& name) {
  return decodeList<T>(v, name, [](const OJ& e) { return decodeRecord<T>(e, goName(static_cast<const T*>(nullptr))); });
}

// Fills a record's fields from a reply: amounts of money and credits leniently (numbers or
// numeric texts), counts as strict integers, nested records and lists named after their key.
struct AccountDecoder {
  // Held by reference, so a decoder must not outlive its reader; decodeRecord keeps both as locals
  // of one call.
  const FieldReader& f;

  // Omit is accepted and ignored in these overloads: it matters when a record is written, and the
  // parameter lets the decoder take the same calls as the encoder.
  void operator()(const char* key, std::string& out, Omit = Omit::Never) const { f.text(key, out); }
  void operator()(const char* key, std::int64_t& out, Omit = Omit::Never) const { f.int64(key, out); }
  void operator()(const char* key, double& out, Omit = Omit::Never) const { out = lenient(f, key); }
  void operator()(const char* key, bool& out, Omit = Omit::Never) const { f.boolean(key, out); }
  void operator()(const char* key, nlohmann::json& out, Omit = Omit::Never) const { out = freeObject(f, key); }
  void operator()(const char* key, std::map<std::string, double>& out, Omit = Omit::Never) const {
    out = lenientMap(f, key);
  }
  template <class T>
  void operator()(const char* key, std::vector<T>& out, Omit = Omit::Never) const {
    // A key without a value becomes a default OJ, which is null, and decodeList turns that into an
    // empty list.
    const OJ* items = f.value(key);
    out = decodeRecords<T>(items ? *items : OJ(), f.field(key));
  }
  // Catches the field types that have no overload above, so such a type must itself be a record
  // that fields() can walk. When the key has no value, the record keeps its defaults.
  template <class R>
  void operator()(const char* key, R& out, Omit = Omit::Never) const {
    if (const OJ* v = f.value(key)) out = decodeRecord<R>(*v, f.field(key));
  }
};

// fields() calls the decoder for the record's fields, and nested ones come back here. For a page
// of transactions the path is decodeRecord, the vector overload for its items, decodeRecords, then
// decodeRecord once per transaction. The result starts from the member defaults, so a null record
// comes out as those defaults.
template <class T>
T decodeRecord(const OJ& v, const std::string& name) {
  const FieldReader f = recordReader(v, name);
  T out;
  AccountDecoder d{f};
  fields(out, d);
  return out;
}

// The envelope of a success reply: its `data` (null when absent), with `success` checked for type.
struct Envelope {
  OJ data;
  // Set when the reader found the key. The record decoders accept null data as an empty record, so
  // paymentJSON needs this flag to refuse a reply that carries no data.
  bool hasData = false;
};

// The value of success is read for its type and then dropped; whether a reply counts as a success
// is decided by the HTTP status, which callers check first.
Envelope decodeEnvelope(const std::string& body) {
  const OJ doc = parseBody(body);
  const FieldReader f = recordReader(doc, "envelope");
  bool success = false;
  f.boolean("success", success);
  Envelope e;
  if (const OJ* d = f.member("data")) {
    // Copied because `d` points into `doc`, which ends with this function.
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
  // The optional stays unset when the body has no error object, which lets callers tell that from
  // an error with empty fields.
  if (const OJ* err = f.value("error")) out.error = decodeRecord<APIError>(*err, f.field("error"));
  f.text("message", out.message);
  // Read last and only for its type, yet a wrong type fails the whole decode: the error and
  // message already read are lost, and callers fall back to the status.
  bool success = false;
  f.boolean("success", success);
  return out;
}

// Reads its keys by hand, and has the one-argument form that decodeList expects of its element
// decoder.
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

// Runs a decoder over a success reply; any decoding failure becomes the given parse text.
template <class F>
auto decodeOr(const char* parseText, F f) -> decltype(f()) {
  // Only JsonDecodeError is replaced, and its detail is dropped; other exceptions pass through
  // unchanged. Callers that want the detail catch the error themselves.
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
    // `f` reads from e.data, so the envelope has to stay alive until both records are decoded. For
    // {"data": {"user": {...}, "accessToken": "x"}} the user comes from the nested object and the
    // tokens from data itself, whose other keys play no part.
    const FieldReader f = recordReader(e.data, "data");
    LoginResponse out;
    if (const OJ* user = f.value("user")) out.user = decodeRecord<User>(*user, f.field("user"));
    out.tokens = decodeRecord<AuthTokens>(e.data, "data");
    return out;
  });
}

// The record in a success reply's data; a reply that does not decode throws the parse text.
template <class T>
T decodeData(const std::string& body, const char* parseText = kParseText) {
  // Missing or null data is not an error here: it gives a record of defaults.
  return decodeOr(parseText, [&] { return decodeRecord<T>(decodeEnvelope(body).data, "data"); });
}

}  // namespace

double lenientNumber(const OJ* value) {
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0;
  const std::string s = value->get<std::string>();
  // strtod skips leading white space, so " 5" would pass the end check below; it is refused here
  // and gives 0.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return 0;
  // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
  // would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text must be used: "12abc" stops at the a and gives 0, as does "5 ". "1e999" is out
  // of range, and "inf" or "nan", which strtod accepts, are dropped by the finite check.
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return 0;
  return d;
}

std::string parseAPIError(const std::string& body, int status) {
  try {
    const ErrorReply reply = decodeErrorReply(body);
    // The error object wins over the top-level message, but only when it has a message: a code
    // alone is passed over. Code "X" with message "m" gives "[X] m".
    if (reply.error && !reply.error->Message.empty()) return "[" + reply.error->Code + "] " + reply.error->Message;
    if (!reply.message.empty()) return reply.message;
  } catch (const std::exception&) {
    // An unreadable body is read by its status alone.
  }
  // Reached when the body could not be decoded or held no message. A status without its own text,
  // such as 502, gets the default with its number.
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

// Members are initialised in declaration order: BaseURL takes over the argument first, and the
// other two then read the member, since the argument has been moved from. Declaring BaseURL after
// them would break this. An empty address is accepted here and refused when a request is made.
AuthService::AuthService(std::string baseURL, const APIEncryptionConfig& encryption, std::chrono::milliseconds timeout,
                         std::shared_ptr<Transport> inner)
    : BaseURL(std::move(baseURL)),
      validBase_(parseURL(BaseURL).has_value()),
      client_(NewBackendHTTPClient(BaseURL, timeout, encryption, std::move(inner))) {}

void AuthService::requireConfigured() const {
  if (!configured()) throw Error(std::string("[") + kBackendNotConfiguredCode + "] " + kBackendNotConfiguredMessage);
}

// Returns a reply whatever its status; judging it is left to the caller, because the accepted
// statuses differ between operations.
AuthService::Reply AuthService::send(const std::string& method, const std::string& path, const std::string& token,
                                     const std::optional<OJ>& body, const Context& ctx, const char* networkText) {
  requireConfigured();
  // An address that does not parse is refused here: the sealing layer would not recognise it, and
  // nothing may reach the backend's API unsealed.
  if (!validBase_) throw Error(kBuildText);
  HttpRequest req;
  req.method = method;
  // Plain concatenation: the path must begin with a slash and carry its query already escaped.
  req.url = BaseURL + path;
  req.ctx = ctx;
  // An empty token means a call without identity, and no Authorization header is sent.
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  // No body and an empty object differ: std::nullopt sends neither body nor Content-Type, while
  // OJ::object() sends both.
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
    // Reading the body stays inside the try, so a connection lost halfway through the reply gives
    // the same network text as one that never opened.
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
  // There is no session yet, so the token is empty; both 200 and 201 count as success.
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

// The refresh token travels in the body, without an Authorization header. Unlike the logins, only
// 200 is accepted.
AuthTokens AuthService::RefreshToken(const std::string& refreshToken, const Context& ctx) {
  OJ body;
  body["refreshToken"] = refreshToken;
  Reply r = send("POST", "/auth/refresh", "", body, ctx);
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeData<AuthTokens>(r.body);
}

WechatQRSession AuthService::CreateWechatQR() {
  // send() checks this too; checking first keeps the log line below from being printed with an
  // empty address.
  requireConfigured();
  std::printf("[AuthService] POST %s/auth/wechat/qr\n", BaseURL.c_str());
  std::fflush(stdout);
  Reply r = send("POST", "/auth/wechat/qr", "", OJ::object(), Context());
  std::printf("[AuthService] WeChat QR response status=%d\n", r.status);
  std::fflush(stdout);
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  return decodeData<WechatQRSession>(r.body, "[PARSE_ERROR] 二维码响应解析失败");
}

LoginResponse AuthService::LoginWithWechatCode(const std::string& code, const std::string& state) {
  OJ body;
  body["code"] = code;
  body["state"] = state;
  Reply r = send("POST", "/auth/wechat/login", "", body, Context());
  if (r.status != 200 && r.status != 201) throw Error(parseAPIError(r.body, r.status));
  // Here the tokens are a nested record under data.tokens, as in LoginResponse itself, so
  // decodeLoginReply, which reads them from data, would not find them.
  return decodeData<LoginResponse>(r.body, "[PARSE_ERROR] 登录响应解析失败");
}

User AuthService::GetProfile(const std::string& token) {
  Reply r = send("GET", "/auth/me", token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeData<User>(r.body);
}

User AuthService::UpdateProfile(const std::string& token, const std::string& phone) {
  OJ body;
  // Sent even when empty, so the backend sees the key in every update.
  body["phone"] = phone;
  Reply r = send("PUT", "/users/profile", token, body, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeData<User>(r.body);
}

// Failures come back in `error` rather than as exceptions. Those found on this side carry
// StatusCode 0; an unexplained refusal carries the HTTP status.
HeartbeatResult AuthService::Heartbeat(const std::string& token, const Context& ctx) {
  HeartbeatResult out;
  if (!configured()) {
    out.error = APIError{0, kBackendNotConfiguredCode, kBackendNotConfiguredMessage, ""};
    return out;
  }
  // Tested before send(), whose own refusal would be caught below and reported as a server that
  // cannot be reached.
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
      out.response = decodeRecord<HeartbeatResponse>(decodeEnvelope(r.body).data, "data");
    } catch (const JsonDecodeError&) {
      // Keeps the rule that a result holds a reply or an error: a failed decode leaves no reply
      // fields behind.
      out.response = HeartbeatResponse{};
      out.error = APIError{0, "PARSE_ERROR", "响应解析失败", ""};
    }
    return out;
  }
  try {
    const ErrorReply reply = decodeErrorReply(r.body);
    if (reply.error && !reply.error->Message.empty()) {
      // Passed on as the body gives it, so StatusCode is the body's own field and not r.status.
      out.error = reply.error;
      return out;
    }
  } catch (const JsonDecodeError&) {
    // Read by the status below.
  }
  // A top-level message is not used here, unlike in parseAPIError. A 503 without a usable error
  // object gives StatusCode 503 and UNKNOWN_ERROR.
  out.error = APIError{r.status, "UNKNOWN_ERROR", "请求失败，状态码：" + std::to_string(r.status), ""};
  return out;
}

UserCredits AuthService::GetCredits(const std::string& token) {
  Reply r = send("GET", "/credits/balance", token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  std::printf("[AuthService] GetCredits response: %s\n", r.body.c_str());
  std::fflush(stdout);
  // Written out instead of calling decodeData, so that the decoding detail can be logged before
  // the general parse text replaces it.
  try {
    return decodeRecord<UserCredits>(decodeEnvelope(r.body).data, "data");
  } catch (const JsonDecodeError& e) {
    std::printf("[AuthService] GetCredits parse error: %s\n", e.what());
    std::fflush(stdout);
    throw Error(kParseText);
  }
}

CreditConfig AuthService::GetCreditConfig() {
  Reply r = send("GET", "/credits/config", "", std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  return decodeData<CreditConfig>(r.body);
}

CreditEstimate AuthService::EstimateTaskCredits(const std::string& token, std::int64_t durationSec,
                                                const std::string& modelType, const std::string& taskType) {
  // url.Values.Encode: keys in alphabetical order, each escaped.
  std::string query = "durationSec=" + queryEscape(std::to_string(durationSec));
  // Empty filters are left out of the query: 90 seconds with model "pro" and no task type gives
  // durationSec=90&modelType=pro.
  if (!modelType.empty()) query += "&modelType=" + queryEscape(modelType);
  if (!taskType.empty()) query += "&taskType=" + queryEscape(taskType);
  Reply r = send("GET", "/credits/estimate?" + query, token, std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  CreditEstimate e = decodeData<CreditEstimate>(r.body);
  // Fills in a combined multiplier that is absent or 0: a model factor of 1.5 and a task factor of
  // 2 give 3. Both factors must be positive, otherwise it stays 0. A value the backend sent is
  // kept, and EstimatedCost is not recalculated.
  if (e.Multiplier == 0 && e.ModelMultiplier > 0 && e.TaskMultiplier > 0) {
    e.Multiplier = e.ModelMultiplier * e.TaskMultiplier;
  }
  return e;
}

CreditEstimate AuthService::EstimateDubbingCredits(const std::string& token, std::int64_t durationSec,
                                                   const std::string& modelType) {
  return EstimateTaskCredits(token, durationSec, modelType, "clone_all");
}

std::vector<ProviderInfo> AuthService::GetASRProviders() {
  Reply r = send("GET", "/config/asr-providers", "", std::nullopt, Context());
  if (r.status != 200) throw Error(parseAPIError(r.body, r.status));
  // Goes through decodeList with its own element decoder; null data gives an empty list.
  return decodeOr(kParseText,
                  [&] { return decodeList<ProviderInfo>(decodeEnvelope(r.body).data, "data", decodeProvider); });
}

AuthService::Reply AuthService::getPage(const std::string& path, const std::string& token, std::int64_t page,
                                        std::int64_t limit) {
  // Page 0 with limit -5 is requested as page=1&limit=50. There is no upper bound here, so a large
  // limit is sent as given.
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
  // Handled here rather than by decodeOr, because the decoding detail is appended to the text.
  try {
    return decodeRecord<CreditTransactionsResponse>(decodeEnvelope(r.body).data, "data");
  } catch (const JsonDecodeError& e) {
    throw Error(kParseDetailText + std::string(e.what()));
  }
}

TaskListResponse AuthService::GetTaskList(const std::string& token, std::int64_t page, std::int64_t limit) {
  const Reply r = getPage("/tasks", token, page, limit);
  OJ data;
  // A broken envelope is an error for the caller, whereas data of an unexpected shape, handled
  // below, ends in an empty list.
  try {
    data = decodeEnvelope(r.body).data;
  } catch (const JsonDecodeError& e) {
    throw Error(kParseDetailText + std::string(e.what()));
  }
  // As a paged object with its items present (an empty list counts, null does not).
  try {
    // The type is tested before find. An object whose items are missing or null, or whose records
    // do not decode, matches no later form and ends in the empty result.
    if (data.is_object()) {
      auto items = data.find("items");
      if (items != data.end() && !items->is_null()) return decodeRecord<TaskListResponse>(data, "data");
    }
  } catch (const JsonDecodeError&) {
    // Try the next form.
  }
  // As a bare list.
  try {
    if (data.is_array()) {
      TaskListResponse out;
      out.Items = decodeRecords<TaskRecord>(data, "data");
      // A bare list has no paging data, so it is presented as one complete page: three records
      // give Total 3, Page 1 and Limit 3, whatever page was asked for.
      out.Total = static_cast<std::int64_t>(out.Items.size());
      out.Page = 1;
      out.Limit = static_cast<std::int64_t>(out.Items.size());
      return out;
    }
  } catch (const JsonDecodeError&) {
    // Nothing readable: an empty history.
  }
  // Page and Limit are 0 here, whereas an empty bare list reports Page 1.
  return TaskListResponse{};
}

// Returns the data undecoded, so each caller picks the record or list to read from it.
OJ AuthService::paymentJSON(const std::string& method, const std::string& path, const std::string& token,
                            const std::optional<OJ>& body) {
  Reply r = send(method, path, token, body, Context());
  if (r.status < 200 || r.status > 299) throw Error(parseAPIError(r.body, r.status));
  return decodeOr(kParseText, [&] {
    Envelope e = decodeEnvelope(r.body);
    // Thrown inside decodeOr, so the caller sees the general parse text and not these words.
    if (!e.hasData) throw JsonDecodeError("missing data");
    return e.data;
  });
}

std::vector<CreditPackage> AuthService::GetCreditPackages() {
  OJ data = paymentJSON("GET", "/credits/packages", "", std::nullopt);
  return decodeOr(kParseText, [&] { return decodeRecords<CreditPackage>(data, "data"); });
}

PaymentOrder AuthService::CreateCreditOrder(const std::string& token, const std::string& packageId) {
  OJ body;
  // The payment method is fixed here; callers choose only the package.
  body["paymentMethod"] = "alipay";
  body["packageId"] = packageId;
  OJ data = paymentJSON("POST", "/credits/orders", token, body);
  return decodeOr(kParseText, [&] { return decodeRecord<PaymentOrder>(data, "PaymentOrder"); });
}

PaymentOrderStatus AuthService::GetCreditOrder(const std::string& token, const std::string& orderId) {
  // The id becomes part of the path, so it is escaped: a raw "/" or "?" in it would change which
  // address is requested.
  OJ data = paymentJSON("GET", "/credits/orders/" + pathEscape(orderId), token, std::nullopt);
  return decodeOr(kParseText, [&] { return decodeRecord<PaymentOrderStatus>(data, "PaymentOrderStatus"); });
}

std::vector<PaymentOrderStatus> AuthService::GetCreditOrders(const std::string& token) {
  // Shares its path with CreateCreditOrder and differs by the method. Null data that passes
  // paymentJSON decodes as an empty list.
  OJ data = paymentJSON("GET", "/credits/orders", token, std::nullopt);
  return decodeOr(kParseText, [&] { return decodeRecords<PaymentOrderStatus>(data, "data"); });
}

}  // namespace tarvio
