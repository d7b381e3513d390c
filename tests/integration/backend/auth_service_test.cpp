// The account client against the backend stand-in: every request sealed, the error texts the
// interface reads, and the backend's lenient numbers and reply shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/auth_service.h"
#include "support/backend_standin_keys.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Standin::backend();
    auth = std::make_unique<AuthService>(server->baseURL() + "/api/v1", standinEncryption());
  }
  void TearDown() override {
    // Whatever a test did, nothing reached the stand-in unsealed or malformed.
    for (const auto& r : server->requests()) EXPECT_FALSE(r.contains("refused")) << r.dump();
  }
  // A reply for the next requests to path (sealed unless plain).
  void canned(const std::string& method, const std::string& path, int status, const std::string& body,
              bool plain = false) {
    // This control request goes through a bare HttpClient rather than the client under test. The
    // body travels as a string inside the JSON, so a test can register an empty, broken or
    // non-JSON reply. "/api/v1" is added here, so callers pass the short path, such as "/auth/me".
    HttpClient().postJSON(
        server->baseURL() + "/_standin/canned",
        json{{"method", method}, {"path", "/api/v1" + path}, {"status", status}, {"body", body}, {"plain", plain}}
            .dump());
  }
  std::string login() { return auth->Login("user@example.com", "secret123").tokens.AccessToken; }

  std::unique_ptr<Standin> server;
  std::unique_ptr<AuthService> auth;
};

TEST_F(AuthServiceTest, SignInFlowsGiveTheSameRecord) {
  LoginResponse byMail = auth->Login("user@example.com", "secret123");
  EXPECT_EQ(byMail.user.ID, "u-1");
  EXPECT_EQ(byMail.user.Email, "user@example.com");
  EXPECT_EQ(byMail.tokens.ExpiresIn, 7200);
  EXPECT_FALSE(byMail.tokens.AccessToken.empty());
  EXPECT_FALSE(byMail.tokens.RefreshToken.empty());
  json sent = server->lastRequestTo("/api/v1/auth/login");
  EXPECT_EQ(sent["body"], json({{"email", "user@example.com"}, {"password", "secret123"}}));
  EXPECT_EQ(sent["meta"]["headers"]["Content-Type"], json::array({"application/json"}));
  // Signing in happens before there is a token, so the request must not carry an Authorization
  // header.
  EXPECT_FALSE(sent["meta"]["headers"].contains("Authorization"));

  LoginResponse registered = auth->Register("new@example.com", "pw123456", "新用户");  // answered 201
  EXPECT_EQ(registered.user.Name, "新用户");
  EXPECT_FALSE(registered.tokens.AccessToken.empty());
  canned(
      "POST", "/auth/register", 200,
      R"({"success":true,"data":{"user":{"id":"u-9","name":"n","role":"user"},"accessToken":"a","refreshToken":"r","expiresIn":60}})");
  // Registration accepts 200 as well as the 201 above, unlike token refresh, which takes 200
  // alone.
  EXPECT_EQ(auth->Register("x@example.com", "pw123456", "n").tokens.AccessToken, "a");

  WechatQRSession qr = auth->CreateWechatQR();
  EXPECT_NE(qr.QrURL.find("redirect_uri="), std::string::npos);
  // A call without parameters still sends an empty JSON object as its body.
  EXPECT_EQ(server->lastRequestTo("/api/v1/auth/wechat/qr")["body"], json::object());
  // The state has to be the one the QR session returned, so CreateWechatQR must run before this
  // call.
  LoginResponse byWechat = auth->LoginWithWechatCode("code-1", qr.State);
  EXPECT_EQ(byWechat.user.Name, "微信用户");
  EXPECT_FALSE(byWechat.tokens.AccessToken.empty());
  EXPECT_EQ(byWechat.tokens.ExpiresIn, 7200);

  AuthTokens renewed = auth->RefreshToken(byMail.tokens.RefreshToken);
  // A refresh must give a new access token, and the next line proves that it works by reading the
  // same user, u-1, with it.
  EXPECT_NE(renewed.AccessToken, byMail.tokens.AccessToken);
  EXPECT_EQ(auth->GetProfile(renewed.AccessToken).ID, "u-1");
  EXPECT_EQ(auth->UpdateProfile(renewed.AccessToken, "13800000000").Phone, "13800000000");
  // Header values are recorded as arrays, hence the one-element array in the comparison.
  EXPECT_EQ(server->lastRequestTo("/api/v1/users/profile")["meta"]["headers"]["Authorization"],
            json::array({"Bearer " + renewed.AccessToken}));
}

