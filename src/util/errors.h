#pragma once
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio {

// A failure that callers must recognise by identity, whatever context was wrapped around it.
// Define one as a namespace-scope `inline const Sentinel ErrX{"text"};`; identity is its address.
struct Sentinel {
  const char* text;
};

// The one exception type of the system. Its text is what the interface shows; wrapping adds
// context in front ("context: cause"), the way Go's %w does, and keeps the sentinels of the cause.
class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Sentinel& kind) : message_(kind.text), kinds_{&kind} {}  // NOLINT: implicit on purpose
  Error(std::string message, const Sentinel& kind) : message_(std::move(message)), kinds_{&kind} {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  bool is(const Sentinel& kind) const noexcept;
  const std::vector<const Sentinel*>& kinds() const noexcept { return kinds_; }

  // Adds a sentinel to this error (for "text %w" formats whose cause is a sentinel).
  Error& with(const Sentinel& kind) {
    kinds_.push_back(&kind);
    return *this;
  }

 private:
  friend Error wrap(std::string_view context, const std::exception& cause);
  friend Error wrapText(std::string message, const std::exception& cause);
  std::string message_;
  std::vector<const Sentinel*> kinds_;
};

// "context: cause", keeping the cause's sentinels.
Error wrap(std::string_view context, const std::exception& cause);
// A whole new message (already containing the cause's text where wanted) that keeps the cause's
// sentinels, for formats such as "本地服务请求中断（%s）…：%w".
Error wrapText(std::string message, const std::exception& cause);

// True when e (or anything it wraps) is the sentinel.
bool isError(const std::exception& e, const Sentinel& kind) noexcept;
bool isError(const std::exception_ptr& e, const Sentinel& kind) noexcept;

// The text of any exception, for messages and logs.
std::string errorText(const std::exception_ptr& e);

// The system's text for an errno value with its first letter in lower case, as Go prints one
// ("no such file or directory").
std::string errnoMessage(int err);

// Cancellation and deadlines, named as Go names them so texts match what peers print.
inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace tarvio
