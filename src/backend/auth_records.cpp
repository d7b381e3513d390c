// JSON forms of the account records, as the interface receives them.
#include "backend/auth_service.h"
#include "models/free_json.h"
#include "models/record_fields.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

namespace {

bool emptyFree(const nlohmann::json& v) { return v.is_null() || (v.is_object() && v.empty()); }

template <class T>
OJ pagedToJson(const PagedList<T>& v) {
  OJ j;
  j["items"] = jsonArrayOf(v.Items);
  j["total"] = v.Total;
  j["page"] = v.Page;
  j["limit"] = v.Limit;
  return j;
}

}  // namespace

OJ toJson(const User& v) {
  OJ j;
  j["id"] = v.ID;
  putUnlessEmpty(j, "email", v.Email);
  j["name"] = v.Name;
  j["role"] = v.Role;
  putUnlessEmpty(j, "phone", v.Phone);
  putUnlessEmpty(j, "avatar", v.Avatar);
  putUnlessEmpty(j, "createdAt", v.CreatedAt);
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
  j["modelMultipliers"] = jsonObjectOf(v.ModelMultipliers);
  j["taskTypeMultipliers"] = jsonObjectOf(v.TaskTypeMultipliers);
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
  putUnlessEmpty(j, "taskId", v.TaskID);
  putUnlessEmpty(j, "taskType", v.TaskType);
  j["createdAt"] = v.CreatedAt;
  return j;
}

OJ toJson(const CreditTransactionsResponse& v) { return pagedToJson(v); }

OJ toJson(const TaskRecord& v) {
  OJ j;
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["status"] = v.Status;
  j["creditsCost"] = v.CreditsCost;
  if (!emptyFree(v.InputData)) j["inputData"] = toOrderedJson(v.InputData);
  if (!emptyFree(v.OutputData)) j["outputData"] = toOrderedJson(v.OutputData);
  j["createdAt"] = v.CreatedAt;
  putUnlessEmpty(j, "completedAt", v.CompletedAt);
  putUnlessEmpty(j, "projectId", v.ProjectID);
  putUnlessEmpty(j, "errorMessage", v.ErrorMessage);
  return j;
}

OJ toJson(const TaskListResponse& v) { return pagedToJson(v); }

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

OJ toJson(const std::vector<CreditPackage>& v) { return jsonArrayOf(v); }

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
  putUnlessEmpty(j, "planName", v.PlanName);
  putUnlessZero(j, "credits", v.Credits);
  putUnlessZero(j, "bonusCredits", v.BonusCredits);
  j["amount"] = v.Amount;
  j["status"] = v.Status;
  j["paymentMethod"] = v.PaymentMethod;
  putUnlessEmpty(j, "outTradeNo", v.OutTradeNo);
  putUnlessEmpty(j, "paymentId", v.PaymentID);
  putUnlessEmpty(j, "paidAt", v.PaidAt);
  putUnlessEmpty(j, "expiresAt", v.ExpiresAt);
  j["createdAt"] = v.CreatedAt;
  return j;
}

OJ toJson(const std::vector<PaymentOrderStatus>& v) { return jsonArrayOf(v); }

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
  putUnlessEmpty(j, "model", v.Model);
  putUnlessZero(j, "durationSec", v.DurationSec);
  putUnlessZero(j, "segmentCount", v.SegmentCount);
  putUnlessEmpty(j, "segmentId", v.SegmentID);
  j["creditsCost"] = v.CreditsCost;
  putUnlessZero(j, "balanceBefore", v.BalanceBefore);
  putUnlessZero(j, "balanceAfter", v.BalanceAfter);
  putUnlessEmpty(j, "outputPath", v.OutputPath);
  j["status"] = v.Status;
  putUnlessEmpty(j, "errorMessage", v.ErrorMessage);
  putUnlessEmpty(j, "projectName", v.ProjectName);
  return j;
}

}  // namespace tarvio