TEST_F(AuthServiceTest, ErrorRepliesBecomeBracketedTexts) {
  EXPECT_EQ(errorOf([&] { auth->Login("user@example.com", "wrong"); }), "[INVALID_CREDENTIALS] 邮箱或密码错误");
  struct Case {
    int status;
    std::string body;
    bool plain;
    std::string want;
  };
  // The rows fix the order in which a text is chosen. An error object with a message gives "[code]
  // message", with empty brackets when the code is missing. A message at the top level stands
  // without brackets. Otherwise the HTTP status picks the text, and a status without a text of its
  // own, such as 502, gives UNKNOWN_ERROR with the number. An error of the wrong type is dropped
  // whole: with statusCode "500" as a string, "typed wrong" is not shown.
  const std::vector<Case> cases = {
      {401, R"({"success":false,"error":{"statusCode":401,"code":"TOKEN_EXPIRED","message":"令牌已过期"}})", false,
       "[TOKEN_EXPIRED] 令牌已过期"},
      {400, R"({"error":{"message":"缺少参数"}})", false, "[] 缺少参数"},
      {422, R"({"message":"只有顶层消息"})", false, "只有顶层消息"},
      {502, "", true, "[UNKNOWN_ERROR] 请求失败，状态码：502"},
      {403, "<html>proxy</html>", true, "[FORBIDDEN] 没有权限执行此操作"},
      {404, R"({"error":"not an object"})", true, "[NOT_FOUND] 请求的资源不存在"},
      {409, "{}", false, "[CONFLICT] 资源冲突"},
      {500, R"({"error":{"statusCode":"500","message":"typed wrong"}})", false,
       "[INTERNAL_ERROR] 服务器内部错误，请稍后重试"},
      {401, "", false, "[INVALID_CREDENTIALS] 邮箱或密码错误"},
  };
  // The call stays the same for each row, so a difference in the text comes from the reply alone.
  for (const auto& c : cases) {
    canned("GET", "/auth/me", c.status, c.body, c.plain);
    EXPECT_EQ(errorOf([&] { auth->GetProfile("t"); }), c.want) << c.status << " " << c.body;
  }
  // Token refresh takes only 200: a 201 is read as an error reply.
  canned("POST", "/auth/refresh", 201, R"({"success":true,"data":{"accessToken":"a"}})");
  EXPECT_EQ(errorOf([&] { auth->RefreshToken("rt"); }), "[UNKNOWN_ERROR] 请求失败，状态码：201");
  // Success replies that do not decode.
  canned("GET", "/auth/me", 200, R"({"success":true,"data":{"id":7}})");
  // The id is the number 7 where a string is needed. The leniency shown for credit amounts does
  // not extend to ids.
  EXPECT_EQ(errorOf([&] { auth->GetProfile("t"); }), "[PARSE_ERROR] 响应数据解析失败");
  canned("POST", "/auth/wechat/qr", 200, "not json");
  // The parse error's text depends on the call: the QR code and the WeChat login each have their
  // own.
  EXPECT_EQ(errorOf([&] { auth->CreateWechatQR(); }), "[PARSE_ERROR] 二维码响应解析失败");
  canned("POST", "/auth/wechat/login", 200, R"({"success":true,"data":{"tokens":"x"}})");
  EXPECT_EQ(errorOf([&] { auth->LoginWithWechatCode("c", "s"); }), "[PARSE_ERROR] 登录响应解析失败");
  // A login reply without tokens is a reply, not an error.
  canned("POST", "/auth/login", 200, R"({"success":true,"data":{"user":{"id":"u-1"}}})");
  EXPECT_TRUE(auth->Login("user@example.com", "secret123").tokens.AccessToken.empty());
}

