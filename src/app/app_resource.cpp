// Resources as the interface and the start-up see them: the resource manager built once with the
// backend address, App.log and the hardware gate; the status list (without the 7-Zip row); single
// downloads with their prerequisites (7-Zip for a 7z package, the local AI server program before
// its runtime package); the staged install of every required package; the resource events; and,
// after the start-up gate, the resumption of downloads a previous run left unfinished.
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "ai/ai_server_manager.h"
#include "ai/resource_install_lock.h"
#include "app/app.h"
#include "platform/bind.h"
#include "resources/ota_service.h"
#include "resources/resource_install_plan.h"
#include "resources/resource_manager.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

// State shared by the bound calls, the manager's progress callback and the spawned tasks. Tasks
// capture it by plain reference, so it has to outlive them. The mutexes are not recursive. Where
// locks nest, scheduleMu comes first, then sevenZipMu, then cacheMu; keep that order.
struct App::resourceSide {
  std::shared_ptr<ResourceManager> manager;
  // The AI-server prerequisite task runs.
  std::mutex prerequisiteMu;
  // Set while one task installs the AI server. downloadProgressRows also reads it, to show
  // required packages as pending meanwhile.
  bool prerequisiteBusy = false;
  // The 7-Zip prerequisite, the batch waiting for it and the single packages waiting for it.
  std::mutex sevenZipMu;
  // Stays set after startAfterSevenZipPrerequisite returns. The completion or failure handler of
  // the 7-Zip package clears it.
  bool sevenZipBusy = false;
  bool sevenZipPendingAll = false;
  // Package IDs. Being a set, it keeps a package requested twice from being started twice.
  std::set<std::string> sevenZipPending;
  RequiredResourceBatch batch;
  // Held for a whole plan-and-start, so two completions never plan at once.
  std::mutex scheduleMu;
  // The catalogue of the last successful fetch.
  std::shared_mutex cacheMu;
  // Replaced as a whole after a successful fetch. A failed fetch leaves the previous list usable.
  std::vector<ResourcePackageInfo> cached;
};

