/*
 * Returns the length of a video file, calling the probe only when the cache has no entry for the
 * file's path, size and modification time.
 */
#include "projects/series_duration.h"

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace tarvio {

namespace {

using Key = std::tuple<std::string, long long, long long>;  // path, size, mtime in ns

struct DurationCache {
  std::mutex mu;
  std::map<Key, double> values;
};

DurationCache& cache() {
  static DurationCache c;
  return c;
}

}  // namespace

double seriesSourceDuration(const std::string& videoPath, double fallback, const DurationProbe& probeVideo) {
  struct stat st {};
  if (videoPath.empty() || ::stat(videoPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return fallback;
  Key key{videoPath, static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  {
    // The lock is dropped before the probe runs, so a slow measurement holds up no other lookup.
    // Two threads may then measure the same file, and the later result is stored.
    std::lock_guard lock(cache().mu);
    auto it = cache().values.find(key);
    if (it != cache().values.end()) return it->second;
  }
  if (!probeVideo) return fallback;
  double d = 0;
  try {
    d = probeVideo(videoPath);
  } catch (const std::exception&) {
    return fallback;
  }
  // Written as !(d > 0) so that NaN is refused along with zero and negative values.
  if (!(d > 0) || !std::isfinite(d)) return fallback;
  std::lock_guard lock(cache().mu);
  cache().values[key] = d;
  return d;
}

}  // namespace tarvio
