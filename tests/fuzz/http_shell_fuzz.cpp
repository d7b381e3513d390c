// The HTTP shell's handling of what the page sends: the Host, token (address, header, cookie)
// and Origin checks, the embedded files, calls with their JSON argument arrays, emitted events,
// ready, log, open-url and dialog answers. The bytes arrive as one client connection to a shell
// whose token is "tok" (the dialog answers' own token "dlg") on port 8080. No input may crash or
// hang the shell, and nothing gets past the checks without a token.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/connection_feed.h"
#include "fuzz/fuzz_support.h"
#include "platform/bindings.h"
#include "platform/http_shell.h"
#include "util/errors.h"

using namespace tarvio;

namespace {

constexpr const char* kToken = "tok";
constexpr const char* kDialogToken = "dlg";
constexpr int kPort = 8080;

Bindings* bindings() {
  static Bindings* b = [] {
    auto* made = new Bindings;
    made->add("Echo", [](const nlohmann::json& args) { return args; });
    made->add("Fail", [](const nlohmann::json&) -> nlohmann::json { throw Error("failed on purpose"); });
    return made;
  }();
  return b;
}

// The shell keeps what pages told it (ready pages, queued dialog answers, events no page took), none
// of which changes how it answers a request, so one shell serves the whole run.
HttpShellRequests& shell() {
  static HttpShellRequests* s = [] {
    WindowOptions options;
    options.bindings = bindings();
    return new HttpShellRequests(options, kToken, kDialogToken, kPort, [](const std::string& url) {
      std::string scheme = url.substr(0, 8);
      for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      FUZZ_CHECK(scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0, "asked to open %s", url.c_str());
    });
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string answers = fuzz::feedConnection([](int fd) { shell().serveConnection(fd); }, bytes);
  // Without the token anywhere in the request (percent-encoded in the address included), nothing
  // but a refusal comes back.
  if (bytes.find(kToken) == std::string_view::npos && bytes.find(kDialogToken) == std::string_view::npos &&
      bytes.find('%') == std::string_view::npos) {
    FUZZ_CHECK(answers.find("HTTP/1.1 200") == std::string::npos, "answered 200 without the token:\n%s",
               answers.c_str());
  }
  return 0;
}