namespace {

using OJ = nlohmann::ordered_json;
using Side = App::resourceSide;

// Releases an install-lock lease when the scope ends.
struct leaseGuard {
  // May be empty, in which case nothing is released. Do not copy a guard: each copy would call
  // release.
  std::function<void()> release;
  ~leaseGuard() {
    if (release) release();
  }
};

// Ignores case, so "7Z" and "7z" both need the 7-Zip prerequisite.
bool isSevenZipFormat(const ResourcePackageInfo& p) { return gostr::toLower(p.FileFormat) == "7z"; }

// Returns a copy, because another thread's fetch may replace the list as soon as the lock is
// released.
std::optional<ResourcePackageInfo> findCached(Side& s, const std::string& id) {
  std::shared_lock lock(s.cacheMu);
  for (const auto& p : s.cached) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

ResourcePackageInfo findCachedOrThrow(Side& s, const std::string& id) {
  if (auto p = findCached(s, id)) return *p;
  throw Error("未找到资源包: " + id);
}

// Lets the caller check files on disk without holding cacheMu.
std::vector<ResourcePackageInfo> cachedCopy(Side& s) {
  std::shared_lock lock(s.cacheMu);
  return s.cached;
}

Context resourceContext(App& app) { return Context().withStopToken(app.tasks.token()); }

// A missing OTA service counts as a missing server, just like an empty binary path. The pointer is
// copied under otaInitMu so that the service stays alive while it is queried outside the lock.
bool aiServerPrerequisiteMissing(App& app) {
  app.initOTAService();
  std::shared_ptr<OTAService> ota;
  {
    std::lock_guard lock(app.otaInitMu);
    ota = app.otaService;
  }
  return !ota || ota->AIServerBinaryPath().empty();
}

// Resources come only from a backend: without one there is nothing to check or resume, and no
// request is made.
void requireBackend(App& app) {
  // An address of blanks only counts as not configured.
  if (gostr::trimSpace(app.backendBaseURL()).empty()) throw Error("remoteServiceUrl 未配置");
}

// Fetches the catalogue, caches it and compares it with the local files. Unlike
// checkResourceStatusRows it keeps the runtime-7zip row, which startAfterSevenZipPrerequisite has
// to find.
std::vector<LocalResourceStatus> loadResourceStatus(App& app, Side& s) {
  std::vector<ResourcePackageInfo> packages = s.manager->FetchRemoteResourceList(resourceContext(app));
  {
    std::unique_lock lock(s.cacheMu);
    s.cached = packages;
  }
  std::vector<LocalResourceStatus> rows = s.manager->CheckLocalResources(packages);
  // The runtime package is of no use without the server program. With the package on disk but the
  // server missing, its row changes from Installed=true to Installed=false, NeedUpdate=true.
  if (aiServerPrerequisiteMissing(app)) {
    for (auto& row : rows) {
      if (row.Component == "runtime-ai-server" && row.Remote && row.Remote->Required) {
        row.Installed = false;
        row.NeedUpdate = true;
      }
    }
  }
  return rows;
}

// The backend is checked before the lease is taken, so an unconfigured address fails without
// touching the install lock. The lease then lasts until return and is also released when a later
// step throws.
std::vector<LocalResourceStatus> checkResourceStatusRows(App& app, Side& s) {
  requireBackend(app);
  leaseGuard lease{AcquireResourceUse(s.manager->ExeDir())};
  app.requireLocalInstallHardware();
  std::vector<LocalResourceStatus> rows = loadResourceStatus(app, s);
  // Removed before the test below, so a missing 7-Zip package alone does not raise
  // resource:setupRequired.
  std::erase_if(rows, [](const LocalResourceStatus& r) { return r.Component == "runtime-7zip"; });
  if (std::any_of(rows.begin(), rows.end(), isMissingRequired) && app.ctx.load()) {
    app.emit("resource:setupRequired", true);
  }
  return rows;
}

void reportResourceInstallError(App& app, const std::string& text) {
  app.log("[Resource] 安装失败: " + text);
  if (app.ctx.load()) app.emit("resource:error", OJ{{"error", text}});
}

void emitResourceProgress(App& app, Side& s, const ResourceDownloadProgress& r);
void startAfterSevenZipPrerequisite(App& app, Side& s, const std::string& id, bool all);
void startAfterAIServerPrerequisite(App& app, Side& s, const std::string& id);

// Builds a progress record for an outcome that no download of the manager produced. For a FileSize
// of 500, "completed" gives Total 500, Downloaded 500 and Percent 100; "failed" leaves Downloaded
// and Percent at their defaults.
ResourceDownloadProgress madeUpRecord(const ResourcePackageInfo& p, const std::string& status,
                                      const std::string& error) {
  ResourceDownloadProgress r;
  r.PackageID = p.ID;
  r.Name = p.Name;
  r.Component = p.Component;
  r.Status = status;
  r.Total = p.FileSize;
  r.Error = error;
  if (status == "completed") {
    r.Percent = 100;
    r.Downloaded = p.FileSize;
  }
  return r;
}

// Reports a 7-Zip failure as a failure of each package that waited for it. The waiting state is
// copied and cleared under the lock, and events go out after it is released, so a new request can
// begin a fresh attempt.
void failSevenZipDependents(App& app, Side& s, const std::string& errorText) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(s.sevenZipMu);
    ids.assign(s.sevenZipPending.begin(), s.sevenZipPending.end());
    if (s.sevenZipPendingAll) {
      std::shared_lock cache(s.cacheMu);
      for (const auto& p : s.cached) {
        // A package may wait both on its own and as part of the batch; the search keeps it from
        // being reported twice.
        if (p.Required && isSevenZipFormat(p) && std::find(ids.begin(), ids.end(), p.ID) == ids.end()) {
          ids.push_back(p.ID);
        }
      }
    }
    s.sevenZipPending.clear();
    s.sevenZipBusy = false;
    s.sevenZipPendingAll = false;
  }
  for (const std::string& id : ids) {
    if (auto p = findCached(s, id)) {
      emitResourceProgress(app, s, madeUpRecord(*p, "failed", "解压前置组件下载失败: " + errorText));
    }
  }
  if (app.ctx.load()) app.emit("resource:statusChanged", true);
}

