/*
 * Decides which inference requests may use the local GPU. gpuRequestOperation turns a request into
 * an operation; acquire checks it under mu_ against the workflow token, a local series and the
 * active operations, and returns a closure that frees the slot. The VRAM figures behind the
 * parallel decision are cached briefly and shared by admission, status and hand-off. Series
 * projects are matched by canonical folder, and those folders are resolved before mu_ is taken.
 */
#include "ai/gpu_guard.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "ai/hardware_probe.h"
#include "ai/local_ai_auth.h"
#include "models/project.h"
#include "platform/http_client.h"
#include "util/json_io.h"
#include "util/uuid.h"

namespace tarvio {

namespace {

// Both parallel limits must be met: 32 GB in total with 19 GB free still means one operation at a
// time.
constexpr double kParallelTotalGB = 31.5;
constexpr double kParallelFreeGB = 20;
constexpr double kHandoffBelowGB = 12;
constexpr auto kVRAMMaxAge = std::chrono::seconds(2);

const char* const kAIPaths[] = {
    "/api/process/separate",         "/api/process/transcribe",  "/api/subtitle/ocr",
    "/api/subtitle/remove",          "/api/digital_human/clone", "/api/digital_human/subtitles",
    "/api/digital_human/transcribe",
};

std::string formatGB(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Decodes {project_path, enable_lipsync} the way a strict decoder would: a key of the wrong type
// makes the whole body undecodable.
void readProjectFields(const std::string& body, gpuOperation& op) {
  nlohmann::json j = jsonio::parseSortedOrDiscarded(body);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return;
  if (j.is_null()) return;
  // Values are gathered in locals and written to op only at the end, so a wrong type in the second
  // key also discards the first.
  std::string projectPath;
  bool lipsync = false;
  if (auto it = j.find("project_path"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return;
    projectPath = it->get<std::string>();
  }
  if (auto it = j.find("enable_lipsync"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return;
    lipsync = it->get<bool>();
  }
  if (!projectPath.empty()) {
    std::filesystem::path cleaned = std::filesystem::path(projectPath).lexically_normal();
    std::string last = cleaned.filename().string();
    if (last.empty()) last = cleaned.parent_path().filename().string();  // "a/b/" cleans to "a/b/"
    op.project = last;
    op.folder = canonicalProjectFolder(projectPath);
  }
  // Only ever raised here: local-model translation has set both before this call, and a false
  // enable_lipsync must not clear it.
  if (lipsync) op.both = true;
}

}  // namespace

// The comparison is exact and lower-case; a status outside this list, the empty one included,
// counts as not finished.
bool isTerminalGPUTaskStatus(std::string_view status) {
  for (const char* s : {"error", "failed", "stopped", "success", "canceled", "cancelled", "completed"}) {
    if (status == s) return true;
  }
  return false;
}

// Each step that fails falls back to the path from the step before, so this returns a usable path
// without throwing for a folder that does not exist. Trailing slashes go, except for the root
// itself. An empty folder stays empty, which refusedLocked treats as belonging to no series.
std::filesystem::path canonicalProjectFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) abs = folder;
  abs = abs.lexically_normal();
  std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
  if (ec) canon = abs;
  std::string s = canon.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<gpuOperation> gpuRequestOperation(const HttpRequest& req, std::string_view path) {
  if (req.method != "POST") return std::nullopt;
  gpuOperation op;
  op.workflow = req.headers.get("X-Local-GPU-Workflow");
  // Only an in-memory body can be looked at without consuming what is sent.
  const bool haveBody = req.bodyFile.empty() && req.multipart.empty();
  if (path == "/api/process/translate") {
    if (!haveBody) return std::nullopt;
    nlohmann::json j = jsonio::parseSortedOrDiscarded(req.body);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("provider");
    // Translation counts as GPU work only when the body names the provider "local"; a missing or
    // different provider makes it no inference request.
    if (it == j.end() || !it->is_string() || it->get<std::string>() != "local") return std::nullopt;
    op.domain = "ai";
    op.both = true;  // local-model translation takes the whole GPU
  } else if (path == "/api/lipsync") {
    op.domain = "dh";
  } else {
    // Clone operations match by prefix, whatever follows "clone-"; the listed paths must match in
    // full.
    bool ai = path.rfind("/api/process/clone-", 0) == 0;
    for (const char* p : kAIPaths) ai = ai || path == p;
    if (!ai) return std::nullopt;
    op.domain = "ai";
  }
  if (haveBody) readProjectFields(req.body, op);
  return op;
}

nlohmann::ordered_json toJSON(const LocalGPUStatus& s) {
  nlohmann::ordered_json j;
  j["seriesId"] = s.seriesId;
  j["projectIds"] = s.projectIds;
  j["localAIBlocked"] = s.localAIBlocked;
  j["digitalHumanBlocked"] = s.digitalHumanBlocked;
  j["message"] = s.message;
  j["totalGB"] = s.totalGB;
  j["freeGB"] = s.freeGB;
  return j;
}

localGPUGuard::localGPUGuard(Probe probe) : probe_(std::move(probe)), clock_([] { return Clock::now(); }) {}

// Runs before the members are destroyed, so watchers end while the guard's state still exists.
localGPUGuard::~localGPUGuard() { watchers_.stopAndJoin(); }

std::shared_ptr<localGPUGuard> localGPUGuard::create(Probe probe) {
  // The constructor is private, which rules out make_shared. Shared ownership is needed because
  // acquire takes a weak pointer to the guard.
  return std::shared_ptr<localGPUGuard>(new localGPUGuard(std::move(probe)));
}

void localGPUGuard::setFolderResolver(FolderResolver resolver) {
  std::lock_guard lock(resolverMu_);
  resolver_ = std::move(resolver);
}

void localGPUGuard::setProbe(Probe probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
  // Drops the figures of the old probe, so the next check asks the new one whatever their age.
  checked_.reset();
}

void localGPUGuard::setClock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

// Call with mu_ held. Figures aged 2 seconds or more are read again, so a burst of requests shares
// one reading. The probe and the clock run under mu_ and must not call back into the guard, which
// would deadlock.
bool localGPUGuard::parallelLocked() {
  const auto now = clock_();
  if (!checked_ || now - *checked_ >= kVRAMMaxAge) {
    std::pair<double, double> figures{0, 0};
    if (probe_) figures = probe_();
    auto [total, free] = effectiveVRAM(figures.first, figures.second);
    total_ = total;
    free_ = free;
    checked_ = now;
  }
  return total_ >= kParallelTotalGB && free_ >= kParallelFreeGB;
}

// Call with mu_ held, after parallelLocked has supplied the parallel argument.
bool localGPUGuard::refusedLocked(const gpuOperation& op, bool parallel) const {
  // While a workflow is reserved, only its token gets past this line; the token does not excuse a
  // request from the checks below.
  if (!workflow_.empty() && op.workflow != workflow_) return true;
  if (localSeries_) {
    // Requests for the series' own folders go on to the slot check. An outside request gets that
    // far only in parallel mode, and only as a digital-human operation that does not need the
    // whole GPU.
    const bool own = !op.folder.empty() && projectFolders_.count(op.folder) > 0;
    if (!own && (op.domain == "ai" || op.both || !parallel)) return true;
  }
  for (const auto& [id, a] : active_) {
    // With one plain "ai" operation active in parallel mode, a second "ai" is refused and a plain
    // "dh" passes. Without parallel mode, one active entry refuses everything.
    if (!parallel || a.domain == op.domain || a.both || op.both) return true;
  }
  return active_.size() >= 2;
}

std::string localGPUGuard::refusalTextLocked() const {
  return std::string(ErrLocalGPUBusy.text) +
         "：剧集批量处理或其他推理任务正在运行，请等待完成或暂停剧集后再操作（显存 " + formatGB(total_, 1) +
         "GB，空闲 " + formatGB(free_, 1) + "GB）；可继续浏览项目或使用云端服务";
}

std::function<void()> localGPUGuard::acquire(const gpuOperation& op) {
  std::uint64_t id = 0;
  {
    // The check and the insertion share one lock; otherwise two threads could both find the slot
    // free.
    std::lock_guard lock(mu_);
    const bool parallel = parallelLocked();
    if (refusedLocked(op, parallel)) throw Error(refusalTextLocked(), ErrLocalGPUBusy);
    id = ++next_;
    active_.emplace(id, op);
  }
  // Copies of the returned function share this flag, so only the first call among them erases the
  // entry.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A weak pointer lets a release outlive the guard: it neither keeps the guard alive nor touches
  // it once destroyed.
  std::weak_ptr<localGPUGuard> weak = weak_from_this();
  return [weak, id, done] {
    if (done->exchange(true)) return;
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->active_.erase(id);
    }
  };
}

bool localGPUGuard::needsModelHandoff() {
  std::lock_guard lock(mu_);
  // Called for its refresh of total_; the parallel answer is not used. A total of 8 then gives
  // true, while 0 and exactly 12 give false.
  parallelLocked();
  return total_ > 0 && total_ < kHandoffBelowGB;
}

std::pair<double, double> localGPUGuard::refreshNow() {
  std::lock_guard lock(mu_);
  checked_.reset();
  parallelLocked();
  return {total_, free_};
}

LocalGPUStatus localGPUGuard::status() {
  std::lock_guard lock(mu_);
  const bool parallel = parallelLocked();
  LocalGPUStatus s;
  // This operation has no folder and no workflow token, so the answer is that for an outside
  // request. A project of the running series may still be admitted while the status says blocked.
  gpuOperation probe;
  probe.domain = "ai";
  s.localAIBlocked = refusedLocked(probe, parallel);
  probe.domain = "dh";
  s.digitalHumanBlocked = refusedLocked(probe, parallel);
  s.seriesId = seriesID_;
  s.projectIds = projects_;
  s.totalGB = total_;
  s.freeGB = free_;
  if (s.localAIBlocked || s.digitalHumanBlocked) {
    s.message =
        "本地推理资源使用中：暂不可启动冲突的克隆、识别、OCR、字幕擦除或对口型任务；可浏览项目、查看剧集状态或使用云端。";
    if (!seriesID_.empty()) s.message = "剧集正在后台批量处理。" + s.message;
  }
  return s;
}

std::set<std::filesystem::path> localGPUGuard::resolveFolders(const std::vector<std::string>& ids) {
  FolderResolver resolver;
  {
    // The resolver is copied and then called without a lock, so it may take locks of its own.
    std::lock_guard lock(resolverMu_);
    resolver = resolver_;
  }
  std::set<std::filesystem::path> out;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    std::filesystem::path folder;
    try {
      folder = resolver ? resolver(id) : std::filesystem::path("projects") / id;
    } catch (const std::exception&) {
      // A resolver that throws gives the same default folder as no resolver, so one bad id does
      // not stop the series. An empty result is skipped instead.
      folder = std::filesystem::path("projects") / id;
    }
    if (!folder.empty()) out.insert(canonicalProjectFolder(folder));
  }
  return out;
}

void localGPUGuard::BeginSeriesGPU(const std::string& seriesId, bool local, const std::vector<Project>& projects) {
  std::vector<std::string> ids;
  for (const auto& p : projects) {
    ids.push_back(p.id);
    // Language children have project ids of their own; without them their requests would count as
    // outside work.
    for (const auto& child : p.langChildren) ids.push_back(child.projectId);
  }
  BeginSeriesGPUForIds(seriesId, local, ids);
}

void localGPUGuard::BeginSeriesGPUForIds(const std::string& seriesId, bool local,
                                         const std::vector<std::string>& projectIds) {
  // Folders are looked up before the guard's lock: the project store's lock comes first.
  std::set<std::filesystem::path> folders = resolveFolders(projectIds);
  std::lock_guard lock(mu_);
  // One series at a time, local or not. A non-local series takes this place too, but blocks no
  // local request, because refusedLocked looks only at localSeries_.
  if (!seriesID_.empty()) throw Error("已有剧集在后台处理中");
  if (local && (!active_.empty() || !workflow_.empty()))
    throw Error("本地推理任务尚未结束，请完成后再启动剧集批量处理");
  seriesID_ = seriesId;
  localSeries_ = local;
  projects_.clear();
  std::set<std::string> seen;
  for (const auto& id : projectIds) {
    // Keeps the first of each id in order: a, b, a is stored as a, b.
    if (seen.insert(id).second) projects_.push_back(id);
  }
  projectFolders_ = std::move(folders);
}

// Adds a project to the running series. A call for a series that is not the current one changes
// nothing, and repeating a call adds no second id or folder.
void localGPUGuard::RegisterSeriesGPUProject(const std::string& seriesId, const std::string& projectId) {
  std::set<std::filesystem::path> folders = resolveFolders({projectId});
  std::lock_guard lock(mu_);
  if (seriesID_.empty() || seriesID_ != seriesId) return;
  bool known = false;
  for (const auto& id : projects_) known = known || id == projectId;
  if (!known) projects_.push_back(projectId);
  projectFolders_.insert(folders.begin(), folders.end());
}

// An id other than the current one is ignored, so a late end of an earlier series cannot clear its
// successor. Active operations keep their slots until their own release runs.
void localGPUGuard::EndSeriesGPU(const std::string& seriesId) {
  std::lock_guard lock(mu_);
  if (seriesID_.empty() || seriesID_ != seriesId) return;
  seriesID_.clear();
  localSeries_ = false;
  projects_.clear();
  projectFolders_.clear();
}

std::string localGPUGuard::reserveWorkflow() {
  std::lock_guard lock(mu_);
  // The reservation needs an idle guard, but a non-local series does not stand in its way.
  if (!workflow_.empty() || localSeries_ || !active_.empty()) {
    throw Error(std::string(ErrLocalGPUBusy.text) + "：请等待其他本地任务结束后开始整段精准对口型", ErrLocalGPUBusy);
  }
  workflow_ = newUUID();
  return workflow_;
}

// An outdated token matches nothing, so releasing twice cannot end a later reservation.
void localGPUGuard::releaseWorkflow(const std::string& token) {
  std::lock_guard lock(mu_);
  if (!token.empty() && workflow_ == token) workflow_.clear();
}

bool localGPUGuard::spawnWatcher(std::function<void(std::stop_token)> fn) { return watchers_.spawn(std::move(fn)); }

void localGPUGuard::stopWatchers() { watchers_.stopAndJoin(); }

std::shared_ptr<localGPUGuard> processGPUGuard() {
  // Built once, on first use, even with several threads calling; the probe itself waits for the
  // first VRAM check.
  static std::shared_ptr<localGPUGuard> guard = localGPUGuard::create(probeInferenceVRAM);
  return guard;
}

void GPUServiceAddresses::configureServiceURLs(const AppConfig& config) {
  std::string ai = trimTrailingSlashes(config.EffectiveAIServiceURL());
  std::string dh = trimTrailingSlashes(config.EffectiveDigitalHumanURL());
  // Both addresses are prepared before the exclusive lock, so readers wait only for the two moves.
  std::unique_lock lock(mu_);
  ai_ = std::move(ai);
  dh_ = std::move(dh);
}

std::string GPUServiceAddresses::aiServer() const {
  std::shared_lock lock(mu_);
  // Returns a copy, which stays valid when the configuration changes later.
  return ai_;
}

std::string GPUServiceAddresses::digitalHuman() const {
  std::shared_lock lock(mu_);
  return dh_;
}

std::shared_ptr<GPUServiceAddresses> gpuServiceAddresses() {
  static std::shared_ptr<GPUServiceAddresses> addresses = std::make_shared<GPUServiceAddresses>();
  return addresses;
}

}  // namespace tarvio
