#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "generation/managed_runtime_folder.h"
#include "generation/scene_renderer.h"
#include "util/context.h"

// The private runtime of the HTML scene renderer in the user's cache folder: a pinned Node.js, the
// pinned npm packages hyperframes, gsap and three, and a copy of the headless browser. It reports
// whether the runtime is complete and installs or repairs it on demand into a staging folder that
// replaces the old runtime only once the new one is whole.
namespace tarvio {

class HttpClient;

inline constexpr const char* kHyperframesNodeVersion = "22.14.0";
inline constexpr const char* kHyperframesVersion = "0.7.71";
inline constexpr const char* kHyperframesGsapVersion = "3.14.2";
inline constexpr const char* kHyperframesThreeVersion = "0.160.1";
// Where Node.js releases are fetched from when nothing else is set.
inline constexpr const char* kDefaultNodeDistBase = "https://nodejs.org";

struct HyperframesRuntimeStatus {
  bool ready = false;
  bool installing = false;
  std::string runtimeDir;
  std::string nodePath;     // left out of JSON when empty
  std::string cliPath;      // likewise
  std::string browserPath;  // likewise
  std::string message;      // likewise
};
nlohmann::ordered_json toJson(const HyperframesRuntimeStatus& s);

// runtime.json of a runtime folder.
struct hyperframesRuntimeManifest {
  std::string nodeVersion;
  std::string hyperframesVersion;
  std::string gsapVersion;
  std::string threeVersion;
  std::string browserPath;  // absolute, inside the runtime's browser folder
};
// Reads and decodes <root>/runtime.json; throws on a missing or undecodable file.
hyperframesRuntimeManifest readHyperframesRuntimeManifest(const std::string& root);

// The runtime folder: HYPERFRAMES_RUNTIME_DIR (trimmed, cleaned) when set, else
// <user cache>/kestrivo-tool/hyperframes/linux-amd64/v1 (the temporary folder standing in for an
// unknown cache folder).
std::string ManagedHyperframesRuntimeDir();
// The Node.js download site: HYPERFRAMES_NODE_DIST_BASE (trimmed) when set, else the official one.
std::string defaultHyperframesNodeDistBase();

class HyperframesRuntimeManager {
 public:
  // client: for the downloads (the generation service gives it a 30-minute limit per request);
  // null: a client without a limit. distBase: the site whose /dist/v<version>/ holds the Node.js
  // archive and its checksum list.
  HyperframesRuntimeManager(std::string root, std::shared_ptr<HttpClient> client = nullptr,
                            std::string distBase = defaultHyperframesNodeDistBase());
  ~HyperframesRuntimeManager();

  const std::string& root() const { return folder_.root; }
  // The runtime as the disk shows it now; takes no lock, so it answers during an install.
  HyperframesRuntimeStatus Status() const;
  // Makes the runtime complete (under the install lock; concurrent callers wait, then find it
  // ready). progress is optional. Throws the failing step's error; the old runtime stays as it was
  // unless the final swap fails.
  HyperframesRuntimeStatus Ensure(const Context& ctx, const RendererInstallProgress& progress);

  // Removes the runtime root or its staging folder and nothing else: the root only while it holds
  // a runtime manifest or is empty, the staging folder only while it holds this manager's marker
  // or is empty (so a runtime folder that names some other folder is never emptied). Throws
  // "refusing to remove unmanaged runtime path" otherwise; a missing path is no error.
  void removeRuntime(const std::string& path) const { folder_.remove(path); }

  // The install steps, exposed for tests.
  void installNode(const Context& ctx, const std::string& staging, const RendererInstallProgress& progress);
  void installHyperframesPackage(const Context& ctx, const std::string& staging);
  // The browser executable's file name.
  std::string installHyperframesBrowser(const Context& ctx, const std::string& staging);

 private:
  bool reuseNodeRuntime(const std::string& staging);

  ManagedRuntimeFolder folder_;
  std::shared_ptr<HttpClient> client_;
  std::string distBase_;
  std::mutex mu_;
  std::atomic<bool> installing_{false};
};

// Checks the downloaded archive against the checksum list: the first line with exactly two
// fields whose second is the archive's name gives the digest (compared without regard to case).
void verifyNodeArchive(std::string_view checksumList, const std::string& archiveName, const std::string& archivePath);
// Unpacks the Node.js archive (ZIP or TAR.GZ) into dest; an entry or link that leaves dest fails
// with "zip contains unsafe path" before anything of it is written.
void extractHyperframesZip(const std::string& archive, const std::string& dest, const Context& ctx = Context());
// Copies a folder tree through the writer, never following a link in it (a link is not copied):
// files keep the source's mode less the umask, folders are made 0755 less the umask.
void copyDirectory(const std::string& source, const std::string& dest);

}  // namespace tarvio
