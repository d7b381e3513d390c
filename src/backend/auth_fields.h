/*
 * Pairs each account record's JSON keys with its members and leaves what happens to a pair to the
 * visitor. A call passes a record and a visitor, the RecordOf constraint picks the overload, and
 * the body calls the visitor once per field, in the order written. The visitor is taken by
 * non-const reference, so it can gather state from one field to the next. It must accept both call
 * forms, with and without the Omit mark.
 */
#pragma once
// The keys of the account records, listed once for both directions: the JSON forms the interface
// receives (auth_records.cpp) and the decoding of the backend's replies (auth_service.cpp). Each
// `fields` visits a record's fields in key order; `R` is the record, const or not.
#include "backend/auth_service.h"
#include "models/record_fields.h"

namespace tarvio {

// R is deduced from the argument: a const User gives the visitor read-only members, a plain one
// gives members it can assign. The overloads have the same parameters, so without the constraint a
// call would be ambiguous.
template <RecordOf<User> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("email", r.Email, Omit::WhenEmpty);
  v("name", r.Name);
  v("role", r.Role);
  v("phone", r.Phone, Omit::WhenEmpty);
  v("avatar", r.Avatar, Omit::WhenEmpty);
  v("createdAt", r.CreatedAt, Omit::WhenEmpty);
}

template <RecordOf<AuthTokens> R, class V>
void fields(R& r, V& v) {
  v("accessToken", r.AccessToken);
  v("refreshToken", r.RefreshToken);
  v("expiresIn", r.ExpiresIn);
}

// Each nested record is handed over whole under its key, so the visitor has to descend into it
// itself.
template <RecordOf<LoginResponse> R, class V>
void fields(R& r, V& v) {
  v("user", r.user);
  v("tokens", r.tokens);
}

template <RecordOf<WechatQRSession> R, class V>
void fields(R& r, V& v) {
  v("state", r.State);
  v("qrUrl", r.QrURL);
  v("expiresAt", r.ExpiresAt);
}

template <RecordOf<UserCredits> R, class V>
void fields(R& r, V& v) {
  v("balance", r.Balance);
  v("totalCharged", r.TotalCharged);
  v("totalConsumed", r.TotalConsumed);
}

template <RecordOf<CreditConfig> R, class V>
void fields(R& r, V& v) {
  v("creditsPerMinute", r.CreditsPerMinute);
  v("modelMultipliers", r.ModelMultipliers);
  v("taskTypeMultipliers", r.TaskTypeMultipliers);
}

// Nothing is calculated here: estimatedCost is passed as it stands, not derived again from the
// rate and the multipliers.
template <RecordOf<CreditEstimate> R, class V>
void fields(R& r, V& v) {
  v("durationSec", r.DurationSec);
  v("modelType", r.ModelType);
  v("taskType", r.TaskType);
  v("creditsPerMinute", r.CreditsPerMinute);
  v("multiplier", r.Multiplier);
  v("modelMultiplier", r.ModelMultiplier);
  v("taskMultiplier", r.TaskMultiplier);
  v("estimatedCost", r.EstimatedCost);
}

template <RecordOf<CreditTransaction> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("type", r.Type);
  v("amount", r.Amount);
  v("balance", r.Balance);
  v("description", r.Description);
  v("taskId", r.TaskID, Omit::WhenEmpty);
  v("taskType", r.TaskType, Omit::WhenEmpty);
  v("createdAt", r.CreatedAt);
}

template <RecordOf<TaskRecord> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("type", r.Type);
  v("status", r.Status);
  v("creditsCost", r.CreditsCost);
  v("inputData", r.InputData, Omit::WhenEmpty);
  v("outputData", r.OutputData, Omit::WhenEmpty);
  v("createdAt", r.CreatedAt);
  v("completedAt", r.CompletedAt, Omit::WhenEmpty);
  v("projectId", r.ProjectID, Omit::WhenEmpty);
  v("errorMessage", r.ErrorMessage, Omit::WhenEmpty);
}

// One body serves both paged lists, so it must compile for either type; a key that only one of
// them has would need an overload of its own.
template <class R, class V>
requires RecordOf<R, CreditTransactionsResponse> || RecordOf<R, TaskListResponse>
void fields(R& r, V& v) {
  v("items", r.Items);
  v("total", r.Total);
  v("page", r.Page);
  v("limit", r.Limit);
}

// totalCredits is a field in its own right and isn't checked against the others: 100 credits, a
// bonus of 20 and a total of 130 would pass through unchanged.
template <RecordOf<CreditPackage> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("name", r.Name);
  v("credits", r.Credits);
  v("bonusCredits", r.BonusCredits);
  v("totalCredits", r.TotalCredits);
  v("price", r.Price);
  v("description", r.Description);
}

template <RecordOf<PaymentOrder> R, class V>
void fields(R& r, V& v) {
  v("orderId", r.OrderID);
  v("amount", r.Amount);
  v("status", r.Status);
  v("paymentMethod", r.PaymentMethod);
  v("paymentUrl", r.PaymentURL);
  v("expiresAt", r.ExpiresAt);
  v("credits", r.Credits);
  v("bonusCredits", r.BonusCredits);
}

// Not interchangeable with PaymentOrder: the order's key is "id" here and "orderId" there, and the
// credit amounts carry the Omit mark only here.
template <RecordOf<PaymentOrderStatus> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("planName", r.PlanName, Omit::WhenEmpty);
  v("credits", r.Credits, Omit::WhenEmpty);
  v("bonusCredits", r.BonusCredits, Omit::WhenEmpty);
  v("amount", r.Amount);
  v("status", r.Status);
  v("paymentMethod", r.PaymentMethod);
  v("outTradeNo", r.OutTradeNo, Omit::WhenEmpty);
  v("paymentId", r.PaymentID, Omit::WhenEmpty);
  v("paidAt", r.PaidAt, Omit::WhenEmpty);
  v("expiresAt", r.ExpiresAt, Omit::WhenEmpty);
  v("createdAt", r.CreatedAt);
}

template <RecordOf<APIError> R, class V>
void fields(R& r, V& v) {
  v("statusCode", r.StatusCode);
  v("code", r.Code);
  v("message", r.Message);
  // The member's name differs from its key, so the string here is what ties ErrorText to "error".
  v("error", r.ErrorText);
}

template <RecordOf<HeartbeatResponse> R, class V>
void fields(R& r, V& v) {
  v("valid", r.Valid);
  v("user", r.user);
  v("serverTime", r.ServerTime);
}

// creditsCost carries no Omit mark, while the balances before and after do, so a visitor can treat
// an unset balance differently from a cost of 0.
template <RecordOf<CreditLogEntry> R, class V>
void fields(R& r, V& v) {
  v("type", r.Type);
  v("serviceMode", r.ServiceMode);
  v("model", r.Model, Omit::WhenEmpty);
  v("durationSec", r.DurationSec, Omit::WhenEmpty);
  v("segmentCount", r.SegmentCount, Omit::WhenEmpty);
  v("segmentId", r.SegmentID, Omit::WhenEmpty);
  v("creditsCost", r.CreditsCost);
  v("balanceBefore", r.BalanceBefore, Omit::WhenEmpty);
  v("balanceAfter", r.BalanceAfter, Omit::WhenEmpty);
  v("outputPath", r.OutputPath, Omit::WhenEmpty);
  v("status", r.Status);
  v("errorMessage", r.ErrorMessage, Omit::WhenEmpty);
  v("projectName", r.ProjectName, Omit::WhenEmpty);
}

}  // namespace tarvio
