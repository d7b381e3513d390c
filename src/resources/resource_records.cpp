// JSON forms of the resource records (catalogue entries, status rows, progress reports, installation
// and download records), the catalogue reply's four shapes, and the small naming rules shared by
// the manager, the recovery and the install plan.
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/url.h"
#include "resources/resource_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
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

[[noreturn]] void typeError(const OJ& v, const char* type, const char* key, const char* want) {
  throw Error(std::string("json: cannot unmarshal ") + kindOf(v) + " into Go struct field " + type + "." + key +
              " of type " + want);
}

struct reader {
  const OJ& j;
  const char* type;

  const OJ* find(const char* key) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void str(const char* key, std::string& out) const {
    if (const OJ* v = find(key)) {
      if (!v->is_string()) typeError(*v, type, key, "string");
      out = v->get<std::string>();
    }
  }
  void boolean(const char* key, bool& out) const {
    if (const OJ* v = find(key)) {
      if (!v->is_boolean()) typeError(*v, type, key, "bool");
      out = v->get<bool>();
    }
  }
  void int64(const char* key, std::int64_t& out) const {
    const OJ* v = find(key);
    if (!v) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        typeError(*v, type, key, "int64");
      }
      out = v->get<std::int64_t>();
      return;
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        out = static_cast<std::int64_t>(d);
        return;
      }
    }
    typeError(*v, type, key, "int64");
  }
  void int32(const char* key, int& out) const {
    std::int64_t v = out;
    int64(key, v);
    if (v > INT32_MAX || v < INT32_MIN) typeError(j[key], type, key, "int");
    out = static_cast<int>(v);
  }
  void strings(const char* key, std::vector<std::string>& out) const {
    const OJ* v = find(key);
    if (!v) return;
    if (!v->is_array()) typeError(*v, type, key, "[]string");
    out.clear();
    for (const OJ& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) typeError(e, type, key, "string");
      out.push_back(e.get<std::string>());
    }
  }
};

void requireObject(const OJ& j, const char* type) {
  if (!j.is_object() && !j.is_null()) {
    throw Error(std::string("json: cannot unmarshal ") + kindOf(j) + " into Go value of type " + type);
  }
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
  if (!p.ExtractTo.empty()) j["extractTo"] = p.ExtractTo;
  if (!p.ExtractRoot.empty()) j["extractRoot"] = p.ExtractRoot;
  j["required"] = p.Required;
  if (!p.Description.empty()) j["description"] = p.Description;
  j["downloadUrl"] = p.DownloadURL;
  return j;
}

OJ toJson(const LocalResourceStatus& s) {
  OJ j;
  j["component"] = s.Component;
  j["name"] = s.Name;
  j["installed"] = s.Installed;
  if (!s.Version.empty()) j["version"] = s.Version;
  if (s.BuildNumber != 0) j["buildNumber"] = s.BuildNumber;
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
  if (!p.Error.empty()) j["error"] = p.Error;
  return j;
}

OJ toJson(const ResourceInstallationMetadata& m) {
  OJ j;
  j["schemaVersion"] = m.SchemaVersion;
  if (!m.PackageID.empty()) j["packageId"] = m.PackageID;
  j["component"] = m.Component;
  j["name"] = m.Name;
  j["version"] = m.Version;
  j["buildNumber"] = m.BuildNumber;
  if (!m.InstalledAt.empty()) j["installedAt"] = m.InstalledAt;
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

OJ toJson(const std::vector<LocalResourceStatus>& rows) {
  OJ a = OJ::array();
  for (const auto& r : rows) a.push_back(toJson(r));
  return a;
}

OJ toJson(const std::vector<ResourceDownloadProgress>& rows) {
  OJ a = OJ::array();
  for (const auto& r : rows) a.push_back(toJson(r));
  return a;
}

void fromJson(const OJ& j, ResourcePackageInfo& p) {
  requireObject(j, "ResourcePackageInfo");
  if (j.is_null()) return;
  reader r{j, "ResourcePackageInfo"};
  r.str("id", p.ID);
  r.str("component", p.Component);
  r.str("name", p.Name);
  r.str("platform", p.Platform);
  r.str("arch", p.Arch);
  r.str("version", p.Version);
  r.int64("buildNumber", p.BuildNumber);
  r.int64("fileSize", p.FileSize);
  r.str("fileFormat", p.FileFormat);
  r.str("sha256", p.SHA256);
  r.str("extractTo", p.ExtractTo);
  r.str("extractRoot", p.ExtractRoot);
  r.boolean("required", p.Required);
  r.str("description", p.Description);
  r.str("downloadUrl", p.DownloadURL);
}

void fromJson(const OJ& j, ResourceInstallationMetadata& m) {
  requireObject(j, "ResourceInstallationMetadata");
  if (j.is_null()) return;
  reader r{j, "ResourceInstallationMetadata"};
  m.SchemaVersion = 0;
  r.int32("schemaVersion", m.SchemaVersion);
  r.str("packageId", m.PackageID);
  r.str("component", m.Component);
  r.str("name", m.Name);
  r.str("version", m.Version);
  r.int64("buildNumber", m.BuildNumber);
  r.str("installedAt", m.InstalledAt);
  r.strings("installedPaths", m.InstalledPaths);
}

void fromJson(const OJ& j, DownloadMeta& m) {
  requireObject(j, "DownloadMeta");
  if (j.is_null()) return;
  reader r{j, "DownloadMeta"};
  r.str("packageId", m.PackageID);
  r.str("name", m.Name);
  r.str("component", m.Component);
  r.str("fileName", m.FileName);
  r.int64("totalSize", m.TotalSize);
  r.int64("downloaded", m.Downloaded);
  r.str("sha256", m.SHA256);
  r.str("downloadUrl", m.DownloadURL);
  r.str("tempFile", m.TempFile);
  r.str("extractTo", m.ExtractTo);
  r.str("extractRoot", m.ExtractRoot);
  r.str("fileFormat", m.FileFormat);
  r.str("version", m.Version);
  r.int64("buildNumber", m.BuildNumber);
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
    if (!taken.is_array()) {
      throw Error(std::string("json: cannot unmarshal ") + kindOf(taken) +
                  " into Go value of type []ResourcePackageInfo");
    }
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
