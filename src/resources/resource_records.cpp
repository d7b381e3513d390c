// JSON forms of the resource records (catalogue entries, status rows, progress reports, installation
// and download records), the catalogue reply's four shapes, and the small naming rules shared by
// the manager, the recovery and the install plan.
#include "platform/url.h"
#include "resources/record_decoder.h"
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

// Null passes here as well as an object, so each caller tests for null next and leaves its record
// as it was.
void requireObject(const OJ& j, const char* type) {
  if (!j.is_object() && !j.is_null()) valueTypeError(j, type);
}

}  // namespace

// R is deduced, so the one key list binds to the const record toJson passes and to the mutable one
// fromJson fills. A key added or renamed here changes both directions together.
template <RecordOf<ResourcePackageInfo> R, class V>
void fields(R& r, V& v) {
  v("id", r.ID);
  v("component", r.Component);
  v("name", r.Name);
  v("platform", r.Platform);
  v("arch", r.Arch);
  v("version", r.Version);
  v("buildNumber", r.BuildNumber);
  v("fileSize", r.FileSize);
  v("fileFormat", r.FileFormat);
  v("sha256", r.SHA256);
  v("extractTo", r.ExtractTo, Omit::WhenEmpty);
  v("extractRoot", r.ExtractRoot, Omit::WhenEmpty);
  v("required", r.Required);
  v("description", r.Description, Omit::WhenEmpty);
  v("downloadUrl", r.DownloadURL);
}

template <RecordOf<ResourceInstallationMetadata> R, class V>
void fields(R& r, V& v) {
  v("schemaVersion", r.SchemaVersion);
  v("packageId", r.PackageID, Omit::WhenEmpty);
  v("component", r.Component);
  v("name", r.Name);
  v("version", r.Version);
  v("buildNumber", r.BuildNumber);
  v("installedAt", r.InstalledAt, Omit::WhenEmpty);
  v("installedPaths", r.InstalledPaths, Omit::WhenEmpty);
}

template <RecordOf<DownloadMeta> R, class V>
void fields(R& r, V& v) {
  v("packageId", r.PackageID);
  v("name", r.Name);
  v("component", r.Component);
  v("fileName", r.FileName);
  v("totalSize", r.TotalSize);
  v("downloaded", r.Downloaded);
  v("sha256", r.SHA256);
  v("downloadUrl", r.DownloadURL);
  v("tempFile", r.TempFile);
  v("extractTo", r.ExtractTo);
  v("extractRoot", r.ExtractRoot);
  v("fileFormat", r.FileFormat);
  v("version", r.Version);
  v("buildNumber", r.BuildNumber);
  v("paused", r.Paused, Omit::WhenEmpty);
}

OJ toJson(const ResourcePackageInfo& p) { return encodeFields(p); }

