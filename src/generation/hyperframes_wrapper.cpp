#include "generation/hyperframes_wrapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <re2/re2.h>

#include "generation/generation_files.h"
#include "generation/generation_html_namespaces.h"
#include "generation/generation_process.h"
#include "generation/generation_render_progress.h"
#include "generation/generation_source_errors.h"
#include "generation/html_tokenizer.h"
#include "media/ffmpeg_wrapper.h"
#include "models/generation_project.h"
#include "platform/file_checks.h"
#include "platform/process.h"
#include "platform/self_info.h"
#include "projects/project_file_service.h"
#include "util/go_strings.h"
#include "util/lexical_path.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tarvio {

namespace {

constexpr size_t kRenderOutputLimit = 2000;
constexpr size_t kBrowserProbeOutputLimit = 600;
// A start on a machine busy with other renders can take many seconds.
constexpr auto kBrowserProbeLimit = std::chrono::seconds(60);
// How long a browser that started is trusted without starting it again: the renderer checks its
// browser before every scene, and a start costs a second or more.
constexpr auto kBrowserProbeKept = std::chrono::minutes(10);

// The browser's start as the renderer makes it (no sandbox and no zygote, as the tool starts it),
// on an empty page, with everything that would call out switched off; the profile folder follows.
constexpr const char* kBrowserProbeArguments[] = {"--headless",
                                                  "--no-sandbox",
                                                  "--no-zygote",
                                                  "--disable-gpu",
                                                  "--disable-dev-shm-usage",
                                                  "--disable-background-networking",
                                                  "--disable-component-update",
                                                  "--disable-sync",
                                                  "--no-first-run",
                                                  "--no-pings",
                                                  "--dump-dom",
                                                  "about:blank"};

// What keeps a render offline, read from the tool's own code (the pinned version): it sends usage
// events unless HYPERFRAMES_NO_TELEMETRY or DO_NOT_TRACK is 1; unless its output is asked for as
// JSON it looks up its latest version on the npm registry (and may install it in the background)
// and fetches its skills manifest (git ls-remote of its repository, then a raw-file host); the two
// NO_UPDATE_CHECK and NO_AUTO_INSTALL variables only hush the notices and the install. "--json"
// changes nothing else of a single render. The fonts a scene names are looked up at Google Fonts
// with the scene's own characters in the request, and nothing in the tool turns that off, so
// Node.js itself refuses every fetch but to loopback through a module it loads first.
constexpr const char* kOfflineArgument = "--json";
constexpr std::pair<const char*, const char*> kOfflineVariables[] = {{"HYPERFRAMES_NO_TELEMETRY", "1"},
                                                                     {"DO_NOT_TRACK", "1"},
                                                                     {"HYPERFRAMES_NO_UPDATE_CHECK", "1"},
                                                                     {"HYPERFRAMES_NO_AUTO_INSTALL", "1"}};
constexpr const char* kOfflineFetchModule = R"JS(const own = globalThis.fetch;
const loopback = (host) => host === "localhost" || host === "[::1]" || /^127(\.\d{1,3}){3}$/.test(host);
if (typeof own === "function") {
  globalThis.fetch = function fetch(input, init) {
    let host = "";
    try {
      host = new URL(typeof input === "string" || input instanceof URL ? String(input) : input.url).hostname;
    } catch {}
    if (loopback(host)) return own.call(this, input, init);
    process.stderr.write("offline render: no request to " + (host || "an unreadable address") + "\n");
    return Promise.reject(new TypeError("fetch failed", { cause: new Error("a local render reaches no outside address") }));
  };
}
)JS";

// Debian's browsers as scripts/setup installs them, the headless shell first.
constexpr const char* kSystemBrowsers[] = {"/usr/bin/chromium-headless-shell",
                                           "/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium"};

constexpr const char* kBrowserInstallAdvice =
    "安装 Chromium 浏览器（Debian 的 chromium-headless-shell 或 chromium 软件包）后重试";

// The head block of every rendered scene, verbatim.
constexpr const char* kHyperframesHeadBlock =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self' data: blob: 'unsafe-inline'; "
    "connect-src 'none'; img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "object-src 'none'; frame-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'\">"
    "<script src=\"vendor/gsap.min.js\"></script><script src=\"vendor/three.min.js\"></script>";

