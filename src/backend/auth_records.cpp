// JSON forms of the account records, as the interface receives them.
#include "backend/auth_fields.h"
#include "models/free_json.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

namespace {

// Free reports (a task's input and output data) are left out when null or an empty object.
struct AccountEncoder : FieldEncoder {
  using FieldEncoder::operator();
  // Declaring this overload would hide the inherited operator() set, hence the using declaration
  // above; without it, texts, numbers and nested records could no longer be encoded through this
  // type.
  void operator()(const char* key, const nlohmann::json& value, Omit omit = Omit::Never) {
    // Only null and {} count as empty: an empty array, "" or 0 is still written. Under Omit::Never
    // even a null is written, so the key stays present.
    const bool empty = value.is_null() || (value.is_object() && value.empty());
    if (omit == Omit::WhenEmpty && empty) return;
    out[key] = toOrderedJson(value);
  }
};

// The single-record toJson overloads go through here, so a change to AccountEncoder reaches them
// together; the two vector overloads build their array with jsonArrayOf instead.
template <class R>
OJ encode(const R& record) {
  return encodeFields<AccountEncoder>(record);
}

}  // namespace

OJ toJson(const User& v) { return encode(v); }
OJ toJson(const AuthTokens& v) { return encode(v); }
OJ toJson(const LoginResponse& v) { return encode(v); }
OJ toJson(const WechatQRSession& v) { return encode(v); }
OJ toJson(const UserCredits& v) { return encode(v); }
OJ toJson(const CreditConfig& v) { return encode(v); }
OJ toJson(const CreditEstimate& v) { return encode(v); }
OJ toJson(const CreditTransaction& v) { return encode(v); }
OJ toJson(const CreditTransactionsResponse& v) { return encode(v); }
OJ toJson(const TaskRecord& v) { return encode(v); }
OJ toJson(const TaskListResponse& v) { return encode(v); }
OJ toJson(const CreditPackage& v) { return encode(v); }
OJ toJson(const std::vector<CreditPackage>& v) { return jsonArrayOf(v); }
OJ toJson(const PaymentOrder& v) { return encode(v); }
OJ toJson(const PaymentOrderStatus& v) { return encode(v); }
OJ toJson(const std::vector<PaymentOrderStatus>& v) { return jsonArrayOf(v); }
OJ toJson(const APIError& v) { return encode(v); }
OJ toJson(const HeartbeatResponse& v) { return encode(v); }
OJ toJson(const CreditLogEntry& v) { return encode(v); }

}  // namespace tarvio
