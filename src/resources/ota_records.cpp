// JSON forms of the update records: towards the interface (events and bound results) and from
// the backend's release check.
#include <cmath>

#include <nlohmann/json.hpp>

#include "resources/ota_service.h"
#include "util/errors.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

namespace {

const char* kindOf(const OJ& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

[[noreturn]] void typeError(const OJ& v, const std::string& field, const char* want) {
  throw Error(std::string("json: cannot unmarshal ") + kindOf(v) + " into Go struct field " + field + " of type " +
              want);
}

void readString(const OJ& j, const char* key, const std::string& field, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) typeError(*it, field, "string");
  out = it->get<std::string>();
}

void readBool(const OJ& j, const char* key, const std::string& field, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) typeError(*it, field, "bool");
  out = it->get<bool>();
}

void readInt(const OJ& j, const char* key, const std::string& field, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      typeError(*it, field, "int64");
    }
    out = it->get<std::int64_t>();
    return;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  typeError(*it, field, "int64");
}

}  // namespace

OJ toJson(const OTAClientVersion& v) {
  OJ j;
  j["component"] = v.Component;
  j["platform"] = v.Platform;
  j["arch"] = v.Arch;
  j["channel"] = v.Channel;
  j["version"] = v.Version;
  j["buildNumber"] = v.BuildNumber;
  return j;
}

OJ toJson(const OTAReleaseInfo& r) {
  OJ j;
  j["id"] = r.ID;
  j["component"] = r.Component;
  j["platform"] = r.Platform;
  j["arch"] = r.Arch;
  j["channel"] = r.Channel;
  j["version"] = r.Version;
  j["buildNumber"] = r.BuildNumber;
  j["fileName"] = r.FileName;
  j["fileSize"] = r.FileSize;
  j["fileFormat"] = r.FileFormat;
  j["sha256"] = r.SHA256;
  if (!r.ExtractRoot.empty()) j["extractRoot"] = r.ExtractRoot;
  j["forced"] = r.Forced;
  if (!r.MinSupportedVersion.empty()) j["minSupportedVersion"] = r.MinSupportedVersion;
  if (!r.ReleaseNotes.empty()) j["releaseNotes"] = r.ReleaseNotes;
  if (!r.PublishedAt.empty()) j["publishedAt"] = r.PublishedAt;
  j["downloadUrl"] = r.DownloadURL;
  if (r.DownloadURLExpiresIn != 0) j["downloadUrlExpiresIn"] = r.DownloadURLExpiresIn;
  return j;
}

OJ toJson(const OTACheckResponse& r) {
  OJ j;
  j["hasUpdate"] = r.HasUpdate;
  j["mustUpdate"] = r.MustUpdate;
  j["latest"] = r.Latest ? toJson(*r.Latest) : OJ(nullptr);
  j["current"] = toJson(r.Current);
  return j;
}

OJ toJson(const OTAProgress& p) {
  OJ j;
  j["component"] = p.Component;
  j["status"] = p.Status;
  if (!p.Version.empty()) j["version"] = p.Version;
  j["percent"] = p.Percent;
  j["downloaded"] = p.Downloaded;
  j["total"] = p.Total;
  j["speedBps"] = p.SpeedBps;
  if (!p.Message.empty()) j["message"] = p.Message;
  if (!p.Error.empty()) j["error"] = p.Error;
  j["updatedAt"] = p.UpdatedAt;
  return j;
}

OJ toJson(const std::map<std::string, OTACheckResponse>& m) {
  OJ j = OJ::object();
  for (const auto& [k, v] : m) j[k] = toJson(v);
  return j;
}

OJ toJson(const std::map<std::string, OTAProgress>& m) {
  OJ j = OJ::object();
  for (const auto& [k, v] : m) j[k] = toJson(v);
  return j;
}

void fromJson(const OJ& j, OTAReleaseInfo& r) {
  if (j.is_null()) return;
  if (!j.is_object()) typeError(j, "OTAReleaseInfo", "services.OTAReleaseInfo");
  const std::string s = "OTAReleaseInfo.";
  readString(j, "id", s + "id", r.ID);
  readString(j, "component", s + "component", r.Component);
  readString(j, "platform", s + "platform", r.Platform);
  readString(j, "arch", s + "arch", r.Arch);
  readString(j, "channel", s + "channel", r.Channel);
  readString(j, "version", s + "version", r.Version);
  readInt(j, "buildNumber", s + "buildNumber", r.BuildNumber);
  readString(j, "fileName", s + "fileName", r.FileName);
  readInt(j, "fileSize", s + "fileSize", r.FileSize);
  readString(j, "fileFormat", s + "fileFormat", r.FileFormat);
  readString(j, "sha256", s + "sha256", r.SHA256);
  readString(j, "extractRoot", s + "extractRoot", r.ExtractRoot);
  readBool(j, "forced", s + "forced", r.Forced);
  readString(j, "minSupportedVersion", s + "minSupportedVersion", r.MinSupportedVersion);
  readString(j, "releaseNotes", s + "releaseNotes", r.ReleaseNotes);
  readString(j, "publishedAt", s + "publishedAt", r.PublishedAt);
  readString(j, "downloadUrl", s + "downloadUrl", r.DownloadURL);
  readInt(j, "downloadUrlExpiresIn", s + "downloadUrlExpiresIn", r.DownloadURLExpiresIn);
}

// The reply record of the release check: {hasUpdate, mustUpdate, latest}.
void decodeCheckReply(const OJ& j, OTACheckResponse& out) {
  if (!j.is_object()) typeError(j, "", "services.OTACheckResponse");
  readBool(j, "hasUpdate", "OTACheckResponse.hasUpdate", out.HasUpdate);
  readBool(j, "mustUpdate", "OTACheckResponse.mustUpdate", out.MustUpdate);
  auto it = j.find("latest");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) typeError(*it, "OTACheckResponse.latest", "services.OTAReleaseInfo");
    OTAReleaseInfo r;
    fromJson(*it, r);
    out.Latest = std::move(r);
  }
}

}  // namespace tarvio
