// JSON forms of the update records: towards the interface (events and bound results) and from
// the backend's release check.
#include "resources/ota_service.h"
#include "resources/record_decoder.h"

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

// One table of keys and members serves both directions: encodeFields walks it for toJson and
// decodeFields for fromJson, so a field added here is written and read under the same key. The
// order of the calls is the key order of the output, since OJ keeps insertion order.
template <RecordOf<OTAReleaseInfo> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("component", r.Component);
  v("platform", r.Platform);
  v("arch", r.Arch);
  v("channel", r.Channel);
  v("version", r.Version);
  v("buildNumber", r.BuildNumber);
  v("fileName", r.FileName);
  v("fileSize", r.FileSize);
  v("fileFormat", r.FileFormat);
  v("sha256", r.SHA256);
  v("extractRoot", r.ExtractRoot, Omit::WhenEmpty);
  v("forced", r.Forced);
  v("minSupportedVersion", r.MinSupportedVersion, Omit::WhenEmpty);
  v("releaseNotes", r.ReleaseNotes, Omit::WhenEmpty);
  v("publishedAt", r.PublishedAt, Omit::WhenEmpty);
  v("downloadUrl", r.DownloadURL);
  v("downloadUrlExpiresIn", r.DownloadURLExpiresIn, Omit::WhenEmpty);
}

OJ toJson(const OTAReleaseInfo& r) { return encodeFields(r); }

OJ toJson(const OTACheckResponse& r) {
  OJ j;
  j["hasUpdate"] = r.HasUpdate;
  j["mustUpdate"] = r.MustUpdate;
  // Without a release the key stays in the object with the value null, whereas the putUnlessEmpty
  // fields of OTAProgress are meant to drop out.
  j["latest"] = r.Latest ? toJson(*r.Latest) : OJ(nullptr);
  j["current"] = toJson(r.Current);
  return j;
}

OJ toJson(const OTAProgress& p) {
  OJ j;
  j["component"] = p.Component;
  j["status"] = p.Status;
  putUnlessEmpty(j, "version", p.Version);
  // Numbers are written even at 0, so percent, downloaded and total are present in each record.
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
  // A null leaves r as the caller made it, so a fresh record keeps its defaults.
  if (j.is_null()) return;
  if (!j.is_object()) throwUnmarshalFieldError(j, "OTAReleaseInfo", "services.OTAReleaseInfo");
  decodeFields(j, "OTAReleaseInfo", r);
}

// The reply record of the release check: {hasUpdate, mustUpdate, latest}.
void decodeCheckReply(const OJ& j, OTACheckResponse& out) {
  // A null reply is refused here, unlike in fromJson, because null is no object either.
  if (!j.is_object()) throwUnmarshalFieldError(j, "", "services.OTACheckResponse");
  const FieldReader f(j, "OTACheckResponse");
  f.boolean("hasUpdate", out.HasUpdate);
  f.boolean("mustUpdate", out.MustUpdate);
  if (const OJ* latest = f.value("latest")) {
    if (!latest->is_object()) f.fail(*latest, "latest", "services.OTAReleaseInfo");
    // Decoded into a local record first: if a field fails, the exception leaves out.Latest as it
    // was.
    OTAReleaseInfo r;
    fromJson(*latest, r);
    out.Latest = std::move(r);
  }
}

}  // namespace tarvio
