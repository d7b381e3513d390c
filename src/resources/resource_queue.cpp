// The resource manager's download side: the task table, the waiting queue (two packages active at
// a time), one owned worker per active package, pause, resume and cancel, progress reports and the
// download records. Every enqueue and every worker holds the install lock while it works.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/resource_install_lock.h"
#include "platform/file_writer.h"
#include "platform/http_client.h"
#include "resources/resource_manager.h"
#include "resources/resource_manager_internal.h"
#include "resources/resumable_download.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Releases an install-lock lease when the scope ends.
struct leaseGuard {
  // Empty means there is nothing to release. The guard is built in place and must not be copied,
  // as each copy would release the lease again.
  std::function<void()> release;
  ~leaseGuard() {
    if (release) release();
  }
};

// These statuses occupy one of the concurrent slots; "pending" and "paused" do not.
bool isActiveStatus(const std::string& s) { return s == "downloading" || s == "verifying" || s == "extracting"; }

// Decides whether bytes already on disk belong to the package now wanted. The hash is compared
// without regard to case, so "AB12" equals "ab12". The address is left out: the same content under
// a new address can continue.
bool sameVersion(const DownloadMeta& m, const ResourcePackageInfo& p) {
  return gostr::toLower(m.SHA256) == gostr::toLower(p.SHA256) && m.Version == p.Version &&
         m.BuildNumber == p.BuildNumber;
}

void removeQuietly(const fs::path& p) {
  std::error_code ignored;
  removeMadeFile(p, ignored);
}

}  // namespace

// ---- Records and files ----

fs::path ResourceManager::partPath(const ResourcePackageInfo& p) const {
  // The partial file is named after the package name, while the record is named after the id. That
  // is why cleanupDownloadFiles takes both.
  return cacheDir_ / (sanitize(p.Name) + ".part");
}

// The id is joined as it is, so callers check it with isPlainPackageID first.
fs::path ResourceManager::metaPath(const std::string& id) const { return cacheDir_ / (id + ".download"); }

// Describes a download that has not begun: Downloaded is zero, Paused is false and FileName is
// empty until doDownload fills it in.
DownloadMeta ResourceManager::metaFor(const ResourcePackageInfo& p) const {
  DownloadMeta m;
  m.PackageID = p.ID;
  m.Name = p.Name;
  m.Component = p.Component;
  m.TotalSize = p.FileSize;
  m.SHA256 = p.SHA256;
  m.DownloadURL = p.DownloadURL;
  m.TempFile = partPath(p).string();
  m.ExtractTo = p.ExtractTo;
  m.ExtractRoot = p.ExtractRoot;
  m.FileFormat = p.FileFormat;
  m.Version = p.Version;
  m.BuildNumber = p.BuildNumber;
  return m;
}

