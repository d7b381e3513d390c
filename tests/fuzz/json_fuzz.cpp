// The one reader of outside JSON (jsonio::parse and its sorted forms) and the one encoder. Any
// text either parses or is refused with tarvio::Error; what parses encodes to a text that reads
// back to the same encoding, compact and indented, in field order and sorted.
//
// Byte edits alone seldom keep brackets balanced, and nothing the reader's coverage shows grows
// with depth, so the fuzzer would never build deep nesting by itself (a request nested 100,000
// levels once ended the process). One mutation in eight therefore wraps the input in arrays or
// objects, as deep as the length limit allows (tests/fuzz/json.options raises it).
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "util/errors.h"
#include "util/json_io.h"

using namespace tarvio;

namespace {

template <class J>
void checkRoundTrip(const J& value, J (*reparse)(std::string_view)) {
  const std::string compact = jsonio::encode(value);
  J again;
  try {
    again = reparse(compact);
  } catch (const Error& e) {
    FUZZ_CHECK(false, "our own encoding %s does not read back: %s", compact.c_str(), e.what());
  }
  const std::string compactAgain = jsonio::encode(again);
  FUZZ_CHECK(compactAgain == compact, "encoding changed on the way back: %s -> %s", compact.c_str(),
             compactAgain.c_str());
  FUZZ_CHECK(again == value, "value changed on the way back through %s", compact.c_str());

  const std::string indented = jsonio::encodeIndented(value);
  J fromIndented;
  try {
    fromIndented = reparse(indented);
  } catch (const Error& e) {
    FUZZ_CHECK(false, "our own indented encoding does not read back: %s", e.what());
  }
  FUZZ_CHECK(jsonio::encode(fromIndented) == compact, "the indented form reads back differently: %s", indented.c_str());
}

nlohmann::ordered_json parseOrdered(std::string_view text) { return jsonio::parse(text); }
nlohmann::json parseSorted(std::string_view text) { return jsonio::parseSorted(text); }

}  // namespace

// libFuzzer's own mutation; absent outside a fuzz build, where no mutation runs.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 8 != 0 || size == 0 || size >= maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  const bool objects = rng() % 2 == 0;
  const std::string_view open = objects ? std::string_view("{\"a\":") : std::string_view("[");
  const std::string_view close = objects ? std::string_view("}") : std::string_view("]");
  const size_t most = (maxSize - size) / (open.size() + close.size());
  if (most == 0) return LLVMFuzzerMutate(data, size, maxSize);
  const size_t levels = 1 + rng() % most;
  std::memmove(data + levels * open.size(), data, size);
  for (size_t i = 0; i < levels; ++i) {
    std::memcpy(data + i * open.size(), open.data(), open.size());
    std::memcpy(data + levels * open.size() + size + i * close.size(), close.data(), close.size());
  }
  return size + levels * (open.size() + close.size());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool orderedParsed = false;
  try {
    nlohmann::ordered_json value = jsonio::parse(text);
    orderedParsed = true;
    checkRoundTrip<nlohmann::ordered_json>(value, parseOrdered);
  } catch (const Error&) {
    FUZZ_CHECK(!orderedParsed, "a round trip threw");
  }

  nlohmann::json sorted = jsonio::parseSortedOrDiscarded(text);
  FUZZ_CHECK(sorted.is_discarded() != orderedParsed, "the ordered and sorted readers disagree on whether it parses");
  if (!sorted.is_discarded()) checkRoundTrip<nlohmann::json>(sorted, parseSorted);
  return 0;
}
