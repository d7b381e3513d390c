/*
 * Turns a JSON version record into an EmbeddedVersionInfo and keeps one decoded copy for the life
 * of the process. embeddedVersionInfo picks the text, parseEmbeddedVersionInfo runs decode on it,
 * and decode throws at the first field of the wrong type, which the parser turns into a line on
 * stderr and the fallback record.
 */
#include "app/version_info.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/embedded_files.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/time_util.h"

// A program built for browser tests against the backend stand-in links a record of its own here
// (the stand-in's public key); the shipped program has none and uses the embedded record.
extern "C" const char* tarvio_version_record_override() __attribute__((weak));

namespace tarvio {

namespace {

// A missing or null key leaves `out` as it was; a value of another type throws, which rejects the
// whole record.
void readText(const nlohmann::ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw Error(std::string("version.json: ") + key + " is not text");
  out = it->get<std::string>();
}

EmbeddedVersionInfo decode(std::string_view text) {
  auto doc = jsonio::parse(text);
  EmbeddedVersionInfo v;
  if (doc.is_null()) return v;
  if (!doc.is_object()) throw Error("version.json: not an object");
  readText(doc, "version", v.version);
  if (auto it = doc.find("buildNumber"); it != doc.end() && !it->is_null()) {
    // A number held as floating point is refused, even a whole one such as 3.0.
    if (!it->is_number_integer()) throw Error("version.json: buildNumber is not an integer");
    v.buildNumber = it->get<int64_t>();
  }
  readText(doc, "channel", v.channel);
  if (auto it = doc.find("apiEncryption"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw Error("version.json: apiEncryption is not an object");
    readText(*it, "keyId", v.apiKeyID);
    readText(*it, "serverPublicKey", v.apiServerPublicKey);
  }
  return v;
}

}  // namespace

EmbeddedVersionInfo parseEmbeddedVersionInfo(std::string_view text) {
  try {
    return decode(text);
  } catch (const std::exception& e) {
    std::string line = timeutil::formatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") +
                       " [version] failed to parse embedded version.json: " + e.what() + "\n";
    std::fputs(line.c_str(), stderr);
    // Starts from a fresh record so that nothing read before the failure survives: a good version
    // followed by a textual buildNumber still gives "0.0.0".
    EmbeddedVersionInfo v;
    v.version = "0.0.0";
    v.buildNumber = 0;
    v.channel = "dev";
    v.apiKeyID = "invalid-version-json";
    v.apiServerPublicKey.clear();
    return v;
  }
}

const EmbeddedVersionInfo& embeddedVersionInfo() {
  static const EmbeddedVersionInfo info = [] {
    // The function's address is null when no definition is linked in, so it must be tested before
    // the call; an override that returns null also falls through to the embedded record.
    if (tarvio_version_record_override) {
      if (const char* own = tarvio_version_record_override()) return parseEmbeddedVersionInfo(own);
    }
    auto text = embedded::find("resources/version.json");
    return parseEmbeddedVersionInfo(text ? *text : std::string_view());
  }();
  return info;
}

}  // namespace tarvio
