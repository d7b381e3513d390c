/*
 * Finds the Python that Manim runs on, judges from files whether Manim can be used, and installs
 * it when it cannot. Status derives its paths from the dlenv folder and chooses between the
 * managed site-packages and the one inside dlenv. Ensure starts from that status and tests it with
 * a real import; failing that, it runs pip in a staging folder, verifies the result there and
 * swaps it in. The manifest is written after that verification, so its version stands for an
 * install that once imported. Installs are serialised by a mutex, and Status shares only an atomic
 * flag with them.
 */
#include "generation/manim_runtime_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "generation/generation_process.h"
#include "platform/file_writer.h"
#include "platform/self_info.h"
#include "platform/user_dirs.h"
#include "projects/project_file_service.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace fs = std::filesystem;

namespace tarvio {

namespace {

constexpr size_t kPipOutputLimit = 1600;
constexpr size_t kVerifyOutputLimit = 1200;
constexpr const char* kSystemProgramFolders = "/usr/local/bin:/usr/bin:/bin";

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// The error_code overload makes a failing filesystem query give an answer instead of an exception,
// which Status relies on.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void report(const RendererInstallProgress& progress, int percent, const std::string& message) {
  if (progress) progress(percent, message);
}

// Tells the managed folder whether a root is ours. A manifest without a version still counts,
// since reading it returns "" rather than throwing.
bool holdsManifest(const std::string& root) {
  try {
    readManimRuntimeManifest(root);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

nlohmann::ordered_json toJson(const ManimRuntimeStatus& s) {
  nlohmann::ordered_json j;
  j["ready"] = s.Ready;
  j["supported"] = s.Supported;
  j["installing"] = s.Installing;
  if (!s.DLEnvDir.empty()) j["dlenvDir"] = s.DLEnvDir;
  if (!s.PythonPath.empty()) j["pythonPath"] = s.PythonPath;
  if (!s.FFmpegDir.empty()) j["ffmpegDir"] = s.FFmpegDir;
  if (!s.SitePackages.empty()) j["sitePackages"] = s.SitePackages;
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

std::string ManagedManimRuntimeDir() {
  return managedRuntimeDir("MANIM_RUNTIME_DIR", fs::path("kestrivo-tool") / "manim" / kManimVersion);
}

// A configured folder without "python" is no error; the search moves on to the next candidate.
std::string FindDLEnvDir() {
  std::vector<std::string> candidates;
  const char* env = std::getenv("KESTRIVO_DLENV_DIR");
  std::string configured = gostr::trimSpace(env ? env : "");
  if (!configured.empty()) candidates.push_back(configured);
  if (auto exe = runningExecutablePath()) candidates.push_back((exe->parent_path() / "dlenv").string());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back((cwd / "dlenv").string());
  for (const auto& c : candidates) {
    std::string cleaned = cleanPath(c);
    if (exists(join(cleaned, "python"))) return cleaned;
  }
  return "";
}

std::shared_ptr<ManimRuntimeManager> NewManimRuntimeManager() {
  return std::make_shared<ManimRuntimeManager>(ManagedManimRuntimeDir(), FindDLEnvDir());
}

// A missing or null version reads as "", which never equals kManimVersion, so Status treats such a
// root as not ready.
std::string readManimRuntimeManifest(const std::string& root) {
  nlohmann::ordered_json j = jsonio::readFile(join(root, "runtime.json"));
  if (!j.is_object()) throw Error("runtime.json is not an object");
  auto it = j.find("version");
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Error("runtime.json: version is not a string");
  return it->get<std::string>();
}

bool manimPackageReady(const std::string& sitePackages) { return exists(join(sitePackages, "manim/__init__.py")); }

// The dist-info folder carries the version in its name, such as manim-0.19.0.dist-info, so the
// version is known without starting Python. The copy inside dlenv is judged this way because
// Status expects no runtime.json there.
bool manimVersionInstalled(const std::string& sitePackages, const std::string& version) {
  return manimPackageReady(sitePackages) && exists(join(sitePackages, "manim-" + version + ".dist-info"));
}

std::vector<std::string> manimCommandEnvironment(const std::string& sitePackages, const std::string& tempDir,
                                                 const ManimRuntimeStatus& status) {
  const std::string& dlenv = status.DLEnvDir;
  std::string home;
  if (auto h = userHomeDir()) home = h->string();
  if (gostr::trimSpace(home).empty()) home = tempDir;
  // The dlenv and FFmpeg folders come before the system's, so their programs win over system
  // copies of the same name.
  return {
      "PATH=" + dlenv + ":" + join(dlenv, "bin") + ":" + status.FFmpegDir + ":" + kSystemProgramFolders,
      "HOME=" + home,
      "PYTHONPATH=" + sitePackages,
      "PYTHONNOUSERSITE=1",
      "PYTHONDONTWRITEBYTECODE=1",
      "PIP_DISABLE_PIP_VERSION_CHECK=1",
      "TEMP=" + tempDir,
      "TMP=" + tempDir,
      "TMPDIR=" + tempDir,
  };
}

// The assert carries the version found as its message, so a mismatch shows up in the output quoted
// by the error below.
void verifyManimRuntime(const Context& ctx, std::string tempDir, const ManimRuntimeStatus& status) {
  if (tempDir.empty()) tempDir = status.DLEnvDir;
  GenerationCommandResult r = runGenerationCommand(
      ctx, status.PythonPath,
      {"-c", "import manim; assert manim.__version__ == '0.19.0', manim.__version__; print(manim.__version__)"},
      tempDir, manimCommandEnvironment(status.SitePackages, tempDir, status));
  if (r.error) {
    throw wrapText(
        "验证 ManimCE 失败: " + r.error->message() + ": " + generationOutputHead(r.output, kVerifyOutputLimit),
        *r.error);
  }
}

ManimRuntimeManager::ManimRuntimeManager(std::string root, std::string dlenvDir)
    : folder_{std::move(root), ".manim-runtime-staging", "manim\n", "拒绝删除非受管 ManimCE 运行时目录", holdsManifest},
      dlenvDir_(std::move(dlenvDir)) {}

ManimRuntimeStatus ManimRuntimeManager::Status() const {
  ManimRuntimeStatus st;
  st.Installing = installing_.load();
  st.DLEnvDir = dlenvDir_;
  // Each message is set before its check, so an early return already explains itself and leaves
  // Supported and Ready false.
  st.Message = "未找到客户端同级 dlenv 目录";
  if (dlenvDir_.empty()) return st;
  st.PythonPath = join(dlenvDir_, "python");
  st.FFmpegDir = join(dlenvDir_, "ffmpeg/bin");
  if (!exists(st.PythonPath)) {
    st.Message = "dlenv 中缺少 python";
    return st;
  }
  if (!exists(join(st.FFmpegDir, "ffmpeg")) || !exists(join(st.FFmpegDir, "ffprobe"))) {
    st.Message = "dlenv 中缺少 FFmpeg";
    return st;
  }
  st.Supported = true;
  const std::string managed = join(folder_.root, "site-packages");
  std::string version;
  // No manifest is the normal state before the first install, so a failed read means "not
  // installed" here.
  try {
    version = readManimRuntimeManifest(folder_.root);
  } catch (const std::exception&) {
    version.clear();
  }
  // Both are required: the manifest gives the version, the package file shows that Manim is still
  // there. The managed copy wins over the one in dlenv.
  if (version == kManimVersion && manimPackageReady(managed)) {
    st.Ready = true;
    st.SitePackages = managed;
    st.Message = "ManimCE 数学动画环境已就绪";
    return st;
  }
  const std::string own = join(dlenvDir_, "Lib/site-packages");
  if (manimVersionInstalled(own, kManimVersion)) {
    st.Ready = true;
    st.SitePackages = own;
    st.Message = "ManimCE 数学动画环境已就绪";
  } else {
    // Names the folder an install will fill, though nothing usable is there yet.
    st.SitePackages = managed;
    st.Message = "首次生成数学动画时将自动安装 ManimCE 组件";
  }
  return st;
}

// The lock is held for the whole install, so a second caller waits and then normally just verifies
// what the first one installed.
ManimRuntimeStatus ManimRuntimeManager::Ensure(const Context& ctx, const RendererInstallProgress& progress) {
  std::lock_guard lock(mu_);
  ManimRuntimeStatus status = Status();
  if (!status.Supported) throw Error(status.Message);
  if (status.Ready) {
    try {
      verifyManimRuntime(ctx, "", status);
      return status;
    } catch (const std::exception&) {
      // A runtime that does not import is reinstalled below.
    }
  }

  InstallingFlag installing(installing_);
  report(progress, 5, "正在检查 ManimCE 数学动画环境");
  RuntimeStaging stage(folder_);
  const std::string& staging = stage.path();
  const std::string sitePackages = join(staging, "site-packages");
  std::error_code ec;
  makeFolders(sitePackages, ec);
  if (ec) throw Error("mkdir " + sitePackages + ": " + ec.message());
  // Marked before pip fills the folder: a staging folder that is neither empty nor marked is
  // refused for removal.
  stage.mark();

  report(progress, 15, "正在安装 ManimCE 数学动画组件，首次使用可能需要几分钟");
  // --target puts Manim and its dependencies into staging, leaving dlenv's own packages alone;
  // staging also serves as the temporary folder.
  GenerationCommandResult pip = runGenerationCommand(
      ctx, status.PythonPath,
      {"-m", "pip", "install", "--disable-pip-version-check", "--no-input", "--no-warn-script-location",
       "--no-cache-dir", "--upgrade", "--target", sitePackages, std::string("manim==") + kManimVersion},
      staging, manimCommandEnvironment(sitePackages, staging, status));
  if (pip.error) {
    throw wrapText(
        "安装 ManimCE 失败: " + pip.error->message() + ": " + generationOutputHead(pip.output, kPipOutputLimit),
        *pip.error);
  }

  report(progress, 85, "正在验证 ManimCE 数学动画组件");
  // Same Python and FFmpeg, but importing from staging, so a broken install is caught before the
  // swap.
  ManimRuntimeStatus staged = status;
  staged.SitePackages = sitePackages;
  verifyManimRuntime(ctx, staging, staged);

  nlohmann::ordered_json manifest;
  manifest["version"] = kManimVersion;
  writeJsonFile(join(staging, "runtime.json"), manifest, 0644);
  report(progress, 95, "正在完成 ManimCE 环境配置");

  stage.swapIn();
  report(progress, 100, "ManimCE 数学动画环境已就绪");
  // Read again because SitePackages must now name the managed folder, not staging.
  return Status();
}

}  // namespace tarvio
