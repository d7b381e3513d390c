#include "models/service_mode.h"

#include "util/errors.h"
#include "util/quote.h"

namespace tarvio {

namespace {
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string NormalizeProjectMode(std::string_view mode) {
  size_t b = 0, e = mode.size();
  while (b < e && isSpace(static_cast<unsigned char>(mode[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(mode[e - 1]))) --e;
  std::string out(mode.substr(b, e - b));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (out.empty()) return kModeLocal;
  return out;
}

void RequireLocalProjectMode(std::string_view mode) {
  std::string n = NormalizeProjectMode(mode);
  if (n == kModeLocal) return;
  if (n == kModeRemote) throw Error("云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  throw Error("无效的项目处理方式: " + quoteGo(mode));
}

}  // namespace tarvio