// Built once at start-up.
const RE2& durationAttribute() {
  static const RE2 re("(?i)data-duration\\s*=\\s*[\"'][^\"']*[\"']");
  return re;
}
[[maybe_unused]] const bool kPatternReady = (durationAttribute(), true);

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return gostr::trimSpace(v ? v : "");
}

std::string lowerExt(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool isScript(const std::string& path) {
  std::string ext = lowerExt(path);
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

std::string dirOf(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

std::string join(std::initializer_list<std::string> parts) {
  fs::path p;
  for (const auto& s : parts) p /= s;
  return p.string();
}

std::string programDir() {
  auto exe = runningExecutablePath();
  return exe ? exe->parent_path().string() : std::string();
}

// The log beside the output: its extension replaced by ".log", or ".log" appended.
std::string renderLogPath(const std::string& output) {
  size_t slash = output.rfind('/');
  size_t dot = output.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return output.substr(0, dot) + ".log";
  return output + ".log";
}

bool nameIs(std::string_view entry, std::string_view name) {
  size_t eq = entry.find('=');
  std::string_view key = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// The development copy: the renderer provisioned in the source tree this program runs from, found
// by going up from the working folder to the tree's top (the folder holding CMakeLists.txt and
// tools/hyperframes).
std::string developmentCopy() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return "";
  fs::path root = dir;
  for (fs::path d = dir;; d = d.parent_path()) {
    if (isFile((d / "CMakeLists.txt").string()) && fs::is_directory(d / "tools" / "hyperframes", ec)) {
      root = d;
      break;
    }
    if (d == d.parent_path() || d.empty()) break;
  }
  return (root / "tools" / "hyperframes" / "node_modules" / "hyperframes" / "bin" / "hyperframes.mjs").string();
}

// Why the browser at path cannot serve the renderer, or empty when it starts.
std::string browserProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("not found: ") + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (::access(path.c_str(), X_OK) != 0) return "not executable";

  // A start is remembered by the file's identity, so a replaced file is started again.
  const std::string key = path + "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  static std::mutex mu;
  static std::map<std::string, std::chrono::steady_clock::time_point> started;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto it = started.find(key);
    if (it != started.end() && now - it->second < kBrowserProbeKept) return "";
  }
  // Answering --version says nothing of a start (a missing library or display shows only then), so
  // the browser is started once, headless, the way the renderer starts it.
  std::error_code ec;
  std::string profile = (fs::temp_directory_path(ec) / "tarvio-browser-check-XXXXXX").string();
  if (ec || !::mkdtemp(profile.data()))
    return std::string("headless start: no profile folder: ") + std::strerror(errno);
  struct RemoveProfile {
    std::string path;
    ~RemoveProfile() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeProfile{profile};
  std::vector<std::string> args(std::begin(kBrowserProbeArguments), std::end(kBrowserProbeArguments));
  args.insert(args.end() - 2, "--user-data-dir=" + profile);
  const GenerationCommandResult r =
      runGenerationCommand(Context().withTimeout(kBrowserProbeLimit), path, args, "", std::nullopt);
  const std::string output = gostr::trimSpace(generationPlainConsoleText(r.output));
  const std::string head = output.empty() ? "" : ": " + generationOutputHead(output, kBrowserProbeOutputLimit);
  if (r.error) return "headless start: " + r.error->message() + head;
  if (output.find("</html>") == std::string::npos) return "headless start: no page came out" + head;
  std::lock_guard lock(mu);
  started[key] = now;
  return "";
}

// Whether the tool's output says its browser did not start.
bool browserDidNotStart(const std::string& output) {
  const std::string lower = gostr::toLower(output);
  for (const char* sign : {"failed to launch the browser process", "chrome not found", "browser not available",
                           "chrome binary not found", "chrome cannot launch", "could not find chrome"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

HyperframesWrapper::HyperframesWrapper(std::string configuredPath, std::chrono::milliseconds timeout)
    : configuredPath_(std::move(configuredPath)), timeout_(timeout) {}

std::shared_ptr<HyperframesWrapper> NewHyperframesWrapper() {
  return std::make_shared<HyperframesWrapper>(envTrimmed("HYPERFRAMES_PATH"));
}

HyperframesCommand HyperframesWrapper::resolveCommand() const {
  std::string tool = configuredPath_;
  if (tool.empty()) {
    const std::string managed = ManagedHyperframesRuntimeDir();
    const std::string exeDir = programDir();
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    std::vector<std::string> candidates = {join({managed, "node_modules/hyperframes/bin/hyperframes.mjs"})};
    if (!exeDir.empty()) {
      candidates.push_back(join({exeDir, "runtime/hyperframes/node_modules/hyperframes/bin/hyperframes.mjs"}));
      candidates.push_back(join({exeDir, "hyperframes/bin/hyperframes.mjs"}));
      candidates.push_back(join({exeDir, "runtime/hyperframes/bin/hyperframes.mjs"}));
    }
    if (!ec) candidates.push_back(join({cwd, "hyperframes/bin/hyperframes.mjs"}));
    candidates.push_back(developmentCopy());
    for (const auto& c : candidates) {
      if (!c.empty() && isFile(c)) {
        tool = c;
        break;
      }
    }
    if (tool.empty()) tool = findExecutable("hyperframes").string();
    if (tool.empty()) throw Error("未找到 HyperFrames CLI，请安装随应用提供的 HyperFrames 组件");
  }

  // An npm launcher (node_modules/.bin/hyperframes, or a .cmd/.bat shim) stands for the package's
  // own script next to it.
  const std::string ext = lowerExt(tool);
  if (ext == ".cmd" || ext == ".bat" || ext.empty()) {
    std::string script = cleanPath(join({dirOf(tool), "..", "hyperframes", "bin", "hyperframes.mjs"}));
    if (isFile(script)) tool = script;
  }

  if (isScript(tool)) {
    std::string node = envTrimmed("HYPERFRAMES_NODE_PATH");
    if (node.empty()) {
      const std::string exeDir = programDir();
      std::vector<std::string> candidates = {join({ManagedHyperframesRuntimeDir(), "node"}),
                                             cleanPath(join({dirOf(tool), "..", "..", "..", "node"}))};
      if (!exeDir.empty()) candidates.push_back(join({exeDir, "runtime/hyperframes/node"}));
      for (const auto& c : candidates) {
        if (isFile(c)) {
          node = c;
          break;
        }
      }
    }
    if (node.empty()) node = findExecutable("node").string();
    if (node.empty()) throw Error("HyperFrames requires the packaged Node runtime");
    return {node, {tool}};
  }
  return {tool, {}};
}

void HyperframesWrapper::Render(const Context& ctx, const std::string& htmlPath, const std::string& outputPath,
                                const std::string& sceneID, int64_t durationMS) {
  std::string text;
  try {
    text = readGenerationFile(htmlPath);
  } catch (const std::exception& e) {
    throw wrap("read HyperFrames HTML", e);
  }
  const std::string html = normalizeGenerationHTMLNamespaces(extractGenerationHTML(text)).document;
  validateGenerationHTML(html);

  std::error_code ec;
  const std::string outputDir = dirOf(outputPath);
  fs::create_directories(outputDir, ec);
  if (ec) throw Error("mkdir " + outputDir + ": " + ec.message());

  const std::string renderDir = outputPath + ".hyperframes";
  fs::remove_all(renderDir, ec);
  if (ec) throw Error("remove " + renderDir + ": " + ec.message());
  if (::mkdir(renderDir.c_str(), 0755) != 0) throw Error("mkdir " + renderDir + ": " + std::strerror(errno));
  struct RemoveRenderDir {
    std::string path;
    ~RemoveRenderDir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeRenderDir{renderDir};

  const double seconds = static_cast<double>(std::max<int64_t>(durationMS, 100)) / 1000.0;
  writeGenerationFile(renderDir + "/index.html", prepareHyperframesHTML(html, seconds), 0644);

  HyperframesCommand cmd = resolveCommand();
  const std::string browser = resolveHyperframesBrowser(cmd.executable);
  installHyperframesSceneDependencies(cmd.executable, cmd.preceding, renderDir);

  const std::string quality = envGenerationChoice("HYPERFRAMES_QUALITY", "draft", {"draft", "standard", "high"});
  const std::string fps = envGenerationChoice("HYPERFRAMES_FPS", "24", {"24", "30", "60"});
  std::vector<std::string> args = cmd.preceding;
  for (const std::string& a :
       {std::string("render"), renderDir, std::string("--output"), outputPath, std::string("--format"),
        std::string("mp4"), std::string("--quality"), quality, std::string("--fps"), fps, std::string("--workers"),
        std::string("1"), std::string(kOfflineArgument)}) {
    args.push_back(a);
  }

  const Context renderCtx = ctx.withTimeout(timeout_);
  std::vector<std::string> env = offlineHyperframesEnv(hyperframesRenderEnv());
  // Both names the tool reads. Pointing at a browser that exists, they keep it from looking in its
  // own cache or on the system, and from downloading a browser when it finds none there.
  env = setGenerationEnv(std::move(env), "HYPERFRAMES_BROWSER_PATH", browser);
  env = setGenerationEnv(std::move(env), "PRODUCER_HEADLESS_SHELL_PATH", browser);

  GenerationCommandResult run = runGenerationCommand(renderCtx, cmd.executable, args, "", env);

  try {
    writeGenerationFile(renderLogPath(outputPath), run.output, 0644);
  } catch (const std::exception& e) {
    throw wrap("write HyperFrames render log", e);
  }
  if (renderCtx.done()) {
    Error cause = renderCtx.cancelled() ? Error(ErrCanceled) : Error(ErrDeadlineExceeded);
    throw wrap("HyperFrames render canceled or timed out", cause);
  }
  if (run.error) {
    // The tool's console text (colours, spinners, its own advice) is only the detail; the words
    // say what happened and what to do. The tool ends with its failure after pages of progress, so
    // the detail is the end of its text; the scene's log keeps all of it.
    const std::string output = generationPlainConsoleText(run.output);
    const std::string detail = "HyperFrames render failed for scene " + sceneID + ": " + run.error->message() + ": " +
                               generationOutputTail(output, kRenderOutputLimit);
    if (browserDidNotStart(output)) {
      throw generationToldFailure(std::string("渲染浏览器没有启动，画面没有渲染出来。请确认已") + kBrowserInstallAdvice,
                                  detail, *run.error);
    }
    throw generationToldFailure(
        "网页动画渲染工具没有生成画面。请展开详情查看原因，重新生成该分镜或点击「继续生成」重试", detail, *run.error);
  }
  std::error_code sizeEc;
  auto size = fs::file_size(outputPath, sizeEc);
  if (sizeEc || size == 0) throw Error("HyperFrames did not create a valid output for scene " + sceneID);
}

std::string prepareHyperframesHTML(std::string_view html, double seconds) {
  std::string text = normalizeGenerationHTMLNamespaces(extractGenerationHTML(html)).document;
  char value[64];
  std::snprintf(value, sizeof value, "data-duration=\"%.3f\"", seconds);
  RE2::GlobalReplace(&text, durationAttribute(), value);

  html::Tokenizer tokenizer(text);
  html::Token token;
  while (tokenizer.next(token)) {
    if (token.type == html::TokenType::StartTag && token.name == "head") {
      return text.substr(0, token.end) + kHyperframesHeadBlock + text.substr(token.end);
    }
  }
  return kHyperframesHeadBlock + text;
}

std::string packagedHyperframesBrowser(const std::string& executable) {
  std::vector<std::string> candidates;
  try {
    std::string fromManifest = readHyperframesRuntimeManifest(ManagedHyperframesRuntimeDir()).browserPath;
    if (!fromManifest.empty()) candidates.push_back(fromManifest);
  } catch (const std::exception&) {
    // No managed runtime: the other places may still hold a browser.
  }
  candidates.push_back(join({dirOf(executable), "browser", "chrome-headless-shell"}));
  const std::string exeDir = programDir();
  if (!exeDir.empty()) candidates.push_back(join({exeDir, "runtime/hyperframes/browser/chrome-headless-shell"}));
  for (const auto& c : candidates) {
    if (isFile(c)) return c;
  }
  return "";
}

std::string resolveHyperframesBrowser(const std::string& executable) {
  const std::string own = envTrimmed("HYPERFRAMES_BROWSER_PATH");
  if (!own.empty()) {
    const std::string problem = browserProblem(own);
    if (problem.empty()) return own;
    // The variable's name is the setting's, not the user's words: the words name the browser, the
    // detail (kept in the log) the setting.
    throw generationToldFailure("为网页动画指定的渲染浏览器 " + own +
                                    " 无法启动。请改为指定可以运行的浏览器，或取消这项指定并" +
                                    std::string(kBrowserInstallAdvice),
                                "HYPERFRAMES_BROWSER_PATH=" + own + ": " + problem);
  }
  std::vector<std::string> candidates;
  if (std::string packaged = packagedHyperframesBrowser(executable); !packaged.empty()) {
    candidates.push_back(packaged);
  }
  for (const char* system : kSystemBrowsers) {
    if (std::find(candidates.begin(), candidates.end(), system) == candidates.end()) candidates.push_back(system);
  }
  std::string tried;
  for (const auto& c : candidates) {
    const std::string problem = browserProblem(c);
    if (problem.empty()) return c;
    tried += (tried.empty() ? "" : "\n") + c + ": " + problem;
  }
  throw generationToldFailure(std::string("没有找到可以启动的渲染浏览器，网页动画无法渲染。请") + kBrowserInstallAdvice,
                              "no browser starts:\n" + tried);
}

std::string HyperframesWrapper::resolveBrowser() const {
  std::string executable;
  try {
    executable = resolveCommand().executable;
  } catch (const std::exception&) {
    // Only the browser is checked here; a render says in its own words that the tool is missing.
  }
  return resolveHyperframesBrowser(executable);
}

void installHyperframesSceneDependencies(const std::string& executable, const std::vector<std::string>& preceding,
                                         const std::string& renderDir) {
  const std::string script = preceding.empty() ? executable : preceding.front();
  std::vector<std::string> roots;
  if (isScript(script)) roots.push_back(cleanPath(join({dirOf(script), "..", "..", ".."})));
  roots.push_back(ManagedHyperframesRuntimeDir());
  for (const auto& root : roots) {
    const std::string gsap = join({root, "node_modules/gsap/dist/gsap.min.js"});
    const std::string three = join({root, "node_modules/three/build/three.min.js"});
    if (!isFile(gsap) || !isFile(three)) continue;
    const std::string vendor = renderDir + "/vendor";
    if (::mkdir(vendor.c_str(), 0755) != 0 && errno != EEXIST) {
      throw Error("mkdir " + vendor + ": " + std::strerror(errno));
    }
    writeGenerationFile(vendor + "/gsap.min.js", readGenerationFile(gsap), 0644);
    writeGenerationFile(vendor + "/three.min.js", readGenerationFile(three), 0644);
    return;
  }
  throw Error("HyperFrames 受管运行时缺少固定版本的 GSAP 或 Three.js，请修复运行环境后重试");
}

std::vector<std::string> hyperframesRenderEnv() {
  FFmpegWrapper ffmpeg = NewFFmpegWrapper();
  const std::string path = ffmpeg.ffmpegPath();
  if (!isFile(path) || fs::path(path).parent_path().empty()) {
    throw Error("HyperFrames requires FFmpeg, but the application's FFmpeg executable is unavailable");
  }
  const fs::path ffmpegPath(path);
  std::string probeName = ffmpegPath.filename().string();
  if (auto pos = probeName.find("ffmpeg"); pos != std::string::npos) probeName.replace(pos, 6, "ffprobe");
  const std::string expected = (ffmpegPath.parent_path() / probeName).string();
  if (!isFile(expected) && findExecutable("ffprobe").empty()) {
    throw Error("HyperFrames requires FFprobe, but " + expected +
                " is missing; install the matching ffprobe executable beside FFmpeg");
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return prependGenerationPath(std::move(env), ffmpegPath.parent_path().string());
}

std::vector<std::string> offlineHyperframesEnv(std::vector<std::string> env) {
  for (const auto& [name, value] : kOfflineVariables) env = setGenerationEnv(std::move(env), name, value);
  std::string module = "--import=data:text/javascript,";
  for (unsigned char c : std::string_view(kOfflineFetchModule)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      module.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      module += hex;
    }
  }
  // Options the user's environment gives Node.js stay, the module after them.
  std::string options;
  for (const std::string& entry : env) {
    if (nameIs(entry, "NODE_OPTIONS")) options = gostr::trimSpace(entry.substr(entry.find('=') + 1));
  }
  return setGenerationEnv(std::move(env), "NODE_OPTIONS", options.empty() ? module : options + " " + module);
}

std::string envGenerationChoice(const char* name, const std::string& fallback,
                                std::initializer_list<std::string_view> allowed) {
  const std::string value = envTrimmed(name);
  for (std::string_view a : allowed) {
    if (value == a) return value;
  }
  return fallback;
}

int generationRenderConcurrency() {
  std::string value = envTrimmed("HYPERFRAMES_RENDER_CONCURRENCY");
  if (!value.empty() && value.front() == '+') value.erase(0, 1);
  long long n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size() || n <= 0) return 1;
  return static_cast<int>(std::min<long long>(n, availableProcessorCount()));
}

std::vector<std::string> prependGenerationPath(std::vector<std::string> env, const std::string& folder) {
  if (gostr::trimSpace(folder).empty()) return env;
  for (std::string& entry : env) {
    if (!nameIs(entry, "PATH")) continue;
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string old = eq == std::string::npos ? "" : entry.substr(eq + 1);
    entry = name + "=" + folder + ":" + old;
    return env;
  }
  env.push_back("PATH=" + folder);
  return env;
}

std::vector<std::string> setGenerationEnv(std::vector<std::string> env, const std::string& name,
                                          const std::string& value) {
  for (std::string& entry : env) {
    if (nameIs(entry, name)) {
      entry = name + "=" + value;
      return env;
    }
  }
  env.push_back(name + "=" + value);
  return env;
}

HyperFramesSceneRenderer::HyperFramesSceneRenderer(std::shared_ptr<GenerationRenderer> wrapper,
                                                   std::shared_ptr<HyperframesRuntimeManager> runtime)
    : wrapper_(std::move(wrapper)), runtime_(std::move(runtime)) {}

std::string HyperFramesSceneRenderer::Type() { return kGenerationRendererHyperFrames; }

RendererCapability HyperFramesSceneRenderer::Capability() {
  RendererCapability c;
  c.type = kGenerationRendererHyperFrames;
  c.name = "网页动画";
  c.available = wrapper_ != nullptr;
  c.requiresDownload = runtime_ && envTrimmed("HYPERFRAMES_PATH").empty() && !runtime_->Status().ready;
  c.estimatedDownloadSize = 0;
  c.capabilities = {"html", "svg", "canvas", "threejs"};
  // With no install to come, what renders must be here now: without a browser that starts, the
  // renderer cannot render, and the environment check says so with what to install.
  auto* tool = dynamic_cast<HyperframesWrapper*>(wrapper_.get());
  if (c.available && !c.requiresDownload && tool) {
    try {
      tool->resolveBrowser();
    } catch (const std::exception& e) {
      c.available = false;
      c.unavailableReason = generationFailureSentence(e.what());
    }
  }
  return c;
}

std::string HyperFramesSceneRenderer::RuntimeVersion() {
  return std::string("hyperframes@") + kHyperframesVersion + ";gsap@" + kHyperframesGsapVersion + ";three@" +
         kHyperframesThreeVersion;
}

int HyperFramesSceneRenderer::Concurrency() { return generationRenderConcurrency(); }

void HyperFramesSceneRenderer::EnsureRuntime(const Context& ctx, const RendererInstallProgress& progress) {
  if (!wrapper_) throw Error("HyperFrames 渲染器未配置");
  auto* tool = dynamic_cast<HyperframesWrapper*>(wrapper_.get());
  if (!tool) return;
  if (envTrimmed("HYPERFRAMES_PATH").empty()) {
    if (!runtime_) throw Error("HyperFrames 运行时管理器未配置");
    runtime_->Ensure(ctx, progress);
  }
  // The environment is ready only with a browser that starts; the tool is never left to fetch one.
  tool->resolveBrowser();
}

void HyperFramesSceneRenderer::ValidateSource(const Context&, const SceneRenderRequest& req) {
  std::string text;
  try {
    text = readGenerationFile(req.SourcePath);
  } catch (const std::exception& e) {
    throw wrap("读取网页场景源码失败", e);
  }
  validateGenerationHTML(extractGenerationHTML(text));
}

SceneRenderResult HyperFramesSceneRenderer::Render(const Context& ctx, const SceneRenderRequest& req) {
  if (!wrapper_) throw Error("HyperFrames 渲染器未配置");
  const Context withProgress =
      withGenerationOutputCallback(ctx, generationRenderLineProgress(req.OnProgress, "hyperframes", 0));
  wrapper_->Render(withProgress, req.SourcePath, req.OutputPath, req.SceneID, req.DurationMS);
  return SceneRenderResult{req.OutputPath, req.DurationMS, false};
}

}  // namespace tarvio
