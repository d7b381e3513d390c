/*
 * Reduces a mode text to one comparable form and lets processing go on only for the local mode.
 */
#include "models/service_mode.h"

#include "util/errors.h"
#include "util/go_strings.h"
#include "util/quote.h"

namespace tarvio {

std::string NormalizeProjectMode(const std::string& mode) {
  std::string m = gostr::toLower(gostr::trimSpace(mode));
  return m.empty() ? kModeLocal : m;
}

void RequireLocalProjectMode(const std::string& mode) {
  // " Local " becomes "local" and passes, as does a blank text.
  const std::string m = NormalizeProjectMode(mode);
  if (m == kModeLocal) return;
  if (m == kModeRemote) throw Error("云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理");
  throw Error("无效的项目处理方式: " + quoteGo(mode));
}

}  // namespace tarvio
