#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "generation/managed_runtime_folder.h"
#include "generation/scene_renderer.h"
#include "util/context.h"

// The Python runtime of the Manim renderer. Python itself comes from the dlenv folder beside the
// program (a resource package: python at its top, ffmpeg/bin with ffmpeg and ffprobe, optionally
// bin/ and its own Lib/site-packages); Manim Community Edition 0.19.0 is installed with that
// Python's pip into a managed site-packages folder in the user's cache. Every Python child of the
// renderer runs in the closed environment of manimCommandEnvironment.
namespace tarvio {

inline constexpr const char* kManimVersion = "0.19.0";

struct ManimRuntimeStatus {
  bool Ready = false;      // Manim 0.19.0 importable from SitePackages
  bool Supported = false;  // dlenv has Python and FFmpeg
  bool Installing = false;
  std::string DLEnvDir;
  std::string PythonPath;
  std::string FFmpegDir;
  std::string SitePackages;
  std::string Message;
};
// JSON keys ready, supported, installing, then the texts (left out when empty).
nlohmann::ordered_json toJson(const ManimRuntimeStatus& s);

// MANIM_RUNTIME_DIR (trimmed, cleaned) when set, else <user cache>/kestrivo-tool/manim/0.19.0 (the
// temporary folder standing in for an unknown cache folder).
std::string ManagedManimRuntimeDir();
// The first of KESTRIVO_DLENV_DIR (trimmed), <program folder>/dlenv and <working folder>/dlenv
// that holds a "python" entry, cleaned; empty when none does.
std::string FindDLEnvDir();

class ManimRuntimeManager {
 public:
  ManimRuntimeManager(std::string root, std::string dlenvDir);

  const std::string& root() const { return folder_.root; }
  // Files only, no process and no lock, so it answers during an install.
  ManimRuntimeStatus Status() const;
  // A ready runtime is verified by importing Manim; otherwise (or when that fails) Manim is
  // installed into a staging folder with pip, verified, and swapped in. progress is optional and
  // called on this thread. Throws the failing step's error.
  ManimRuntimeStatus Ensure(const Context& ctx, const RendererInstallProgress& progress);
  // Removes the managed root or its staging folder and nothing else: the root only while it holds
  // its runtime.json or is empty, the staging folder only while it holds this manager's marker or
  // is empty. Throws "拒绝删除非受管 ManimCE 运行时目录" otherwise; a missing path is no error.
  void removeRuntime(const std::string& path) const { folder_.remove(path); }

 private:
  ManagedRuntimeFolder folder_;
  std::string dlenvDir_;
  std::mutex mu_;
  std::atomic<bool> installing_{false};
};

// The manager over ManagedManimRuntimeDir() and FindDLEnvDir().
std::shared_ptr<ManimRuntimeManager> NewManimRuntimeManager();

// Proves that the status's Python imports Manim 0.19.0 from its SitePackages (tempDir empty: the
// dlenv folder).
void verifyManimRuntime(const Context& ctx, std::string tempDir, const ManimRuntimeStatus& status);
// The whole environment of a Manim child, nothing inherited: PATH (dlenv, dlenv/bin, FFmpeg's
// folder, the system's program folders), HOME, PYTHONPATH, PYTHONNOUSERSITE, PYTHONDONTWRITEBYTECODE,
// PIP_DISABLE_PIP_VERSION_CHECK, TEMP, TMP and TMPDIR.
std::vector<std::string> manimCommandEnvironment(const std::string& sitePackages, const std::string& tempDir,
                                                 const ManimRuntimeStatus& status);
bool manimPackageReady(const std::string& sitePackages);
bool manimVersionInstalled(const std::string& sitePackages, const std::string& version);
// The version in <root>/runtime.json; throws when it cannot be read or decoded.
std::string readManimRuntimeManifest(const std::string& root);

}  // namespace tarvio
