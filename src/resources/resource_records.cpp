// JSON forms of the resource records (catalogue entries, status rows, progress reports, installation
// and download records), the catalogue reply's four shapes, and the small naming rules shared by
// the manager, the recovery and the install plan.
#include "models/record_fields.h"
#include "platform/url.h"
#include "resources/resource_manager.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

namespace {

[[noreturn]] void valueTypeError(const OJ& j, const char* type) {
  throw Error(std::string("json: cannot unmarshal ") + goJsonKind(j) + " into Go value of type " + type);
}

void requireObject(const OJ& j, const char* type) {
  if (!j.is_object() && !j.is_null()) valueTypeError(j, type);
}

}  // namespace

OJ toJson(const ResourcePackageInfo& p) {
  OJ j;
  j["id"] = p.ID;
  j["component"] = p.Component;
  j["name"] = p.Name;
  j["platform"] = p.Platform;
  j["arch"] = p.Arch;
  j["version"] = p.Version;
  j["buildNumber"] = p.BuildNumber;
  j["fileSize"] = p.FileSize;
  j["fileFormat"] = p.FileFormat;
  j["sha256"] = p.SHA256;
  putUnlessEmpty(j, "extractTo", p.ExtractTo);
  putUnlessEmpty(j, "extractRoot", p.ExtractRoot);
  j["required"] = p.Required;
  putUnlessEmpty(j, "description", p.Description);
  j["downloadUrl"] = p.DownloadURL;
  return j;
}

OJ toJson(const LocalResourceStatus& s) {
  OJ j;
  j["component"] = s.Component;
  j["name"] = s.Name;
  j["installed"] = s.Installed;
  putUnlessEmpty(j, "version", s.Version);
  putUnlessZero(j, "buildNumber", s.BuildNumber);
  j["needUpdate"] = s.NeedUpdate;
  if (s.Remote) j["remote"] = toJson(*s.Remote);
  return j;
}

OJ toJson(const ResourceDownloadProgress& p) {
  OJ j;
  j["packageId"] = p.PackageID;
  j["name"] = p.Name;
  j["component"] = p.Component;
  j["status"] = p.Status;
  j["percent"] = p.Percent;
  j["downloaded"] = p.Downloaded;
  j["total"] = p.Total;
  j["speedBps"] = p.SpeedBps;
  putUnlessEmpty(j, "error", p.Error);
  return j;
}

OJ toJson(const ResourceInstallationMetadata& m) {
  OJ j;
  j["schemaVersion"] = m.SchemaVersion;
  putUnlessEmpty(j, "packageId", m.PackageID);
  j["component"] = m.Component;
  j["name"] = m.Name;
  j["version"] = m.Version;
  j["buildNumber"] = m.BuildNumber;
  putUnlessEmpty(j, "installedAt", m.InstalledAt);
  if (!m.InstalledPaths.empty()) j["installedPaths"] = m.InstalledPaths;
  return j;
}

OJ toJson(const DownloadMeta& m) {
  OJ j;
  j["packageId"] = m.PackageID;
  j["name"] = m.Name;
  j["component"] = m.Component;
  j["fileName"] = m.FileName;
  j["totalSize"] = m.TotalSize;
  j["downloaded"] = m.Downloaded;
  j["sha256"] = m.SHA256;
  j["downloadUrl"] = m.DownloadURL;
  j["tempFile"] = m.TempFile;
  j["extractTo"] = m.ExtractTo;
  j["extractRoot"] = m.ExtractRoot;
  j["fileFormat"] = m.FileFormat;
  j["version"] = m.Version;
  j["buildNumber"] = m.BuildNumber;
  if (m.Paused) j["paused"] = true;
  return j;
}

OJ toJson(const std::vector<LocalResourceStatus>& rows) { return jsonArrayOf(rows); }

OJ toJson(const std::vector<ResourceDownloadProgress>& rows) { return jsonArrayOf(rows); }

void fromJson(const OJ& j, ResourcePackageInfo& p) {
  requireObject(j, "ResourcePackageInfo");
  if (j.is_null()) return;
  const FieldReader r(j, "ResourcePackageInfo");
  r.text("id", p.ID);
  r.text("component", p.Component);
  r.text("name", p.Name);
  r.text("platform", p.Platform);
  r.text("arch", p.Arch);
  r.text("version", p.Version);
  r.wholeInt64("buildNumber", p.BuildNumber);
  r.wholeInt64("fileSize", p.FileSize);
  r.text("fileFormat", p.FileFormat);
  r.text("sha256", p.SHA256);
  r.text("extractTo", p.ExtractTo);
  r.text("extractRoot", p.ExtractRoot);
  r.boolean("required", p.Required);
  r.text("description", p.Description);
  r.text("downloadUrl", p.DownloadURL);
}

