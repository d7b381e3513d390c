// JSON forms of the update records: towards the interface (events and bound results) and from
// the backend's release check.
#include "models/record_fields.h"
#include "resources/ota_service.h"

namespace tarvio {

using OJ = nlohmann::ordered_json;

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
  putUnlessEmpty(j, "extractRoot", r.ExtractRoot);
  j["forced"] = r.Forced;
  putUnlessEmpty(j, "minSupportedVersion", r.MinSupportedVersion);
  putUnlessEmpty(j, "releaseNotes", r.ReleaseNotes);
  putUnlessEmpty(j, "publishedAt", r.PublishedAt);
  j["downloadUrl"] = r.DownloadURL;
  putUnlessZero(j, "downloadUrlExpiresIn", r.DownloadURLExpiresIn);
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
  putUnlessEmpty(j, "version", p.Version);
  j["percent"] = p.Percent;
  j["downloaded"] = p.Downloaded;
  j["total"] = p.Total;
  j["speedBps"] = p.SpeedBps;
  putUnlessEmpty(j, "message", p.Message);
  putUnlessEmpty(j, "error", p.Error);
  j["updatedAt"] = p.UpdatedAt;
  return j;
}

OJ toJson(const std::map<std::string, OTACheckResponse>& m) { return jsonObjectOf(m); }

OJ toJson(const std::map<std::string, OTAProgress>& m) { return jsonObjectOf(m); }

void fromJson(const OJ& j, OTAReleaseInfo& r) {
  if (j.is_null()) return;
  if (!j.is_object()) throwUnmarshalFieldError(j, "OTAReleaseInfo", "services.OTAReleaseInfo");
  const FieldReader f(j, "OTAReleaseInfo");
  f.text("id", r.ID);
  f.text("component", r.Component);
  f.text("platform", r.Platform);
  f.text("arch", r.Arch);
  f.text("channel", r.Channel);
  f.text("version", r.Version);
  f.wholeInt64("buildNumber", r.BuildNumber);
  f.text("fileName", r.FileName);
  f.wholeInt64("fileSize", r.FileSize);
  f.text("fileFormat", r.FileFormat);
  f.text("sha256", r.SHA256);
  f.text("extractRoot", r.ExtractRoot);
  f.boolean("forced", r.Forced);
  f.text("minSupportedVersion", r.MinSupportedVersion);
  f.text("releaseNotes", r.ReleaseNotes);
  f.text("publishedAt", r.PublishedAt);
  f.text("downloadUrl", r.DownloadURL);
  f.wholeInt64("downloadUrlExpiresIn", r.DownloadURLExpiresIn);
}

// The reply record of the release check: {hasUpdate, mustUpdate, latest}.
void decodeCheckReply(const OJ& j, OTACheckResponse& out) {
  if (!j.is_object()) throwUnmarshalFieldError(j, "", "services.OTACheckResponse");
  const FieldReader f(j, "OTACheckResponse");
  f.boolean("hasUpdate", out.HasUpdate);
  f.boolean("mustUpdate", out.MustUpdate);
  if (const OJ* latest = f.value("latest")) {
    if (!latest->is_object()) f.fail(*latest, "latest", "services.OTAReleaseInfo");
    OTAReleaseInfo r;
    fromJson(*latest, r);
    out.Latest = std::move(r);
  }
}

}  // namespace tarvio
