// Recovery of downloads that a previous run left unfinished: the download records in the cache,
// their match against the fresh catalogue status, records rewritten for the current version, and
// paused downloads shown as paused again.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/file_writer.h"
#include "resources/resource_manager.h"
#include "resources/resource_manager_internal.h"
#include "resources/resumable_download.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace fs = std::filesystem;

// Returns the readable records and skips the rest one by one, so a broken file does not hide the
// others. Nothing is deleted here, and a directory error just ends the listing with what was
// found.
std::vector<DownloadMeta> ResourceManager::RecoverPendingDownloads() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(cacheDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix is 9 characters long, so a file named only ".download" is not taken.
    if (name.size() > 9 && name.ends_with(".download")) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the result repeatable, which matters where
  // records tie in RecoveryResourcePackages.
  std::sort(files.begin(), files.end());
  std::vector<DownloadMeta> out;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      DownloadMeta m = parseDownloadMeta(text);
      if (m.PackageID.empty()) continue;
      // A record whose id is no plain file name could steer later file operations out of the cache.
      if (!isPlainPackageID(m.PackageID)) {
        logf("[Resource] Skipping download record with an invalid package id: " + f.string());
        continue;
      }
      out.push_back(std::move(m));
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

// Reduces the records to one per resource key, then returns the catalogue's current package for
// each one still to be installed or updated, in the order of the statuses.
RecoveryResult RecoveryResourcePackages(const std::vector<DownloadMeta>& records,
                                        const std::vector<LocalResourceStatus>& statuses) {
  std::map<std::string, DownloadMeta> kept;
  for (const DownloadMeta& r : records) {
    const std::string key = resourceKey(r.Component, r.Name);
    auto it = kept.find(key);
    if (it == kept.end()) {
      // The higher build wins, and on equal builds a paused record wins: build 8 running replaces
      // build 7 paused, but build 8 paused replaces build 8 running.
      kept.emplace(key, r);
    } else if (r.BuildNumber > it->second.BuildNumber || (r.BuildNumber == it->second.BuildNumber && r.Paused)) {
      it->second = r;
    }
  }
  RecoveryResult out;
  for (const LocalResourceStatus& s : statuses) {
    if (!s.Remote || (s.Installed && !s.NeedUpdate)) continue;
    auto it = kept.find(resourceKey(*s.Remote));
    if (it == kept.end()) continue;
    out.packages.push_back(*s.Remote);
    // Keyed by the catalogue's id, since the record may carry the id of an older package.
    out.paused[s.Remote->ID] = it->second.Paused;
  }
  return out;
}

// Brings the disk state in line with package p: first drops stale bytes, then writes the new
// record, and last removes old records of the same resource.
void ResourceManager::PrepareRecoveredDownload(bool paused, const ResourcePackageInfo& p) {
  if (!isPlainPackageID(p.ID)) throw Error("资源包 id 无效: " + p.ID);
  const std::string key = resourceKey(p);
  const fs::path part = partPath(p);
  const std::vector<DownloadMeta> records = RecoverPendingDownloads();
  for (const DownloadMeta& r : records) {
    if (resourceKey(r.Component, r.Name) != key) continue;
    // Bytes begun for another digest, version or build must not be continued as p, so p's part
    // file and its checkpoint go. Digests are compared without regard to letter case.
    if (gostr::toLower(r.SHA256) != gostr::toLower(p.SHA256) || r.Version != p.Version ||
        r.BuildNumber != p.BuildNumber) {
      if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
        throw Error("remove " + part.string() + ": " + std::strerror(errno));
      }
      std::error_code ignored;
      removeMadeFile(downloadCheckpointPath(part), ignored);
    }
  }
  DownloadMeta m = metaFor(p);
  m.Paused = paused;
  // Measured after the removal above, so a dropped part file counts as 0.
  m.Downloaded = downloadFileSize(part);
  std::error_code ec;
  makeFolders(cacheDir_, ec);
  writeDownloadMeta(m);
  // Runs after the new record is written, so stopping in between leaves a record to recover from.
  // The record under p's own id is the one just written and must stay.
  for (const DownloadMeta& r : records) {
    if (resourceKey(r.Component, r.Name) == key && r.PackageID != p.ID) removeMadeFile(metaPath(r.PackageID), ec);
  }
}

void ResourceManager::RestorePausedDownload(const ResourcePackageInfo& p) {
  const std::int64_t size = downloadFileSize(partPath(p));
  {
    std::unique_lock lock(mu_);
    // A task already registered under this id is left alone, so its state is not overwritten with
    // "paused".
    if (!downloads_.contains(p.ID)) {
      auto task = std::make_shared<downloadTask>();
      task->info = p;
      task->status = "paused";
      task->downloaded = size;
      downloads_[p.ID] = task;
    }
  }
  // Sent after the block above has released mu_, so the lock is not held while progress is
  // reported.
  emitProgress("paused", size, p.FileSize, 0, "已恢复暂停状态，点击继续下载", p);
}

}  // namespace tarvio