// The plan of the next stage and its start, under the schedule lock.
void startRequiredResourceDownloads(App& app, Side& s, const std::vector<LocalResourceStatus>& rows) {
  // Held to the end of the function. Nothing called below may come back here on the same thread,
  // which is why the progress callback and the 7-Zip shortcut spawn tasks instead of calling on
  // directly.
  std::lock_guard schedule(s.scheduleMu);
  const RequiredResourcePlan plan = s.batch.Plan(rows, s.manager->GetAllProgress(), s.manager->SevenZipReady());
  std::vector<std::string> errors;
  // Packages that need 7-Zip share one prerequisite download. With three packages ready and two
  // waiting, 7-Zip is requested once and the three start at once.
  if (!plan.waitFor7Zip.empty()) {
    try {
      startAfterSevenZipPrerequisite(app, s, "", true);
    } catch (const std::exception& e) {
      failSevenZipDependents(app, s, e.what());
      errors.emplace_back(e.what());
    }
  }
  // One package failing to start does not hold back the others. Errors are collected and thrown
  // together at the end, so an exception here does not mean that nothing was started.
  for (const ResourcePackageInfo& p : plan.startNow) {
    try {
      s.manager->StartDownload(p);
    } catch (const std::exception& e) {
      errors.push_back(p.Name + ": " + e.what());
    }
  }
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
  app.log("[Resource] 必需组件安装排队: ready=" + std::to_string(plan.startNow.size()) + " waiting_for_7zip=" +
          std::to_string(plan.waitFor7Zip.size()) + " error=" + (joined.empty() ? std::string("<nil>") : joined));
  if (!joined.empty()) throw Error(joined);
}

// Starts the next stage of a running batch from the cached catalogue, without a new catalogue
// fetch. Errors are reported as events, not thrown, because this runs inside tasks.
void advanceRequiredResourceDownloads(App& app, Side& s) {
  if (!s.batch.Active()) return;
  try {
    startRequiredResourceDownloads(app, s, s.manager->CheckLocalResources(cachedCopy(s)));
  } catch (const std::exception& e) {
    reportResourceInstallError(app, e.what());
  }
}

// Runs the full status check again after each completed package. While something required is still
// missing, that check emits resource:setupRequired; otherwise resource:allCompleted follows here.
void checkAllRequiredCompleted(App& app, Side& s) {
  std::vector<LocalResourceStatus> rows;
  try {
    rows = checkResourceStatusRows(app, s);
  } catch (const std::exception& e) {
    app.log(std::string("[Resource] Completion check failed: ") + e.what());
    return;
  }
  if (std::none_of(rows.begin(), rows.end(), isMissingRequired) && app.ctx.load()) {
    app.emit("resource:allCompleted", true);
  }
}

// Takes over the waiting packages once 7-Zip has completed. The state is cleared first, so a
// request arriving meanwhile begins its own round. If the executable still cannot be found, one
// error is reported and none of the waiting packages is started.
void continueAfterSevenZipPrerequisite(App& app, Side& s) {
  std::vector<std::string> ids;
  bool all = false;
  {
    std::lock_guard lock(s.sevenZipMu);
    ids.assign(s.sevenZipPending.begin(), s.sevenZipPending.end());
    all = s.sevenZipPendingAll;
    s.sevenZipPending.clear();
    s.sevenZipBusy = false;
    s.sevenZipPendingAll = false;
  }
  if (!s.manager->SevenZipReady()) {
    reportResourceInstallError(app, "解压组件安装后未找到可执行文件，请重新安装 runtime-7zip 组件");
  } else {
    for (const std::string& id : ids) {
      std::optional<ResourcePackageInfo> p;
      try {
        p = findCachedOrThrow(s, id);
      } catch (const std::exception& e) {
        reportResourceInstallError(app, "前置组件安装后未找到资源包 " + id + ": " + e.what());
        continue;
      }
      try {
        s.manager->ResumeDownload(*p);
      } catch (const std::exception& e) {
        reportResourceInstallError(app, "启动资源包 " + id + " 下载失败: " + e.what());
      }
    }
    if (all) advanceRequiredResourceDownloads(app, s);
  }
  if (app.ctx.load()) app.emit("resource:statusChanged", true);
}