void fromJson(const OJ& j, ResourceInstallationMetadata& m) {
  requireObject(j, "ResourceInstallationMetadata");
  if (j.is_null()) return;
  const FieldReader r(j, "ResourceInstallationMetadata");
  m.SchemaVersion = 0;
  r.int32("schemaVersion", m.SchemaVersion);
  r.text("packageId", m.PackageID);
  r.text("component", m.Component);
  r.text("name", m.Name);
  r.text("version", m.Version);
  r.wholeInt64("buildNumber", m.BuildNumber);
  r.text("installedAt", m.InstalledAt);
  r.texts("installedPaths", m.InstalledPaths);
}

void fromJson(const OJ& j, DownloadMeta& m) {
  requireObject(j, "DownloadMeta");
  if (j.is_null()) return;
  const FieldReader r(j, "DownloadMeta");
  r.text("packageId", m.PackageID);
  r.text("name", m.Name);
  r.text("component", m.Component);
  r.text("fileName", m.FileName);
  r.wholeInt64("totalSize", m.TotalSize);
  r.wholeInt64("downloaded", m.Downloaded);
  r.text("sha256", m.SHA256);
  r.text("downloadUrl", m.DownloadURL);
  r.text("tempFile", m.TempFile);
  r.text("extractTo", m.ExtractTo);
  r.text("extractRoot", m.ExtractRoot);
  r.text("fileFormat", m.FileFormat);
  r.text("version", m.Version);
  r.wholeInt64("buildNumber", m.BuildNumber);
  r.boolean("paused", m.Paused);
}

std::vector<ResourcePackageInfo> parseResourceList(std::string_view body, const std::string& baseURL) {
  std::vector<ResourcePackageInfo> out;
  try {
    OJ taken = jsonio::parse(body);
    // An envelope's data (even null) replaces the whole reply, then a record's items replace it;
    // an envelope whose success is no boolean is no envelope.
    if (taken.is_object()) {
      auto s = taken.find("success");
      const bool envelope = s == taken.end() || s->is_null() || s->is_boolean();
      auto d = taken.find("data");
      if (envelope && d != taken.end()) {
        OJ data = *d;
        taken = std::move(data);
      }
    }
    if (taken.is_object()) {
      auto items = taken.find("items");
      if (items != taken.end()) {
        OJ list = *items;
        taken = std::move(list);
      }
    }
    if (taken.is_null()) return out;
    if (!taken.is_array()) valueTypeError(taken, "[]ResourcePackageInfo");
    for (const OJ& e : taken) {
      ResourcePackageInfo p;
      fromJson(e, p);
      out.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    throw wrap("解析资源列表失败", e);
  }
  for (auto& p : out) {
    if (p.DownloadURL.empty() && !p.ID.empty()) p.DownloadURL = baseURL + "/resource/" + p.ID + "/download";
  }
  return out;
}

DownloadMeta parseDownloadMeta(std::string_view text) {
  DownloadMeta m;
  fromJson(jsonio::parse(text), m);
  return m;
}

std::string resourceKey(const std::string& component, const std::string& name) {
  if (component == "model") return "model:" + name;
  return component;
}

std::string resourceKey(const ResourcePackageInfo& p) { return resourceKey(p.Component, p.Name); }

std::string resourceMetadataFileName(const std::string& key) { return queryEscape(key) + ".json"; }

bool isPlainPackageID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

std::optional<fs::path> resolveExtractTo(const fs::path& exeDir, const ResourcePackageInfo& p) {
  if (gostr::trimSpace(p.ExtractTo).empty()) return std::nullopt;
  std::string value = p.ExtractTo;
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  const bool volume = value.size() >= 2 && value[1] == ':' &&
                      ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
  const fs::path relative = fs::path(value).lexically_normal();
  bool leaves = relative.is_absolute() || value.front() == '/' || volume;
  if (!leaves) {
    auto first = relative.begin();
    leaves = first != relative.end() && *first == "..";
  }
  if (leaves) throw Error("资源包 extractTo 无效（必须位于程序目录内）: " + p.ExtractTo);
  fs::path joined = (exeDir / relative).lexically_normal();
  // "a/.." cleans to "." and joins to exeDir itself, with a trailing separator.
  if (joined.has_filename() == false && joined != joined.root_path()) joined = joined.parent_path();
  return joined;
}

}  // namespace tarvio