// Heartbeat reports failures in its result instead of throwing, so these checks read r.error and
// do not use errorOf.
TEST_F(AuthServiceTest, TheHeartbeatGivesAReplyOrAStructuredError) {
  const std::string token = login();
  HeartbeatResult ok = auth->Heartbeat(token);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.response.Valid);
  EXPECT_EQ(ok.response.user.ID, "u-1");

  struct Case {
    int status;
    std::string body;
    bool plain;
    APIError want;
  };
  // The status code comes from the error object when that is used: 499 wins over the HTTP 401, and
  // a missing one stays 0 although HTTP said 403. The 503 reply, whose error has no message, loses
  // its code "X" and gets the HTTP status with a general text. A 200 that does not parse reports
  // 0, not 200.
  const std::vector<Case> cases = {
      {401,
       R"({"success":false,"error":{"statusCode":499,"code":"TOKEN_INVALID","message":"无效","error":"Unauthorized"}})",
       false,
       {499, "TOKEN_INVALID", "无效", "Unauthorized"}},
      {403, R"({"error":{"code":"ACCOUNT_DISABLED","message":"禁用"}})", false, {0, "ACCOUNT_DISABLED", "禁用", ""}},
      {503, R"({"error":{"code":"X"}})", true, {503, "UNKNOWN_ERROR", "请求失败，状态码：503", ""}},
      {200, "{broken", false, {0, "PARSE_ERROR", "响应解析失败", ""}},
  };
  for (const auto& c : cases) {
    canned("GET", "/auth/heartbeat", c.status, c.body, c.plain);
    HeartbeatResult r = auth->Heartbeat(token);
    // ASSERT stops the test here, because the next lines dereference the error.
    ASSERT_TRUE(r.error) << c.body;
    EXPECT_EQ(r.error->StatusCode, c.want.StatusCode) << c.body;
    EXPECT_EQ(r.error->Code, c.want.Code) << c.body;
    EXPECT_EQ(r.error->Message, c.want.Message) << c.body;
    EXPECT_EQ(r.error->ErrorText, c.want.ErrorText) << c.body;
  }
  server->clearCanned();
  // A plain 200 is refused by the transport: a network failure for the caller.
  canned("GET", "/auth/heartbeat", 200, R"({"success":true,"data":{"valid":true}})", true);
  HeartbeatResult refused = auth->Heartbeat(token);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Code, "NETWORK_ERROR");
  EXPECT_EQ(refused.error->Message, "无法连接到服务器，请检查网络");
}

TEST_F(AuthServiceTest, NumbersAreReadLeniently) {
  const std::string token = login();
  UserCredits c = auth->GetCredits(token);  // "12.5", 100, "87.5"
  EXPECT_DOUBLE_EQ(c.Balance, 12.5);
  EXPECT_DOUBLE_EQ(c.TotalCharged, 100);
  EXPECT_DOUBLE_EQ(c.TotalConsumed, 87.5);
  // Null, text that is not a number and a boolean each read as 0 and raise no error.
  canned("GET", "/credits/balance", 200,
         R"({"success":true,"data":{"balance":null,"totalCharged":"abc","totalConsumed":true}})");
  c = auth->GetCredits(token);
  EXPECT_EQ(c.Balance, 0);
  EXPECT_EQ(c.TotalCharged, 0);
  EXPECT_EQ(c.TotalConsumed, 0);

  CreditConfig cfg = auth->GetCreditConfig();
  EXPECT_DOUBLE_EQ(cfg.CreditsPerMinute, 2);
  EXPECT_DOUBLE_EQ(cfg.ModelMultipliers.at("qk-v02"), 1.5);

  server->clearCanned();
  CreditEstimate e = auth->EstimateTaskCredits(token, 90, "", "clone_all");  // multiplier 0, 1.5 and 2
  // The reply's own multiplier is 0, so the client uses the model's times the task's: 1.5 x 2 = 3.
  EXPECT_DOUBLE_EQ(e.Multiplier, 3);
  EXPECT_DOUBLE_EQ(e.EstimatedCost, 6);
  // The empty string argument is left out of the query instead of being sent as an empty
  // parameter.
  EXPECT_EQ(server->lastRequestTo("/api/v1/credits/estimate")["query"],
            json({{"durationSec", "90"}, {"taskType", "clone_all"}}));
  // The raw URI also fixes the parameter order and the escaping, which the parsed query cannot
  // show.
  EXPECT_EQ(server->lastRequestTo("/api/v1/credits/estimate")["meta"]["requestUri"],
            "/api/v1/credits/estimate?durationSec=90&taskType=clone_all");
  canned("GET", "/credits/estimate", 200,
         R"({"success":true,"data":{"multiplier":0,"modelMultiplier":0,"taskMultiplier":2,"estimatedCost":1}})");
  // With a model multiplier of 0 the result stays 0 and does not fall back to the task's 2.
  EXPECT_EQ(auth->EstimateDubbingCredits(token, 5, "qk v1&x").Multiplier, 0);
  // The space becomes "+" and the "&" becomes "%26". Unescaped, the "&" would end modelType early
  // and make "x" a parameter of its own.
  EXPECT_EQ(server->lastRequestTo("/api/v1/credits/estimate")["meta"]["requestUri"],
            "/api/v1/credits/estimate?durationSec=5&modelType=qk+v1%26x&taskType=clone_all");
}

