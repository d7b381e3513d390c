// The secret scrubber: every log line, every error text and every event the page gets goes through
// it, with whatever a provider or a local server put in. Any bytes scrub without a crash or a hang
// (a text cut anywhere included); the scrubber only puts "***" in place of whole characters, so
// valid UTF-8 stays valid; and text without a character any form starts with comes back as it
// was. The page's scrubber is held to the answers for texts generated from this corpus
// (tests/unit/util/secret_scrub_test.cpp, frontend/src/lib/secrets.test.ts).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "util/secret_scrub.h"
#include "util/utf8.h"

using namespace tarvio;

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8::validLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every form starts at one of these: a separator or quote, "bearer", "--", or a key prefix (each
// holds "-" or "_", or is AKIA or AIza).
bool bearsNoForm(std::string_view s) {
  if (s.find_first_of(":=%\"'-_") != std::string_view::npos) return false;
  if (s.find("AKIA") != std::string_view::npos || s.find("AIza") != std::string_view::npos) return false;
  for (char c : s) {
    if (c == 'b' || c == 'B') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = scrubSecrets(text);
  FUZZ_CHECK(!validUTF8(text) || validUTF8(out), "valid UTF-8 came out broken");
  FUZZ_CHECK(!bearsNoForm(text) || out == text, "a text without any form changed");
  return 0;
}