// Records who is waiting, then starts the 7-Zip download unless one is under way. If A starts it
// and B arrives during the download, both IDs are in the set and one completion starts both.
void startAfterSevenZipPrerequisite(App& app, Side& s, const std::string& id, bool all) {
  {
    std::lock_guard lock(s.sevenZipMu);
    // Recorded before the busy test and under the same lock. Otherwise the running prerequisite
    // could finish in between and leave this package behind.
    if (!id.empty()) s.sevenZipPending.insert(id);
    if (all) s.sevenZipPendingAll = true;
    if (s.sevenZipBusy) return;  // the running prerequisite takes them along
    s.sevenZipBusy = true;
  }
  auto clearBusy = [&s] {
    std::lock_guard lock(s.sevenZipMu);
    s.sevenZipBusy = false;
  };
  std::vector<LocalResourceStatus> rows;
  try {
    rows = loadResourceStatus(app, s);
  } catch (...) {
    clearBusy();
    throw;
  }
  for (const auto& row : rows) {
    if (row.Component != "runtime-7zip" || !row.Remote) continue;
    // Nothing will be downloaded, so no completion event would continue the work. The continuation
    // is spawned because the caller may hold scheduleMu, which the batch step takes again.
    if (row.Installed && !row.NeedUpdate && s.manager->SevenZipReady()) {
      app.tasks.spawn([&app, &s](std::stop_token) { continueAfterSevenZipPrerequisite(app, s); });
      return;
    }
    try {
      // On success the busy flag is left set on purpose; emitResourceProgress spawns the handler
      // that clears it when this package completes or fails.
      s.manager->StartDownload(*row.Remote);
    } catch (const std::exception& e) {
      clearBusy();
      throw wrap("启动 7-Zip 前置组件下载失败", e);
    }
    return;
  }
  clearBusy();
  throw Error("后台未配置可用的 7-Zip 前置组件，请上传 runtime-7zip/exe 资源包");
}

// An empty id stands for the batch. The failure is then shown on the first required
// runtime-ai-server package in the cache, or on a record without an ID if there is none.
void emitAIServerPrerequisiteFailure(App& app, Side& s, const std::string& id, const std::string& error) {
  ResourcePackageInfo p;
  std::optional<ResourcePackageInfo> found = id.empty() ? std::nullopt : findCached(s, id);
  if (found) {
    p = *found;
  } else {
    std::shared_lock lock(s.cacheMu);
    for (const auto& c : s.cached) {
      if (c.Component == "runtime-ai-server" && c.Required) {
        p = c;
        break;
      }
    }
  }
  emitResourceProgress(app, s, madeUpRecord(p, "failed", "AI 本地服务前置安装失败: " + error));
}

// Runs after the server program is in place. A package already on disk gets a made-up "completed"
// record, since no download will report one. Errors become a failed record because no caller is
// waiting for an exception.
void startResourceAfterPrerequisite(App& app, Side& s, const ResourcePackageInfo& p) {
  const auto rows = s.manager->CheckLocalResources({p});
  if (!rows.empty() && rows[0].Installed && !rows[0].NeedUpdate) {
    emitResourceProgress(app, s, madeUpRecord(p, "completed", ""));
    return;
  }
  try {
    if (isSevenZipFormat(p) && !s.manager->SevenZipReady()) {
      startAfterSevenZipPrerequisite(app, s, p.ID, false);
    } else {
      s.manager->ResumeDownload(p);
    }
  } catch (const std::exception& e) {
    emitAIServerPrerequisiteFailure(app, s, p.ID, e.what());
  }
}

// Installs the server program in a task, then goes on with the package named by id, or with the
// whole batch when id is empty.
void startAfterAIServerPrerequisite(App& app, Side& s, const std::string& id) {
  {
    std::lock_guard lock(s.prerequisiteMu);
    if (s.prerequisiteBusy) return;
    s.prerequisiteBusy = true;
  }
  const bool spawned = app.tasks.spawn([&app, &s, id](std::stop_token stop) {
    app.log("[Resource] AI local service is missing; installing OTA prerequisite first");
    try {
      app.initOTAService();
      std::shared_ptr<OTAService> ota;
      {
        std::lock_guard lock(app.otaInitMu);
        ota = app.otaService;
      }
      ota->EnsureAIServerInstalled(Context().withStopToken(stop));
      app.log("[Resource] AI local service prerequisite installed successfully");
      if (!id.empty()) {
        if (auto p = findCached(s, id)) {
          startResourceAfterPrerequisite(app, s, *p);
        } else {
          emitAIServerPrerequisiteFailure(app, s, id, "未找到资源包: " + id);
        }
      } else {
        // With the server present, a runtime package that was only marked missing may now count as
        // installed. It gets its completion event here, as it will not be downloaded.
        for (const auto& row : s.manager->CheckLocalResources(cachedCopy(s))) {
          if (row.Component == "runtime-ai-server" && row.Remote && row.Remote->Required && row.Installed &&
              !row.NeedUpdate) {
            emitResourceProgress(app, s, madeUpRecord(*row.Remote, "completed", ""));
          }
        }
        advanceRequiredResourceDownloads(app, s);
      }
    } catch (const std::exception& e) {
      app.log(std::string("[Resource] AI local service prerequisite failed: ") + e.what());
      emitAIServerPrerequisiteFailure(app, s, id, e.what());
    }
    {
      std::lock_guard lock(s.prerequisiteMu);
      s.prerequisiteBusy = false;
    }
    if (app.ctx.load()) app.emit("resource:statusChanged", true);
  });
  // If the task was not accepted, its body never runs and cannot clear the flag. Left set, it
  // would turn away later requests.
  if (!spawned) {
    std::lock_guard lock(s.prerequisiteMu);
    s.prerequisiteBusy = false;
  }
}

