#include "util/time_util.h"

#include <cstdio>
#include <ctime>

namespace tarvio::timeutil {

namespace {

struct LocalParts {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
};

LocalParts local(SysTime t) {
  LocalParts p;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  localtime_r(&tt, &p.tm);
  p.offset = p.tm.tm_gmtoff;
  return p;
}

std::string zone(long offset) {
  if (offset == 0) return "Z";
  char buf[32];
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return buf;
}

std::string base(const LocalParts& p) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &p.tm);
  return buf;
}

}  // namespace

std::string rfc3339(SysTime t) {
  auto p = local(t);
  return base(p) + zone(p.offset);
}

std::string rfc3339Nano(SysTime t) {
  auto p = local(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  std::string frac;
  if (ns != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    frac = buf;
    while (frac.back() == '0') frac.pop_back();
  }
  return base(p) + frac + zone(p.offset);
}

bool parseRFC3339(const std::string& text, SysTime& out) {
  int Y, M, D, h, m, s, n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &s, &n) != 6 || n != 19) return false;
  size_t i = 19;
  long long nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    offset = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != text.size()) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  std::time_t utc = timegm(&tm) - offset;
  // The clock counts nanoseconds: about 292 years either side of 1970. A time beyond that (the
  // year 4000 is valid RFC 3339) is refused rather than overflowing.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count() - 1;
  if (utc > kLimit || utc < -kLimit) return false;
  out = std::chrono::system_clock::from_time_t(utc) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
  return true;
}

std::string formatLocal(SysTime t, const char* fmt) {
  auto p = local(t);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmt, &p.tm);
  return std::string(buf, n);
}

}  // namespace tarvio::timeutil
