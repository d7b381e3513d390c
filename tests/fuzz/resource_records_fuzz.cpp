// What the resource side reads from outside: the backend's catalogue reply (a list, an envelope with
// data, data with items, or items alone) and the download and installation records left in the
// cache and install folders by earlier runs (or by anyone). A leading byte chooses the reader. A
// catalogue that reads gives entries that encode and read back the same, and every entry with an id
// has an address; a record that reads does the same.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "resources/resource_manager.h"
#include "util/json_io.h"

using namespace tarvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const std::string text(in.rest());
  switch (choice % 3) {
    case 0: {
      std::vector<ResourcePackageInfo> list;
      try {
        list = parseResourceList(text, "https://b/api/v1");
      } catch (const std::exception& e) {
        FUZZ_CHECK(std::string(e.what()).rfind("解析资源列表失败: ", 0) == 0, "unexpected error %s", e.what());
        break;
      }
      for (const auto& p : list) {
        FUZZ_CHECK(p.ID.empty() || !p.DownloadURL.empty(), "entry %s without an address", p.ID.c_str());
        ResourcePackageInfo again;
        fromJson(jsonio::parse(jsonio::encode(toJson(p))), again);
        FUZZ_CHECK(toJson(again) == toJson(p), "entry %s reads back differently", p.ID.c_str());
        isPlainPackageID(p.ID);
        try {
          if (auto to = resolveExtractTo("/opt/app", p)) {
            FUZZ_CHECK(to->string().rfind("/opt/app", 0) == 0, "extractTo %s leaves the folder", p.ExtractTo.c_str());
          }
        } catch (const std::exception&) {
        }
      }
      break;
    }
    case 1: {
      try {
        const DownloadMeta m = parseDownloadMeta(text);
        const DownloadMeta again = parseDownloadMeta(jsonio::encode(toJson(m)));
        FUZZ_CHECK(toJson(again) == toJson(m), "download record reads back differently");
      } catch (const std::exception&) {
      }
      break;
    }
    default: {
      try {
        ResourceInstallationMetadata m;
        fromJson(jsonio::parse(text), m);
        ResourceInstallationMetadata again;
        fromJson(jsonio::parse(jsonio::encode(toJson(m))), again);
        FUZZ_CHECK(toJson(again) == toJson(m), "installation record reads back differently");
      } catch (const std::exception&) {
      }
      break;
    }
  }
  return 0;
}