TEST_F(AuthServiceTest, PagedHistoriesAndTheirShapes) {
  const std::string token = login();
  CreditTransactionsResponse t = auth->GetCreditTransactions(token, 0, -5);
  // Page 0 and limit -5 are replaced before sending, by page 1 and limit 50.
  EXPECT_EQ(server->lastRequestTo("/api/v1/credits/transactions")["query"], json({{"page", "1"}, {"limit", "50"}}));
  ASSERT_EQ(t.Items.size(), 2u);
  EXPECT_DOUBLE_EQ(t.Items[0].Amount, 100);
  EXPECT_DOUBLE_EQ(t.Items[1].Balance, 87.5);
  EXPECT_EQ(t.Items[1].TaskType, "clone_all");
  canned("GET", "/credits/transactions", 200, R"({"success":true,"data":{"items":[{"id":5}]}})");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the decoder's message open.
  EXPECT_EQ(errorOf([&] {
              auth->GetCreditTransactions(token, 1, 1);
            }).rfind("[PARSE_ERROR] 响应解析失败: json: cannot unmarshal", 0),
            0u);

  TaskListResponse paged = auth->GetTaskList(token, 2, 10);
  ASSERT_EQ(paged.Items.size(), 1u);
  EXPECT_DOUBLE_EQ(paged.Items[0].CreditsCost, 12.5);
  EXPECT_EQ(paged.Page, 2);
  const std::string three = R"([{"id":"a"},{"id":"b"},{"id":"c"}])";
  canned("GET", "/tasks", 200, R"({"success":true,"data":)" + three + "}");
  // A bare array is accepted as a list without paging data: total and limit both become the item
  // count, 3, not the 20 asked for, and the page is 1.
  TaskListResponse bare = auth->GetTaskList(token, 1, 20);
  EXPECT_EQ(bare.Items.size(), 3u);
  EXPECT_EQ(bare.Total, 3);
  EXPECT_EQ(bare.Page, 1);
  EXPECT_EQ(bare.Limit, 3);
  // Without an items array the whole reply counts as empty, so the total of 4 is dropped as well.
  for (const std::string data : {"42", R"({"items":null,"total":4})", R"({"total":4})"}) {
    canned("GET", "/tasks", 200, R"({"success":true,"data":)" + data + "}");
    TaskListResponse none = auth->GetTaskList(token, 1, 20);
    EXPECT_TRUE(none.Items.empty()) << data;
    EXPECT_EQ(none.Total, 0) << data;
  }
  canned("GET", "/tasks", 200, R"({"success":true,"data":{"items":[],"total":0,"page":1,"limit":20}})");
  EXPECT_EQ(auth->GetTaskList(token, 1, 20).Limit, 20) << "an empty list counts as present";
}

