/*
 * Matches errors by sentinel address rather than by text, so a failure is still recognised after
 * its message has been wrapped repeatedly. The functions taking an exception_ptr rethrow it, since
 * its exception can only be examined in a handler.
 */
#include "util/errors.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarvio {

bool Error::is(const Sentinel& kind) const noexcept {
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

Error wrap(std::string_view context, const std::exception& cause) {
  std::string text(context);
  text += ": ";
  text += cause.what();
  return wrapText(std::move(text), cause);
}

Error wrapText(std::string message, const std::exception& cause) {
  Error e(std::move(message));
  // Copying the list carries identity across the wrap; a cause that isn't an Error leaves kinds_
  // empty.
  if (const auto* inner = dynamic_cast<const Error*>(&cause)) e.kinds_ = inner->kinds_;
  return e;
}

bool isError(const std::exception& e, const Sentinel& kind) noexcept {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->is(kind);
  return false;
}

bool isError(const std::exception_ptr& e, const Sentinel& kind) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return isError(ex, kind);
  } catch (...) {
  }
  return false;
}

std::string errorText(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  // Reached only for a thrown value not derived from std::exception, such as an int.
  return "unknown error";
}

std::string errnoMessage(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tarvio
