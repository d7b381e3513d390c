// JSON forms of the account records, as the interface receives them.
#include "backend/auth_service.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

namespace {

void putIf(OJ& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

OJ freeObject(const nlohmann::json& v) { return OJ::parse(v.dump()); }

bool emptyFree(const nlohmann::json& v) { return v.is_null() || (v.is_object() && v.empty()); }

}  // namespace

OJ toJson(const User& v) {
  OJ j;
  j["id"] = v.ID;
  putIf(j, "email", v.Email);
  j["name"] = v.Name;
  j["role"] = v.Role;
  putIf(j, "phone", v.Phone);
  putIf(j, "avatar", v.Avatar);
  putIf(j, "createdAt", v.CreatedAt);
  return j;
}

OJ toJson(const AuthTokens& v) {
  OJ j;
  j["accessToken"] = v.AccessToken;
  j["refreshToken"] = v.RefreshToken;
  j["expiresIn"] = v.ExpiresIn;
  return j;
}

OJ toJson(const LoginResponse& v) {
  OJ j;
  j["user"] = toJson(v.user);
  j["tokens"] = toJson(v.tokens);
  return j;
}

OJ toJson(const WechatQRSession& v) {
  OJ j;
  j["state"] = v.State;
  j["qrUrl"] = v.QrURL;
  j["expiresAt"] = v.ExpiresAt;
  return j;
}

OJ toJson(const UserCredits& v) {
  OJ j;
  j["balance"] = v.Balance;
  j["totalCharged"] = v.TotalCharged;
  j["totalConsumed"] = v.TotalConsumed;
  return j;
}

OJ toJson(const CreditConfig& v) {
  OJ j;
  j["creditsPerMinute"] = v.CreditsPerMinute;
  OJ models = OJ::object(), tasks = OJ::object();
  for (const auto& [k, m] : v.ModelMultipliers) models[k] = m;
  for (const auto& [k, m] : v.TaskTypeMultipliers) tasks[k] = m;
  j["modelMultipliers"] = std::move(models);
  j["taskTypeMultipliers"] = std::move(tasks);
  return j;
}

OJ toJson(const CreditEstimate& v) {
  OJ j;
  j["durationSec"] = v.DurationSec;
  j["modelType"] = v.ModelType;
  j["taskType"] = v.TaskType;
  j["creditsPerMinute"] = v.CreditsPerMinute;
  j["multiplier"] = v.Multiplier;
  j["modelMultiplier"] = v.ModelMultiplier;
  j["taskMultiplier"] = v.TaskMultiplier;
  j["estimatedCost"] = v.EstimatedCost;
  return j;
}

OJ toJson(const CreditTransaction& v) {
  OJ j;
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["amount"] = v.Amount;
  j["balance"] = v.Balance;
  j["description"] = v.Description;
  putIf(j, "taskId", v.TaskID);
  putIf(j, "taskType", v.TaskType);
  j["createdAt"] = v.CreatedAt;
  return j;
}

OJ toJson(const CreditTransactionsResponse& v) {
  OJ j;
  OJ items = OJ::array();
  for (const auto& t : v.Items) items.push_back(toJson(t));
  j["items"] = std::move(items);
  j["total"] = v.Total;
  j["page"] = v.Page;
  j["limit"] = v.Limit;
  return j;
}

OJ toJson(const TaskRecord& v) {
  OJ j;
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["status"] = v.Status;
  j["creditsCost"] = v.CreditsCost;
  if (!emptyFree(v.InputData)) j["inputData"] = freeObject(v.InputData);
  if (!emptyFree(v.OutputData)) j["outputData"] = freeObject(v.OutputData);
  j["createdAt"] = v.CreatedAt;
  putIf(j, "completedAt", v.CompletedAt);
  putIf(j, "projectId", v.ProjectID);
  putIf(j, "errorMessage", v.ErrorMessage);
  return j;
}

OJ toJson(const TaskListResponse& v) {
  OJ j;
  OJ items = OJ::array();
  for (const auto& t : v.Items) items.push_back(toJson(t));
  j["items"] = std::move(items);
  j["total"] = v.Total;
  j["page"] = v.Page;
  j["limit"] = v.Limit;
  return j;
}

OJ toJson(const CreditPackage& v) {
  OJ j;
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["credits"] = v.Credits;
  j["bonusCredits"] = v.BonusCredits;
  j["totalCredits"] = v.TotalCredits;
  j["price"] = v.Price;
  j["description"] = v.Description;
  return j;
}

OJ toJson(const std::vector<CreditPackage>& v) {
  OJ j = OJ::array();
  for (const auto& p : v) j.push_back(toJson(p));
  return j;
}

OJ toJson(const PaymentOrder& v) {
  OJ j;
  j["orderId"] = v.OrderID;
  j["amount"] = v.Amount;
  j["status"] = v.Status;
  j["paymentMethod"] = v.PaymentMethod;
  j["paymentUrl"] = v.PaymentURL;
  j["expiresAt"] = v.ExpiresAt;
  j["credits"] = v.Credits;
  j["bonusCredits"] = v.BonusCredits;
  return j;
}

OJ toJson(const PaymentOrderStatus& v) {
  OJ j;
  j["id"] = v.ID;
  putIf(j, "planName", v.PlanName);
  if (v.Credits != 0) j["credits"] = v.Credits;
  if (v.BonusCredits != 0) j["bonusCredits"] = v.BonusCredits;
  j["amount"] = v.Amount;
  j["status"] = v.Status;
  j["paymentMethod"] = v.PaymentMethod;
  putIf(j, "outTradeNo", v.OutTradeNo);
  putIf(j, "paymentId", v.PaymentID);
  putIf(j, "paidAt", v.PaidAt);
  putIf(j, "expiresAt", v.ExpiresAt);
  j["createdAt"] = v.CreatedAt;
  return j;
}

OJ toJson(const std::vector<PaymentOrderStatus>& v) {
  OJ j = OJ::array();
  for (const auto& p : v) j.push_back(toJson(p));
  return j;
}

OJ toJson(const APIError& v) {
  OJ j;
  j["statusCode"] = v.StatusCode;
  j["code"] = v.Code;
  j["message"] = v.Message;
  j["error"] = v.ErrorText;
  return j;
}

OJ toJson(const HeartbeatResponse& v) {
  OJ j;
  j["valid"] = v.Valid;
  j["user"] = toJson(v.user);
  j["serverTime"] = v.ServerTime;
  return j;
}

OJ toJson(const CreditLogEntry& v) {
  OJ j;
  j["type"] = v.Type;
  j["serviceMode"] = v.ServiceMode;
  putIf(j, "model", v.Model);
  if (v.DurationSec != 0) j["durationSec"] = v.DurationSec;
  if (v.SegmentCount != 0) j["segmentCount"] = v.SegmentCount;
  putIf(j, "segmentId", v.SegmentID);
  j["creditsCost"] = v.CreditsCost;
  if (v.BalanceBefore != 0) j["balanceBefore"] = v.BalanceBefore;
  if (v.BalanceAfter != 0) j["balanceAfter"] = v.BalanceAfter;
  putIf(j, "outputPath", v.OutputPath);
  j["status"] = v.Status;
  putIf(j, "errorMessage", v.ErrorMessage);
  putIf(j, "projectName", v.ProjectName);
  return j;
}

}  // namespace tarvio