// An unusable id, an absent file and text that does not decode all give nullopt, so a damaged
// record counts as none and RememberDownload writes a new one over it.
std::optional<DownloadMeta> ResourceManager::readDownloadMeta(const std::string& id) const {
  if (!isPlainPackageID(id)) return std::nullopt;
  std::ifstream in(metaPath(id), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return parseDownloadMeta(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ResourceManager::writeDownloadMeta(const DownloadMeta& m) const {
  // The id names the record file: it must stay one plain name inside the cache.
  if (!isPlainPackageID(m.PackageID)) throw Error("资源包 id 无效: " + m.PackageID);
  writeDownloadJSON(metaPath(m.PackageID), toJson(m));
}

void ResourceManager::cleanupDownloadFiles(const std::string& id, const std::string& name) const {
  // The record goes before the bytes, so an interruption leaves stray bytes and not a record that
  // points at missing ones. An id that is not plain skips the record, but the files named after
  // the package are still removed.
  if (isPlainPackageID(id)) removeQuietly(metaPath(id));
  ResourcePackageInfo p;
  p.Name = name;
  const fs::path part = partPath(p);
  removeQuietly(part);
  removeQuietly(downloadCheckpointPath(part));
}

void ResourceManager::RememberDownload(const ResourcePackageInfo& p) {
  if (!isPlainPackageID(p.ID)) throw Error("资源包 id 无效: " + p.ID);
  // An existing record stays untouched, even one of another version. It carries the paused flag
  // and the old version, which doDownload compares to decide whether the partial file may be
  // continued.
  if (readDownloadMeta(p.ID)) return;
  std::error_code ec;
  makeFolders(cacheDir_, ec);
  writeDownloadMeta(metaFor(p));
}

// ---- Reports and state ----

void ResourceManager::deliverProgress(ResourceDownloadProgress r, const ResourcePackageInfo& p) const {
  r.PackageID = p.ID;
  r.Name = p.Name;
  r.Component = p.Component;
  // A listener that throws must not end the download or its worker, so the error is logged and
  // dropped. Both callers have already checked that progressFn_ is set.
  try {
    progressFn_(r);
  } catch (const std::exception& e) {
    logf(std::string("[Resource] Progress report failed: ") + e.what());
  }
}

void ResourceManager::emitProgress(const std::string& status, std::int64_t downloaded, std::int64_t total,
                                   std::int64_t speed, const std::string& error, const ResourcePackageInfo& p) const {
  if (!progressFn_) return;
  ResourceDownloadProgress r;
  r.Status = status;
  // 30 of 120 bytes give 25 percent; an unknown total of zero gives 0 and avoids the division.
  r.Percent = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0;
  r.Downloaded = downloaded;
  r.Total = total;
  r.SpeedBps = speed;
  r.Error = error;
  deliverProgress(std::move(r), p);
}

void ResourceManager::emitExtractionProgress(std::int64_t downloaded, std::int64_t total, std::int64_t done,
                                             std::int64_t extractTotal, const ResourcePackageInfo& p) const {
  if (!progressFn_) return;
  ResourceDownloadProgress r;
  r.Status = "extracting";
  // Percent follows the unpacking here, while Downloaded and Total keep the figures of the
  // finished download. Unpacking 200 of 800 bytes reads as 25 percent beside a full byte count.
  if (extractTotal > 0) {
    r.Percent = std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(extractTotal), 0.0, 100.0);
  }
  r.Downloaded = downloaded;
  r.Total = total;
  deliverProgress(std::move(r), p);
}

// Returns shared ownership, so the task stays alive for the caller even if it is taken out of the
// table meanwhile.
std::shared_ptr<ResourceManager::downloadTask> ResourceManager::taskOf(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = downloads_.find(id);
  return it == downloads_.end() ? nullptr : it->second;
}

void ResourceManager::setTaskStatus(const std::string& id, const std::string& status, std::int64_t bytes) {
  auto task = taskOf(id);
  // A cancelled task has already left the table, so late updates from its worker end here.
  if (!task) return;
  std::lock_guard lock(task->mu);
  // A late progress report never turns a paused or cancelled task back into a downloading one.
  if (status == "downloading" && !task->cancelReason.empty()) return;
  task->status = status;
  task->downloaded = bytes;
}

// The report and the log line go out even when the task is no longer in the table. The failed task
// itself stays until runDownload removes it.
void ResourceManager::failDownload(std::int64_t downloaded, const std::string& error, const ResourcePackageInfo& p) {
  if (auto task = taskOf(p.ID)) {
    std::lock_guard lock(task->mu);
    task->status = "failed";
    task->downloaded = downloaded;
    task->lastError = error;
  }
  emitProgress("failed", downloaded, p.FileSize, 0, error, p);
  logf("[Resource] Download failed for " + p.ID + ": " + error);
}

// The caller holds mu_, and each task's own lock is taken inside it. Code that needs both must
// keep this order, or two threads can block each other.
int ResourceManager::countActiveLocked() const {
  int n = 0;
  for (const auto& [id, task] : downloads_) {
    std::lock_guard lock(task->mu);
    if (isActiveStatus(task->status)) ++n;
  }
  return n;
}

// ---- Requests ----

void ResourceManager::StartDownload(const ResourcePackageInfo& p) {
  // A record on disk means an earlier download may be continued. doDownload still discards the
  // bytes if that record is for a different version.
  bool resume = false;
  if (isPlainPackageID(p.ID)) {
    std::error_code ec;
    resume = fs::exists(metaPath(p.ID), ec);
  }
  enqueueDownload(resume, p);
}

void ResourceManager::enqueueDownload(bool resume, const ResourcePackageInfo& p) {
  // The lease covers the checks and the queueing. The worker takes its own, since this one ends
  // with the call.
  leaseGuard lease{AcquireResourceUse(exeDir_)};
  std::function<void()> guard;
  {
    std::shared_lock lock(mu_);
    // Copied here and called after the lock is released, so a slow guard does not hold up the
    // table.
    guard = installGuard_;
  }
  if (guard) guard();
  if (p.ID.empty()) throw Error("package id 不能为空");
  if (!isPlainPackageID(p.ID)) throw Error("资源包 id 无效: " + p.ID);
  if (p.DownloadURL.empty()) throw Error("缺少下载链接");
  (void)resolveExtractTo(exeDir_, p);

  {
    // Looking up the id and inserting the task happen under one exclusive lock, so two calls at
    // once cannot both start the same package.
    std::unique_lock lock(mu_);
    if (auto it = downloads_.find(p.ID); it != downloads_.end()) {
      std::string status;
      std::string lastError;
      {
        std::lock_guard tl(it->second->mu);
        status = it->second->status;
        lastError = it->second->lastError;
      }
      lock.unlock();
      // A paused package has to go through ResumeDownload. Asking again for one that is waiting,
      // running or completed is accepted without effect. What remains is a task that ended in
      // failure and whose worker has not removed it yet; the caller gets its error.
      if (status == "paused") throw Error("资源包 " + p.ID + " 已暂停，请先恢复下载");
      if (status == "pending" || isActiveStatus(status) || status == "completed") return;
      if (!lastError.empty()) throw Error("资源包 " + p.ID + " 下载失败: " + lastError);
      throw Error("资源包 " + p.ID + " 正在结束上次任务，请稍后重试");
    }
    for (const auto& q : pendingQueue_) {
      if (q.pkg.ID == p.ID) return;
    }
    auto task = std::make_shared<downloadTask>();
    task->info = p;
    task->status = "pending";
    task->done = std::make_shared<doneSignal>();
    // The record is written before the task enters the table. If writing throws, no task is left
    // behind; once it succeeds, the request outlives the process.
    RememberDownload(p);
    downloads_[p.ID] = task;
  }
  emitProgress("pending", 0, p.FileSize, 0, "", p);
  // A worker is started even when both slots are taken; runDownload itself then puts the package
  // into the queue. The lambda holds its own copy of the package.
  workers_.spawn([this, resume, p](std::stop_token stop) { runDownload(std::move(stop), resume, p); });
}

// Takes a paused task out of the table and queues the package again as a new task. In other states
// nothing is removed, and enqueueDownload decides how to answer.
void ResourceManager::ResumeDownload(const ResourcePackageInfo& p) {
  std::shared_ptr<downloadTask> task;
  {
    std::shared_lock lock(mu_);
    if (auto it = downloads_.find(p.ID); it != downloads_.end()) {
      std::lock_guard tl(it->second->mu);
      if (it->second->status == "paused") task = it->second;
    }
  }
  if (task) {
    std::function<void()> cancel;
    std::shared_ptr<doneSignal> done;
    {
      // Copied out because the wait must not hold this lock: the old worker takes it while it
      // winds down. An empty cancel means that no worker has picked up the task, so there is
      // nothing to wait for.
      std::lock_guard tl(task->mu);
      cancel = task->cancel;
      done = task->done;
    }
    // The old worker must be gone before a new one touches the same files.
    if (cancel && done) done->wait();
    std::unique_lock lock(mu_);
    auto it = downloads_.find(p.ID);
    // During the wait another resume or a cancel may have dealt with the package. Only the call
    // that still finds the same task continues, so two resumes do not start two downloads.
    if (it == downloads_.end() || it->second != task) return;
    downloads_.erase(it);
  }
  enqueueDownload(true, p);
}

void ResourceManager::PauseDownload(const std::string& id) {
  auto task = taskOf(id);
  if (!task) throw Error("未找到下载任务: " + id);
  std::function<void()> cancel;
  std::int64_t bytes = 0;
  {
    std::lock_guard lock(task->mu);
    // A waiting, verifying or extracting package cannot be paused.
    if (task->status != "downloading") throw Error("当前阶段不支持暂停: " + task->status);
    // The reason is set before cancel is called. The worker reads it as it ends, and handleCancel
    // with an empty reason would not finish the pause.
    task->cancelReason = "pause";
    task->status = "paused";
    cancel = task->cancel;
    bytes = task->downloaded;
  }
  if (cancel) cancel();
  // The pause is on disk before the call returns: a kill before the worker has wound down must
  // bring the package back paused, as the user left it, not as a running download.
  markRecordPaused(task, std::nullopt);
  emitProgress("paused", bytes, task->info.FileSize, 0, "", task->info);
}

void ResourceManager::markRecordPaused(const std::shared_ptr<downloadTask>& task, std::optional<std::int64_t> bytes) {
  // Held across the read and the write, so that a save by the worker cannot fall between them and
  // be overwritten with older values.
  std::lock_guard rl(task->recordMu);
  auto meta = readDownloadMeta(task->info.ID);
  if (!meta) return;
  meta->Paused = true;
  // PauseDownload passes no count, as the worker may still be writing; handleCancel passes the
  // final size.
  if (bytes) meta->Downloaded = *bytes;
  try {
    writeDownloadMeta(*meta);
  } catch (const std::exception& e) {
    logf(std::string("[Resource] Download record not updated: ") + e.what());
  }
}

// Takes the package out of the table and the queue first, then stops its worker and deletes the
// files. Once it is out of the table, a worker that has not begun finds no task and returns.
void ResourceManager::CancelDownload(const std::string& id) {
  std::shared_ptr<downloadTask> task;
  std::function<void()> cancel;
  std::shared_ptr<doneSignal> done;
  {
    std::unique_lock lock(mu_);
    if (auto it = downloads_.find(id); it != downloads_.end()) {
      task = it->second;
      {
        std::lock_guard tl(task->mu);
        task->cancelReason = "cancel";
        cancel = task->cancel;
        // The signal is awaited only if a worker has begun. One that has not returns early without
        // closing it, and a wait for it would not end.
        if (cancel) done = task->done;
      }
      downloads_.erase(it);
    }
    std::erase_if(pendingQueue_, [&](const pendingDownload& q) { return q.pkg.ID == id; });
  }
  if (!task) throw Error("未找到下载任务: " + id);
  if (cancel) cancel();
  // Deleting earlier would let the running worker write its record or partial file again.
  if (done) done->wait();
  cleanupDownloadFiles(id, task->info.Name);
  emitProgress("failed", 0, task->info.FileSize, 0, "已取消", task->info);
}

std::vector<ResourceDownloadProgress> ResourceManager::GetAllProgress() {
  std::vector<ResourceDownloadProgress> out;
  // The shared lock keeps the table fixed while the list is built, and each task's lock makes its
  // status and byte count match. The rows come in order of package id.
  std::shared_lock lock(mu_);
  for (const auto& [id, task] : downloads_) {
    ResourceDownloadProgress r;
    r.PackageID = id;
    r.Name = task->info.Name;
    r.Component = task->info.Component;
    r.Total = task->info.FileSize;
    {
      std::lock_guard tl(task->mu);
      r.Status = task->status;
      r.Downloaded = task->downloaded;
    }
    r.Percent = r.Total > 0 ? static_cast<double>(r.Downloaded) * 100.0 / static_cast<double>(r.Total) : 0;
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Workers ----

void ResourceManager::processQueueLocked() {
  // A worker started here has to wait for mu_, so its task still reads "pending" and is not yet
  // counted. With one active package, a limit of 2 and two waiting, 1 + 0 starts the first and 1 +
  // 1 stops the loop.
  int started = 0;
  while (!pendingQueue_.empty() && countActiveLocked() + started < maxConcurrent_) {
    pendingDownload next = std::move(pendingQueue_.front());
    pendingQueue_.pop_front();
    workers_.spawn([this, next](std::stop_token stop) { runDownload(std::move(stop), next.resume, next.pkg); });
    ++started;
  }
}

// Carries one package from claiming a slot to freeing it. The task's status and the table entry
// decide what happens at both ends.
void ResourceManager::runDownload(std::stop_token stop, bool resume, const ResourcePackageInfo& p) {
  std::shared_ptr<downloadTask> task;
  Context ctx;
  std::function<void()> cancel;
  {
    std::unique_lock lock(mu_);
    // The count and the change to "downloading" happen under the same exclusive lock, so two
    // workers cannot both take the last slot. Without a slot the package is queued and this worker
    // ends; a later one is started by processQueueLocked.
    if (countActiveLocked() >= maxConcurrent_) {
      pendingQueue_.push_back({p, resume});
      lock.unlock();
      logf("[Resource] Package " + p.ID + " queued (max concurrent reached)");
      return;
    }
    auto it = downloads_.find(p.ID);
    if (it == downloads_.end()) return;  // cancelled while it waited
    task = it->second;
    // The context ends either when the worker group stops or when this task is paused or
    // cancelled.
    auto [c, cf] = Context().withStopToken(std::move(stop)).withCancel();
    ctx = c;
    cancel = cf;
    // The cancel function and the status change together, so a pause that sees "downloading" also
    // finds something to cancel.
    std::lock_guard tl(task->mu);
    task->cancel = cancel;
    task->status = "downloading";
  }

  try {
    // The lease ends with this block, before the next waiting package is started.
    leaseGuard lease{AcquireResourceUse(exeDir_)};
    doDownload(ctx, resume, p, task);
  } catch (const std::exception& e) {
    failDownload(0, e.what(), p);
  }

  {
    std::unique_lock lock(mu_);
    // After a cancel the same id may already have a new task, and that one must not be touched.
    if (auto it = downloads_.find(p.ID); it != downloads_.end() && it->second == task) {
      bool paused = false;
      {
        std::lock_guard tl(task->mu);
        paused = task->status == "paused";
      }
      // A paused task stays listed so that it can be shown and resumed. Finished and failed ones
      // leave, which lets the same package be requested again.
      if (!paused) downloads_.erase(it);
    }
    processQueueLocked();
  }
  // Closed last, after the files and the table are done with, because ResumeDownload and
  // CancelDownload go on to use both as soon as it opens.
  if (task->done) task->done->close();
  cancel();
}

void ResourceManager::doDownload(const Context& ctx, bool resume, const ResourcePackageInfo& p,
                                 const std::shared_ptr<downloadTask>& task) {
  const fs::path part = partPath(p);
  // Old bytes are kept only for a resume of the same version. On a first start enqueueDownload has
  // just written a record and resume is false, so a leftover partial file of that name is removed
  // too.
  if (auto old = readDownloadMeta(p.ID); old && (!resume || !sameVersion(*old, p))) {
    removeQuietly(part);
    removeQuietly(downloadCheckpointPath(part));
  }
  DownloadMeta record = metaFor(p);
  record.FileName = fs::path(p.Name).filename().string();
  // Every write of the worker's record keeps a pause that came in meanwhile.
  auto saveRecord = [&] {
    // The record lock is taken before the task lock. The pause flag is read inside both, so a save
    // that follows a pause writes it as paused.
    std::lock_guard rl(task->recordMu);
    {
      std::lock_guard tl(task->mu);
      record.Paused = task->cancelReason == "pause";
    }
    writeDownloadMeta(record);
  };
  try {
    // This first save must succeed, or a restart could not match the bytes to a package. Later
    // saves merely log a failure and let the download go on.
    saveRecord();
  } catch (const std::exception& e) {
    failDownload(0, e.what(), p);
    return;
  }

  auto lastWrite = steady_clock::now();
  resumableDownload dl;
  dl.url = p.DownloadURL;
  dl.path = part;
  // Ties the partial file to one release: model "foo", version "1.2", build 7 gives
  // "model:foo:1.2:7".
  dl.identity = resourceKey(p) + ":" + p.Version + ":" + std::to_string(p.BuildNumber);
  dl.sha256 = p.SHA256;
  dl.size = p.FileSize;
  dl.stallTimeout = options_.stallTimeout;
  dl.retryDelay = options_.retryDelay;
  dl.onProgress = [&](std::int64_t got, std::int64_t total, std::int64_t speed) {
    record.Downloaded = got;
    record.TotalSize = total;
    // After a pause or cancel the figures still reach the record, but no further "downloading"
    // report goes out.
    if (ctx.done()) return;
    setTaskStatus(p.ID, "downloading", got);
    emitProgress("downloading", got, total, speed, "", p);
    // Progress may arrive often; the record is rewritten at most once a second.
    if (steady_clock::now() - lastWrite >= seconds(1)) {
      lastWrite = steady_clock::now();
      try {
        saveRecord();
      } catch (const std::exception& e) {
        logf(std::string("[Resource] Download record not updated: ") + e.what());
      }
    }
  };
  dl.onRetry = [&](int attempt, milliseconds pause, const std::exception& last) {
    logf("[Resource] Retry " + std::to_string(attempt) + "/3 for " + p.ID + " in " + std::to_string(pause.count()) +
         "ms: " + last.what());
    // The count comes from the file on disk, which is where the next attempt can continue. The
    // wait is shown in whole seconds: 5000 ms reads as 5.
    emitProgress(
        "downloading", downloadFileSize(part), p.FileSize, 0,
        "网络异常，" + std::to_string(pause.count() / 1000) + "秒后断点重连 (" + std::to_string(attempt) + "/3)", p);
  };
  dl.onVerify = [&] {
    // From here on PauseDownload refuses the package, since its status is no longer "downloading".
    setTaskStatus(p.ID, "verifying", record.Downloaded);
    emitProgress("verifying", record.Downloaded, record.TotalSize, 0, "", p);
  };

  HttpClient client = options_.downloadTransport ? HttpClient(options_.downloadTransport) : newPackageDownloadClient();
  // The outcome is only noted at first, because the record has to be brought up to date in either
  // case before anything is reported.
  bool failed = false;
  std::string failure;
  try {
    dl.run(ctx, &client);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  // The size on disk includes bytes written since the last progress call.
  record.Downloaded = downloadFileSize(part);
  try {
    saveRecord();
  } catch (const std::exception& e) {
    logf(std::string("[Resource] Download record not updated: ") + e.what());
  }
  // Tested before failed, since stopping a transfer can surface as an exception and a pause must
  // not be reported as a failure. A download that completes just as it is cancelled is not
  // installed either.
  if (ctx.cancelled()) {
    handleCancel(ctx, p, task);
    return;
  }
  if (failed) {
    failDownload(record.Downloaded, failure, p);
    return;
  }
  installDownloadedPackage(ctx, part, record.Downloaded, record.TotalSize, p);
}

void ResourceManager::handleCancel(const Context&, const ResourcePackageInfo& p,
                                   const std::shared_ptr<downloadTask>& task) {
  std::string reason;
  {
    std::lock_guard lock(task->mu);
    reason = task->cancelReason;
  }
  // For "cancel", CancelDownload is waiting and does the cleanup and the report itself. An empty
  // reason means the whole manager is stopping; the record then stays unpaused, ready for
  // recovery.
  if (reason != "pause") return;
  // The transfer has ended, so this size is final. It replaces the earlier count that
  // PauseDownload reported.
  const std::int64_t bytes = downloadFileSize(partPath(p));
  markRecordPaused(task, bytes);
  setTaskStatus(p.ID, "paused", bytes);
  emitProgress("paused", bytes, p.FileSize, 0, "", p);
}

}  // namespace tarvio
