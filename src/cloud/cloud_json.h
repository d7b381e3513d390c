#pragma once
// Reading the backend's records and the area's own files. Strict readers (read*) follow Go's
// decoder: a missing or null key leaves the field as it is, a value of another type throws.
// Lenient readers (*Of) serve the free result objects, where a value of another type counts as
// absent.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvio::cloudjson {

void readText(const nlohmann::ordered_json& j, const char* key, std::string& out);
void readInt(const nlohmann::ordered_json& j, const char* key, int& out);
void readInt64(const nlohmann::ordered_json& j, const char* key, std::int64_t& out);
void readNumber(const nlohmann::ordered_json& j, const char* key, double& out);
void readBool(const nlohmann::ordered_json& j, const char* key, bool& out);
// Any JSON value, kept as it is (null stays null).
void readAny(const nlohmann::ordered_json& j, const char* key, nlohmann::json& out);

// Lenient: on a JSON object; anything else reads as absent.
std::string textOf(const nlohmann::json& j, const char* key);
double numberOf(const nlohmann::json& j, const char* key);
bool boolOf(const nlohmann::json& j, const char* key);
bool isTextAt(const nlohmann::json& j, const char* key);
bool isNumberAt(const nlohmann::json& j, const char* key);
bool isBoolAt(const nlohmann::json& j, const char* key);
bool isObjectAt(const nlohmann::json& j, const char* key);
// The member, or a null value.
const nlohmann::json& memberOf(const nlohmann::json& j, const char* key);

}  // namespace tarvio::cloudjson
