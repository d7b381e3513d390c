// The series half of ProjectManager: same object, same lock, its own cache, modes and recent list.
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "models/record_id.h"
#include "models/service_mode.h"
#include "platform/file_writer.h"
#include "projects/project_manager.h"
#include "projects/series_duration.h"
#include "util/json_io.h"
#include "util/time_util.h"
#include "util/uuid.h"

namespace tarvio {

namespace fs = std::filesystem;

namespace {
constexpr const char* kRecentSeriesFile = "recent_series.json";
constexpr const char* kSeriesFile = "series.json";
}  // namespace

// The id is checked before it becomes part of a path. The folder is created even when the caller
// only wants to read.
fs::path ProjectManager::EnsureSeriesDirectory(const std::string& seriesId) const {
  requireSeriesId(seriesId);
  fs::path dir = resolve(fs::path("series") / seriesId);
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error("failed to create series directory: mkdir " + dir.string() + ": " + systemErrorText(ec.value()));
  return dir;
}

// The caller holds mu_ exclusively, as for the other methods here that end in Locked and change or
// save series.
void ProjectManager::saveSeriesLocked(const Series& series) const {
  fs::path dir = EnsureSeriesDirectory(series.id);
  writeFileAtomic(dir / kSeriesFile, encodeSeriesFile(series), 0644);
}

void ProjectManager::saveRecentSeriesLocked() const {
  writeFileAtomic(resolve(kRecentSeriesFile), jsonio::encodeIndented(toJson(recentSeries_)), 0644);
}

// Dropping the entry with the same id first keeps each series in the list once, with the latest at
// the front. The list holds full copies, so a change to a series shows there only after this call.
void ProjectManager::addToRecentSeriesLocked(const Series& series) {
  std::erase_if(recentSeries_, [&](const Series& e) { return e.id == series.id; });
  recentSeries_.insert(recentSeries_.begin(), series);
  try {
    saveRecentSeriesLocked();
  } catch (const std::exception&) {
    // The list is a convenience; the series itself was saved.
  }
}

// Fills seriesModes_ but not series_; a caller that wants the series cached stores it itself. As
// the folder is created on the way, an unknown series shows up as a failed read of its file.
Series ProjectManager::loadSeriesFromDiskLocked(const std::string& seriesId) {
  fs::path dir = EnsureSeriesDirectory(seriesId);
  Series s = decodeSeries(readStoreFile(dir / kSeriesFile));
  s.serviceMode = NormalizeProjectMode(s.serviceMode);
  seriesModes_[s.id] = s.serviceMode;
  return s;
}

void ProjectManager::LoadRecentSeries() {
  std::unique_lock lock(mu_);
  recentSeries_.clear();
  std::string text;
  try {
    text = readStoreFile(resolve(kRecentSeriesFile));
  } catch (const Error& e) {
    // No file simply means no recent list yet. Other failures go to the caller, with the list left
    // empty by the clear above.
    if (e.is(ErrFileNotExist)) return;
    throw;
  }
  // Decoded into a local list first, so a failure halfway through leaves no partial entries in
  // recentSeries_.
  std::vector<Series> list;
  fromJson(jsonio::parse(text), list);
  recentSeries_ = std::move(list);
}

Series ProjectManager::CreateSeries(const std::string& name, const std::vector<std::string>& projectIds) {
  Series s;
  s.serviceMode = kModeLocal;
  s.id = newUUID();
  s.name = name;
  s.status = "created";
  s.projectIds = NullableList<std::string>(projectIds);
  s.createdAt = timeutil::rfc3339();

  std::unique_lock lock(mu_);
  series_[s.id] = s;
  seriesModes_[s.id] = kModeLocal;
  try {
    saveSeriesLocked(s);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to save series to disk: ") + e.what());
  }
  addToRecentSeriesLocked(s);
  return s;
}

Series ProjectManager::GetSeries(const std::string& seriesId) {
  requireSeriesId(seriesId);
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(seriesId);
    if (it != series_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have loaded the series between the release of the
  // shared lock and this exclusive one.
  auto it = series_.find(seriesId);
  if (it != series_.end()) return it->second;
  try {
    Series s = loadSeriesFromDiskLocked(seriesId);
    series_[seriesId] = s;
    return s;
  } catch (const std::exception& e) {
    throw wrapText("series not found: " + seriesId + " (" + e.what() + ")", e);
  }
}

void ProjectManager::UpdateSeries(const Series& series) {
  requireSeriesId(series.id);
  Series s = series;
  std::unique_lock lock(mu_);
  auto mode = seriesModes_.find(s.id);
  if (mode == seriesModes_.end()) {
    try {
      // Called for its side effect of recording the stored mode; the returned series is dropped. A
      // missing file is accepted, and the mode passed in by the caller then becomes the recorded
      // one.
      loadSeriesFromDiskLocked(s.id);
    } catch (const Error& e) {
      if (!e.is(ErrFileNotExist)) throw;
    }
    mode = seriesModes_.find(s.id);
  }
  // The mode a series was first seen with stays for the life of the process.
  if (mode != seriesModes_.end()) s.serviceMode = mode->second;
  s.serviceMode = NormalizeProjectMode(s.serviceMode);
  seriesModes_[s.id] = s.serviceMode;
  // s has been moved from after this line, so the save and the recent list work from the cached
  // entry.
  Series& cached = series_[s.id] = std::move(s);
  saveSeriesLocked(cached);
  addToRecentSeriesLocked(cached);
}

Series ProjectManager::UpdateSeriesExecution(const std::string& seriesId,
                                             const std::function<void(Series& series)>& change) {
  // Brings the series into the cache. It has to run before the lock below, because GetSeries takes
  // mu_ itself and the mutex cannot be locked twice by one thread.
  GetSeries(seriesId);
  std::unique_lock lock(mu_);
  auto it = series_.find(seriesId);
  // The series may have been deleted between the two locks.
  if (it == series_.end()) throw Error("series not found: " + seriesId);
  // The change is made on a copy, and the cache takes it over after the save, so an exception from
  // change or from the save leaves the cached series as it was. change runs with mu_ held and must
  // not call methods that lock it.
  Series copy = it->second;
  change(copy);
  // Restores the id in case change altered it; otherwise the save would go to another series'
  // folder.
  copy.id = seriesId;
  saveSeriesLocked(copy);
  it->second = copy;
  addToRecentSeriesLocked(copy);
  return copy;
}

void ProjectManager::DeleteSeries(const std::string& seriesId) {
  requireSeriesId(seriesId);
  std::unique_lock lock(mu_);
  // Memory is cleared before the folder is removed, so the recent list no longer shows the series
  // even when the removal fails and throws.
  series_.erase(seriesId);
  std::erase_if(recentSeries_, [&](const Series& e) { return e.id == seriesId; });
  try {
    saveRecentSeriesLocked();
  } catch (const std::exception&) {
    // Only the folder deletion is reported; the list in memory is already right.
  }
  fs::path dir = resolve(fs::path("series") / seriesId);
  std::error_code ec;
  removeTree(dir, ec);
  if (ec) throw Error("remove " + dir.string() + ": " + systemErrorText(ec.value()));
}

std::vector<Series> ProjectManager::ListSeries() const {
  std::vector<Series> out;
  std::vector<std::vector<EpisodeLength>> lengths;
  {
    std::shared_lock lock(mu_);
    out = recentSeries_;
    // Everything needed for measuring is copied under the lock, and lengths[i] belongs to out[i].
    for (const auto& s : out) lengths.push_back(seriesEpisodeLengthsLocked(s.projectIds));
  }
  // Measuring a video may take a while; the interface polls this list, so no writer waits for it.
  for (size_t i = 0; i < out.size(); ++i) out[i].totalDuration = seriesTotalDuration(lengths[i]);
  return out;
}

double ProjectManager::seriesTotalDuration(const std::vector<EpisodeLength>& episodes) const {
  DurationProbe probe;
  {
    std::shared_lock lock(mu_);
    // The hook is copied so that it can be called after the lock is released.
    probe = hooks_.probeVideoDuration;
  }
  double total = 0;
  for (const EpisodeLength& e : episodes) {
    // A recorded source length wins; otherwise the video is measured, with the project's own
    // duration as fallback. Given sourceDuration 0, a video measured at 58.5 and duration 60, the
    // episode adds 58.5, or 60 if measuring fails.
    double length = e.sourceDuration > 0 ? e.sourceDuration : seriesSourceDuration(e.videoPath, e.duration, probe);
    if (std::isfinite(length) && length > 0) total += length;
  }
  return total;
}

std::vector<ProjectManager::EpisodeLength> ProjectManager::seriesEpisodeLengthsLocked(
    const std::vector<std::string>& projectIds) const {
  std::set<std::string> seen;
  std::vector<EpisodeLength> out;
  for (const auto& id : projectIds) {
    // An id listed twice counts once.
    if (!seen.insert(id).second) continue;
    double duration = 0, sourceDuration = 0;
    bool isLangChild = false;
    std::string videoPath;
    auto it = projects_.find(id);
    if (it != projects_.end()) {
      duration = it->second.duration;
      sourceDuration = it->second.sourceDuration;
      isLangChild = it->second.isLangChild;
      videoPath = it->second.videoPath;
    } else {
      // The id is about to become part of a path, so one that is not a valid record id is skipped.
      if (!isSafeRecordId(id)) continue;
      // Only four keys are needed; a project that cannot be read is left out of the total.
      try {
        auto j = jsonio::parse(readStoreFile(resolve(fs::path("projects") / id / "project.json")));
        if (!j.is_object()) continue;
        // An absent or null key is fine and leaves the value at 0. False means a value of the
        // wrong type, which drops the whole project from the total.
        auto num = [&](const char* key, double& out) {
          auto f = j.find(key);
          if (f == j.end() || f->is_null()) return true;
          if (!f->is_number()) return false;
          out = f->get<double>();
          return true;
        };
        auto lc = j.find("isLangChild");
        auto vp = j.find("videoPath");
        if (!num("duration", duration) || !num("sourceDuration", sourceDuration)) continue;
        if (lc != j.end() && !lc->is_null()) {
          if (!lc->is_boolean()) continue;
          isLangChild = lc->get<bool>();
        }
        if (vp != j.end() && !vp->is_null()) {
          if (!vp->is_string()) continue;
          videoPath = vp->get<std::string>();
        }
      } catch (const std::exception&) {
        continue;
      }
    }
    // Tested after both branches, since the flag may come from the cache or from the file.
    if (isLangChild) continue;
    out.push_back({duration, sourceDuration, videoPath});
  }
  return out;
}

}  // namespace tarvio