// The manager's progress callback and the made-up records both pass through here. It turns a
// record into events and, on completion or failure, spawns the follow-up work. Without ctx it does
// neither.
void emitResourceProgress(App& app, Side& s, const ResourceDownloadProgress& r) {
  if (!app.ctx.load()) return;
  app.emit("resource:progress", toJson(r));
  if (r.Status == "failed") {
    if (r.Component == "runtime-7zip") {
      // Spawned, not called, because this may run on a thread that is inside StartDownload with
      // scheduleMu held.
      app.tasks.spawn([&app, &s, error = r.Error](std::stop_token) { failSevenZipDependents(app, s, error); });
    }
    if (!r.Error.empty()) app.emit("resource:error", OJ{{"packageId", r.PackageID}, {"error", r.Error}});
  } else if (r.Status == "completed") {
    app.emit("resource:completed", OJ{{"packageId", r.PackageID}, {"name", r.Name}, {"component", r.Component}});
    if (r.Component == "runtime-7zip") {
      app.tasks.spawn([&app, &s](std::stop_token) { continueAfterSevenZipPrerequisite(app, s); });
    }
    app.tasks.spawn([&app, &s](std::stop_token) { checkAllRequiredCompleted(app, s); });
    app.tasks.spawn([&app, &s](std::stop_token) { advanceRequiredResourceDownloads(app, s); });
  }
}

void startOrResume(App& app, Side& s, const std::string& id, bool resume) {
  app.requireLocalInstallHardware();
  if (id.empty()) throw Error("packageID 不能为空");
  std::optional<ResourcePackageInfo> p = findCached(s, id);
  // The catalogue may not have been fetched yet. The status check fills the cache, and an ID still
  // unknown after that is refused.
  if (!p) {
    (void)checkResourceStatusRows(app, s);
    p = findCachedOrThrow(s, id);
  }
  // Remembered before the prerequisites are looked at, so the request is on record even if its own
  // download starts much later.
  if (!resume) s.manager->RememberDownload(*p);
  // The server comes before 7-Zip. Its task checks the 7z format itself afterwards, so a package
  // needing both passes through both steps.
  if (p->Component == "runtime-ai-server" && aiServerPrerequisiteMissing(app)) {
    startAfterAIServerPrerequisite(app, s, p->ID);
    return;
  }
  if (isSevenZipFormat(*p) && !s.manager->SevenZipReady()) {
    startAfterSevenZipPrerequisite(app, s, p->ID, false);
    return;
  }
  if (resume) {
    s.manager->ResumeDownload(*p);
  } else {
    s.manager->StartDownload(*p);
  }
}

