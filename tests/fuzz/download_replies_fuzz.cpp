// What a download reads from the server and from 7-Zip: the Content-Range and Retry-After headers
// of a reply, the listing `7zz l -slt` prints and the progress figures it redraws. A leading byte
// chooses the reader. A range read is a consistent one, a listing ends with its paths or an
// error, and progress only rises within 0..100, however the output is cut into writes.
#include <string>

#include "fuzz/fuzz_support.h"
#include "resources/resumable_download.h"
#include "resources/sevenzip.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  switch (choice % 3) {
    case 0: {
      const std::string header(in.rest());
      if (auto range = parseContentRange(header)) {
        // What we read is what the header says: written back in the plain form, it reads the same.
        const std::string plain = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                  std::to_string(range->complete);
        const auto again = parseContentRange(plain);
        FUZZ_CHECK(
            again && again->first == range->first && again->last == range->last && again->complete == range->complete,
            "%s reads differently from %s", plain.c_str(), header.c_str());
      }
      parseRetryAfter(header);
      break;
    }
    case 1: {
      const auto listing = parseSevenZipListing(in.rest(), "/tmp/a.7z");
      for (const auto& p : listing.paths) FUZZ_CHECK(p != "/tmp/a.7z", "the archive listed as its own entry");
      break;
    }
    default: {
      int last = -1;
      bool rising = true;
      sevenZipProgressWriter writer([&](std::int64_t done, std::int64_t total) {
        if (total != 100 || done < 0 || done > 100 || done <= last) rising = false;
        last = static_cast<int>(done);
      });
      while (!in.empty()) {
        const size_t cut = in.byte();
        const std::string_view rest = in.rest();
        const size_t n = std::min(cut, rest.size());
        FUZZ_CHECK(writer.write(rest.substr(0, n)) == n, "bytes refused");
        in = fuzz::Input(reinterpret_cast<const uint8_t*>(rest.data() + n), rest.size() - n);
      }
      FUZZ_CHECK(rising, "progress fell, repeated or left 0..100");
      break;
    }
  }
  return 0;
}