TEST_F(AuthServiceTest, OrdersAndPackages) {
  const std::string token = login();
  std::vector<CreditPackage> packages = auth->GetCreditPackages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_DOUBLE_EQ(packages[0].Price, 9.9);
  PaymentOrder order = auth->CreateCreditOrder(token, "p-1");  // answered 201
  // The caller passes only the package id; the client adds the payment method.
  EXPECT_EQ(server->lastRequestTo("/api/v1/credits/orders")["body"],
            json({{"paymentMethod", "alipay"}, {"packageId", "p-1"}}));
  ASSERT_EQ(order.OrderID, "o/1");
  // The id is one path segment: its "/" travels escaped.
  PaymentOrderStatus status = auth->GetCreditOrder(token, order.OrderID);
  EXPECT_EQ(status.ID, "o/1");
  EXPECT_DOUBLE_EQ(status.Amount, 9.9);
  // Unescaped, the id would split into two segments, "orders/o/1", and address another path.
  EXPECT_EQ(server->lastRequestTo("/api/v1/credits/orders/o%2F1")["meta"]["requestUri"],
            "/api/v1/credits/orders/o%2F1");
  EXPECT_EQ(auth->GetCreditOrders(token).size(), 1u);
  canned("GET", "/credits/packages", 200, R"({"success":true})");
  // A success reply without data is a parse error here, while the empty array below is a valid
  // empty list, even without a success flag.
  EXPECT_EQ(errorOf([&] { auth->GetCreditPackages(); }), "[PARSE_ERROR] 响应数据解析失败");
  canned("GET", "/credits/packages", 202, R"({"data":[]})");
  EXPECT_TRUE(auth->GetCreditPackages().empty()) << "any 2xx is success";
  // at() throws if there are fewer than two providers, so a short list fails the test instead of
  // reading past the end.
  EXPECT_EQ(auth->GetASRProviders().at(1).DescriptionZh, "高精度");
}

TEST(AuthServiceOffline, NoBackendMeansNoRequestAndAClearText) {
  // An empty address is what makes the client unconfigured. Login then throws its text, while
  // Heartbeat returns the same code in its result.
  AuthService none("", APIEncryptionConfig{});
  EXPECT_FALSE(none.configured());
  EXPECT_EQ(errorOf([&] { none.Login("a", "b"); }),
            "[BACKEND_NOT_CONFIGURED] 未配置后端服务地址，当前以本地用户身份使用");
  HeartbeatResult hb = none.Heartbeat("t");
  ASSERT_TRUE(hb.error);
  EXPECT_EQ(hb.error->Code, "BACKEND_NOT_CONFIGURED");

  // An address that does not parse is never sent to, sealed or not.
  AuthService broken("127.0.0.1:1/api/v1", standinEncryption());
  EXPECT_EQ(errorOf([&] { broken.GetCreditConfig(); }), "[INTERNAL_ERROR] 请求创建失败");
}

TEST(AuthServiceOffline, AnUnreachableBackendIsANetworkError) {
  // A port nothing listens on.
  AuthService down("http://127.0.0.1:9/api/v1", standinEncryption(), 5s);
  // The code is the same for the three calls below, but the wording differs by call, so each text
  // is checked in full.
  EXPECT_EQ(errorOf([&] { down.Login("a", "b"); }), "[NETWORK_ERROR] 无法连接到服务器，请检查网络连接");
  EXPECT_EQ(errorOf([&] { down.GetTaskList("t", 1, 1); }), "[NETWORK_ERROR] 无法连接到服务器");
  HeartbeatResult hb = down.Heartbeat("t");
  ASSERT_TRUE(hb.error);
  EXPECT_EQ(hb.error->Code, "NETWORK_ERROR");
  EXPECT_EQ(hb.error->Message, "无法连接到服务器，请检查网络");
  // No HTTP reply arrived, so there is no status to report and the field stays 0.
  EXPECT_EQ(hb.error->StatusCode, 0);
}

}  // namespace