void startAllRequired(App& app, Side& s) {
  app.requireLocalInstallHardware();
  try {
    requireBackend(app);
    std::vector<LocalResourceStatus> rows = loadResourceStatus(app, s);
    // Reached only after a successful fetch, so an unreachable backend does not start a batch.
    s.batch.Start();
    for (const auto& row : rows) {
      if (!isMissingRequired(row)) continue;
      try {
        // The whole queue is saved before anything starts. Dereferencing Remote relies on
        // isMissingRequired accepting only rows that carry a package.
        s.manager->RememberDownload(*row.Remote);
      } catch (const std::exception& e) {
        throw wrap("保存安装队列失败", e);
      }
    }
    const bool aiRuntimeWanted = std::any_of(rows.begin(), rows.end(), [](const LocalResourceStatus& r) {
      return r.Component == "runtime-ai-server" && r.Remote && r.Remote->Required;
    });
    // The whole batch waits for the server, not just the runtime package. The prerequisite task
    // starts the batch's downloads when it finishes.
    if (aiRuntimeWanted && aiServerPrerequisiteMissing(app)) {
      startAfterAIServerPrerequisite(app, s, "");
      return;
    }
    startRequiredResourceDownloads(app, s, rows);
  } catch (const std::exception& e) {
    // The error goes out as an event and is also thrown, so the bound call fails too.
    reportResourceInstallError(app, e.what());
    throw;
  }
}

// Adds "pending" rows for packages that wait on a prerequisite and are not yet known to the
// manager. The flags are copied one lock at a time, so the result is a snapshot.
std::vector<ResourceDownloadProgress> downloadProgressRows(Side& s) {
  std::vector<ResourceDownloadProgress> rows = s.manager->GetAllProgress();
  bool aiBusy = false;
  {
    std::lock_guard lock(s.prerequisiteMu);
    aiBusy = s.prerequisiteBusy;
  }
  bool sevenBusy = false;
  bool all = false;
  std::set<std::string> pending;
  {
    std::lock_guard lock(s.sevenZipMu);
    sevenBusy = s.sevenZipBusy;
    all = s.sevenZipPendingAll;
    pending = s.sevenZipPending;
  }
  if (!aiBusy && !sevenBusy) return rows;
  std::set<std::string> have;
  for (const auto& r : rows) have.insert(r.PackageID);
  std::shared_lock lock(s.cacheMu);
  for (const auto& p : s.cached) {
    if (have.contains(p.ID)) continue;
    // While the AI server installs, each required package counts as waiting. If only 7-Zip is busy
    // with A in the set and no batch, A alone does; with a batch, the required ones join it.
    const bool waits = (aiBusy && p.Required) || (sevenBusy && (pending.contains(p.ID) || (all && p.Required)));
    if (!waits) continue;
    ResourceDownloadProgress r;
    r.PackageID = p.ID;
    r.Name = p.Name;
    r.Component = p.Component;
    r.Status = "pending";
    r.Total = p.FileSize;
    rows.push_back(std::move(r));
    have.insert(p.ID);
  }
  return rows;
}

std::filesystem::path exeFolder(App& app) { return app.appDir.empty() ? applicationFolder() : app.appDir; }

}  // namespace

std::shared_ptr<App::resourceSide> App::resources() {
  // Takes resourceInitMu itself, so it has to run before the lock below.
  initResourceManager();
  std::lock_guard lock(resourceInitMu);
  if (!resourceState) throw Error("resource manager not available");
  return resourceState;
}

// Does nothing once the state exists. The state is published last, so if building the manager
// throws, a later call tries again from the start.
void App::initResourceManager() {
  std::lock_guard lock(resourceInitMu);
  if (resourceState) return;
  auto side = std::make_shared<resourceSide>();
  ResourceManagerOptions options;
  options.exeDir = exeFolder(*this);
  options.encryption = backendEncryption();
  options.stallTimeout = resourceTimings.stallTimeout;
  options.retryDelay = resourceTimings.retryDelay;
  // The callback gets a plain pointer. A shared_ptr held by the manager's callback would form a
  // cycle with the state that owns the manager, and neither would be freed.
  Side* raw = side.get();
  side->manager = NewResourceManager(
      backendBaseURL(), [this](const std::string& m) { log(m); },
      [this, raw](const ResourceDownloadProgress& r) { emitResourceProgress(*this, *raw, r); }, options);
  side->manager->SetInstallGuard([this] { requireLocalInstallHardware(); });
  resourceState = std::move(side);
}

void App::stopResourceDownloads() {
  std::shared_ptr<resourceSide> side;
  {
    std::lock_guard lock(resourceInitMu);
    side = resourceState;
  }
  // Stopped outside resourceInitMu, so a callback or task that calls resources() meanwhile is not
  // blocked by it. A manager that was never built is not created just to be stopped.
  if (side) side->manager->Stop();
}

std::size_t App::CheckResourceStatus() {
  auto side = resources();
  return checkResourceStatusRows(*this, *side).size();
}