// Written by hand because this row is only encoded here. The JSON type is ordered, so the
// assignments set the order of the keys in the output.
OJ toJson(const LocalResourceStatus& s) {
  OJ j;
  j["component"] = s.Component;
  j["name"] = s.Name;
  j["installed"] = s.Installed;
  putUnlessEmpty(j, "version", s.Version);
  putUnlessZero(j, "buildNumber", s.BuildNumber);
  j["needUpdate"] = s.NeedUpdate;
  // Without a catalogue entry the key is left out altogether, not written as null.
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

OJ toJson(const ResourceInstallationMetadata& m) { return encodeFields(m); }

OJ toJson(const DownloadMeta& m) { return encodeFields(m); }

OJ toJson(const std::vector<LocalResourceStatus>& rows) { return jsonArrayOf(rows); }

OJ toJson(const std::vector<ResourceDownloadProgress>& rows) { return jsonArrayOf(rows); }

void fromJson(const OJ& j, ResourcePackageInfo& p) {
  requireObject(j, "ResourcePackageInfo");
  if (j.is_null()) return;
  decodeFields(j, "ResourcePackageInfo", p);
}

void fromJson(const OJ& j, ResourceInstallationMetadata& m) {
  requireObject(j, "ResourceInstallationMetadata");
  // Null returns before the reset below, so the record then keeps the SchemaVersion it came with.
  if (j.is_null()) return;
  // Go decodes into a zero record: a record without its version reads as version 0.
  m.SchemaVersion = 0;
  decodeFields(j, "ResourceInstallationMetadata", m);
}

void fromJson(const OJ& j, DownloadMeta& m) {
  requireObject(j, "DownloadMeta");
  if (j.is_null()) return;
  decodeFields(j, "DownloadMeta", m);
}

// Accepts [..], {"items":[..]}, {"data":[..]} and {"data":{"items":[..]}} by unwrapping data first
// and items second. Null at either step gives an empty list, while an object with neither key is
// still an object at the array check and throws. Parse and type errors alike leave wrapped in the
// one list error.
std::vector<ResourcePackageInfo> parseResourceList(std::string_view body, const std::string& baseURL) {
  std::vector<ResourcePackageInfo> out;
  try {
    OJ taken = jsonio::parse(body);
    // An envelope's data (even null) replaces the whole reply, then a record's items replace it;
    // an envelope whose success is no boolean is no envelope.
    if (taken.is_object()) {
      auto s = taken.find("success");
      // Only the type of success counts, not its value. With "success":"yes" the data is ignored
      // and the object goes on to the items lookup.
      const bool envelope = s == taken.end() || s->is_null() || s->is_boolean();
      auto d = taken.find("data");
      if (envelope && d != taken.end()) {
        // d points into taken and is dead once taken is replaced, so the value is copied out
        // first. The items step does the same.
        OJ data = *d;
        taken = std::move(data);
      }
    }
    // Tested again because taken may now be the envelope's data instead of the reply itself.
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
      // A null element leaves p at its defaults, and it is still appended.
      fromJson(e, p);
      out.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    throw wrap("解析资源列表失败", e);
  }
  for (auto& p : out) {
    // Only a missing URL is filled in, and only when there is an id to build it from: baseURL
    // "/api" and id "p1" give "/api/resource/p1/download". The slash is added here, so baseURL
    // should not end in one.
    if (p.DownloadURL.empty() && !p.ID.empty()) p.DownloadURL = baseURL + "/resource/" + p.ID + "/download";
  }
  return out;
}

// The text "null" yields a record with an empty PackageID, which RecoverPendingDownloads skips.
// Malformed text throws.
DownloadMeta parseDownloadMeta(std::string_view text) {
  DownloadMeta m;
  fromJson(jsonio::parse(text), m);
  return m;
}

// Each model is a resource of its own, so component "model" with name "a" gives "model:a". For
// other components the name is ignored, and packages of one component share a key and count as
// versions of the same thing.
std::string resourceKey(const std::string& component, const std::string& name) {
  if (component == "model") return "model:" + name;
  return component;
}

std::string resourceKey(const ResourcePackageInfo& p) { return resourceKey(p.Component, p.Name); }

// A model's key holds a colon and its free-form name, so it is escaped before it serves as a file
// name.
std::string resourceMetadataFileName(const std::string& key) { return queryEscape(key) + ".json"; }

// Accepts an id only if it stays a single path component. Both slash kinds are refused, and so is
// a NUL, which would cut the path short in C calls. Dots inside a name, as in "a..b", are fine.
bool isPlainPackageID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// A blank extractTo gives nullopt, and a path that leaves the program folder throws. Otherwise the
// result is a normalized path at or below exeDir.
std::optional<fs::path> resolveExtractTo(const fs::path& exeDir, const ResourcePackageInfo& p) {
  if (gostr::trimSpace(p.ExtractTo).empty()) return std::nullopt;
  std::string value = p.ExtractTo;
  // On POSIX a backslash is an ordinary name character, so "..\x" would pass as one harmless name
  // unless converted before the checks.
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  // POSIX paths know no drive letters, so "C:/x" would count as relative and has to be caught by
  // hand.
  const bool volume = value.size() >= 2 && value[1] == ':' &&
                      ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
  // Normalizing moves any surviving ".." to the front, so testing the first component is enough:
  // "a/../../b" becomes "../b" and is refused, "a/../b" becomes "b" and passes.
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