// Continues downloads recorded by an earlier run. It returns quietly without a manager, a backend
// or suitable hardware, and logs later errors it catches instead of throwing them.
void App::recoverPendingResourceDownloads() {
  std::shared_ptr<resourceSide> side;
  {
    std::lock_guard lock(resourceInitMu);
    side = resourceState;
  }
  if (!side || gostr::trimSpace(backendBaseURL()).empty()) return;
  try {
    requireLocalInstallHardware();
  } catch (const std::exception&) {
    return;
  }
  Side& s = *side;
  const std::vector<DownloadMeta> records = s.manager->RecoverPendingDownloads();
  if (records.empty()) return;
  log("[Resource] Found " + std::to_string(records.size()) + " pending downloads to recover");
  std::vector<LocalResourceStatus> rows;
  try {
    rows = loadResourceStatus(*this, s);
  } catch (const std::exception& e) {
    log(std::string("[Resource] 获取最新资源信息失败，保留断点等待重试: ") + e.what());
    return;
  }
  const RecoveryResult matched = RecoveryResourcePackages(records, rows);
  std::vector<std::string> ids;
  bool aiRuntime = false;
  for (const ResourcePackageInfo& p : matched.packages) {
    // contains comes first because at throws for a missing key; a package without an entry counts
    // as not paused.
    const bool paused = matched.paused.contains(p.ID) && matched.paused.at(p.ID);
    try {
      s.manager->PrepareRecoveredDownload(paused, p);
    } catch (const std::exception& e) {
      log("[Resource] 更新下载恢复记录失败: package=" + p.ID + " error=" + e.what());
      continue;
    }
    // Added only after the record was updated, so a package whose update failed stays out of the
    // batch.
    ids.push_back(p.ID);
    // Paused packages are restored as paused and do not set aiRuntime. A paused runtime package
    // therefore does not trigger the server install by itself.
    if (paused) {
      s.manager->RestorePausedDownload(p);
    } else if (p.Component == "runtime-ai-server") {
      aiRuntime = true;
    }
  }
  if (ids.empty()) return;
  s.batch.StartPackages(ids);
  try {
    if (aiRuntime && aiServerPrerequisiteMissing(*this)) {
      startAfterAIServerPrerequisite(*this, s, "");
    } else {
      startRequiredResourceDownloads(*this, s, rows);
    }
  } catch (const std::exception& e) {
    log(std::string("[Resource] 启动断点恢复失败: ") + e.what());
  }
}

void registerResourceBindings(App& app) {
  Bindings& b = app.bindings();
  // Reads the status from the folder alone and does not build the resource manager, so it also
  // answers when that cannot be created.
  bindMethod(b, "GetResourceInstallStatus", [&app] {
    const std::filesystem::path folder = exeFolder(app);
    const ResourceInstallStatus st = ReadResourceInstallStatus(folder);
    // The folder is named to the user: the cloud-drive packages and their install script go there.
    return OJ{{"locked", st.locked}, {"message", st.message}, {"folder", folder.string()}};
  });
  bindMethod(b, "CheckResourceStatus", [&app] { return toJson(checkResourceStatusRows(app, *app.resources())); });
  bindMethod(b, "StartResourceDownload", {"packageID"},
             [&app](const std::string& id) { startOrResume(app, *app.resources(), id, false); });
  bindMethod(b, "ResumeResourceDownload", {"packageID"},
             [&app](const std::string& id) { startOrResume(app, *app.resources(), id, true); });
  bindMethod(b, "PauseResourceDownload", {"packageID"}, [&app](const std::string& id) {
    if (id.empty()) throw Error("packageID 不能为空");
    app.resources()->manager->PauseDownload(id);
  });
  bindMethod(b, "CancelResourceDownload", {"packageID"}, [&app](const std::string& id) {
    if (id.empty()) throw Error("packageID 不能为空");
    app.resources()->manager->CancelDownload(id);
  });
  // Returns once the batch or its prerequisite has been started, not when the installs are done.
  // Progress follows through the resource events.
  bindMethod(b, "StartAllRequiredDownloads", [&app] { startAllRequired(app, *app.resources()); });
  bindMethod(b, "GetResourceDownloadProgress", [&app] { return toJson(downloadProgressRows(*app.resources())); });
}

}  // namespace tarvio
