// The update service without a backend: platform names, the records' JSON, how progress records
// merge and reach listeners, and the answers that need no network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "resources/ota_service.h"
#include "support/test_support.h"
#include "util/json_io.h"

using namespace tarvio;
using namespace tarvio::test;
namespace fs = std::filesystem;

namespace {

TEST(OTANames, PlatformAndProcessorNames) {
  // The inputs are the names Go uses for systems and processors. Only those with a different
  // public name are translated, such as darwin to macos or amd64 to x64, and an unknown one passes
  // through unchanged.
  EXPECT_EQ(runtimeOSName("windows"), "windows");
  EXPECT_EQ(runtimeOSName("linux"), "linux");
  EXPECT_EQ(runtimeOSName("darwin"), "macos");
  EXPECT_EQ(runtimeOSName("freebsd"), "freebsd");
  EXPECT_EQ(runtimeArchName("amd64"), "x64");
  EXPECT_EQ(runtimeArchName("386"), "x86");
  EXPECT_EQ(runtimeArchName("arm64"), "arm64");
  EXPECT_EQ(runtimeArchName("riscv64"), "riscv64");
  // Without an argument the functions describe the machine they run on, so these two checks hold
  // only on 64-bit x86 Linux.
  EXPECT_EQ(runtimeOS(), "linux");
  EXPECT_EQ(runtimeArch(), "x64");
}

TEST(OTARecords, ReleaseKeepsOptionalKeysOutAndDecodesAsGoDoes) {
  OTAReleaseInfo r;
  fromJson(nlohmann::ordered_json::parse(R"({"id":"r1","component":"app","version":"1.3.0","buildNumber":72,
      "fileName":"setup.exe","fileSize":1024,"fileFormat":"exe","sha256":"AB","forced":true,
      "downloadUrl":"http://x/p","unknown":1,"releaseNotes":null})"),
           r);
  EXPECT_EQ(r.BuildNumber, 72);
  EXPECT_TRUE(r.Forced);
  // Encoding shows which keys are optional. The input had no platform, arch or channel, yet they
  // are written as empty texts, while the null releaseNotes and the unknown key are gone.
  EXPECT_EQ(jsonio::encode(toJson(r)),
            R"({"id":"r1","component":"app","platform":"","arch":"","channel":"","version":"1.3.0","buildNumber":72,)"
            R"("fileName":"setup.exe","fileSize":1024,"fileFormat":"exe","sha256":"AB","forced":true,)"
            R"("downloadUrl":"http://x/p"})");
  OTAReleaseInfo bad;
  try {
    fromJson(nlohmann::ordered_json::parse(R"({"fileSize":"big"})"), bad);
    FAIL();
  } catch (const std::exception& e) {
    // The wording follows Go's JSON decoder, type name included, and is compared in full because
    // anything that reads these messages would notice a change.
    EXPECT_EQ(std::string(e.what()),
              "json: cannot unmarshal string into Go struct field OTAReleaseInfo.fileSize of type int64");
  }
}

struct Recorded {
  std::vector<OTAProgress> records;
};

// Gives each test a service working in a temporary folder, with its log lines and progress records
// collected for inspection. The member order matters: service comes last and is destroyed first,
// while the folder, log and seen that its callbacks refer to still exist.
class OTAServiceLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    OTAServiceOptions o;
    o.appFolder = dir.path();
    service = std::make_unique<OTAService>(
        nullptr, [this](const std::string& m) { log.push_back(m); }, "", 0, "", nullptr, o);
    service->AddProgressCallback([this](const OTAProgress& p) { seen.records.push_back(p); });
  }
  TempDir dir;
  std::vector<std::string> log;
  Recorded seen;
  std::unique_ptr<OTAService> service;
};

TEST_F(OTAServiceLocal, DefaultsOfTheInstalledVersions) {
  const OTAClientVersion app = service->CurrentClientVersion();
  EXPECT_EQ(app.Version, "0.0.0");
  EXPECT_EQ(app.Channel, "stable");
  EXPECT_EQ(app.Platform, "linux");
  EXPECT_EQ(app.Arch, "x64");
  const OTAClientVersion ai = service->CurrentAIServerVersion();
  EXPECT_EQ(ai.Component, "ai-server");
  EXPECT_EQ(ai.Version, "0.0.0");
  // The cache folder is already there at this point, although nothing has been downloaded.
  EXPECT_TRUE(fs::is_directory(dir / "ota-cache"));

  // version.json counts only beside an installed program, and only for the right component.
  writeFile(dir / "version.json", R"({"component":"ai-server","version":"2.1.0","buildNumber":9})");
  EXPECT_EQ(service->CurrentAIServerVersion().Version, "0.0.0");
  // The versions are read from disk on each call, so the same service changes its answer as soon
  // as the program file appears, and changes back when the component is wrong or the JSON is
  // broken. A damaged version.json is treated like a missing one and raises no error.
  writeFile(dir / "ai-server", "#!/bin/sh\n");
  EXPECT_EQ(service->CurrentAIServerVersion().Version, "2.1.0");
  EXPECT_EQ(service->CurrentAIServerVersion().BuildNumber, 9);
  writeFile(dir / "version.json", R"({"component":"app","version":"2.1.0","buildNumber":9})");
  EXPECT_EQ(service->CurrentAIServerVersion().Version, "0.0.0");
  writeFile(dir / "version.json", "{broken");
  EXPECT_EQ(service->CurrentAIServerVersion().Version, "0.0.0");
}

TEST_F(OTAServiceLocal, RecordsInheritZeroFieldsButNeverTexts) {
  service->publishProgress("app", {.Status = "downloading",
                                   .Version = "1.3.0",
                                   .Percent = 42,
                                   .Downloaded = 420,
                                   .Total = 1000,
                                   .SpeedBps = 77,
                                   .Message = "下载中（支持断点续传）..."});
  // This record sets only a status and a message. Version, percent and the byte counts are filled
  // in from the record before it, so the display keeps 420 of 1000 after a cancel. The speed is
  // not carried over and drops to 0, as nothing is moving any more.
  service->publishProgress("app", {.Status = "canceled", .Message = "已取消"});
  const OTAProgress p = service->GetProgress("app");
  EXPECT_EQ(p.Status, "canceled");
  EXPECT_EQ(p.Version, "1.3.0");
  EXPECT_EQ(p.Percent, 42);
  EXPECT_EQ(p.Downloaded, 420);
  EXPECT_EQ(p.Total, 1000);
  EXPECT_EQ(p.SpeedBps, 0);
  EXPECT_EQ(p.Message, "已取消");
  service->publishProgress("app", {.Status = "failed", .Error = "x"});
  // The failed record brought no message, and the earlier one must not reappear beside the new
  // error.
  EXPECT_EQ(service->GetProgress("app").Message, "");
  // No record passed in sets UpdatedAt, so the service stamps it. The check is only a lower bound
  // and does not depend on the exact time of the run.
  EXPECT_GT(p.UpdatedAt, 1700000000);
  ASSERT_EQ(seen.records.size(), 3u);
  EXPECT_EQ(seen.records[1].Percent, 42) << "listeners hear the merged record";

  // A component without a record is answered with idle, and asking does not create one, so
  // ai-server is still missing from the full list.
  EXPECT_EQ(service->GetProgress("ai-server").Status, "idle");
  EXPECT_EQ(service->GetAllProgress().count("ai-server"), 0u);
}

TEST_F(OTAServiceLocal, ProgressLinesAreLoggedOncePerTensOfPercent) {
  // A line is written when a new step of ten is reached: 1.0 opens the first, 10.0 the second and
  // 20.0 the third, while 5.0, 9.9 and 15.0 stay quiet.
  for (double percent : {1.0, 5.0, 9.9, 10.0, 15.0, 20.0}) {
    service->publishProgress("app", {.Status = "downloading", .Percent = percent});
  }
  // 25 lies in the same step as 20 and would stay quiet, but a record carrying an error is logged
  // regardless. That makes the fourth line.
  service->publishProgress("app", {.Status = "downloading", .Percent = 25, .Error = "e"});
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(
      log[0],
      "[OTA] Progress: component=app status=downloading percent=1.0 downloaded=0 total=0 speed=0 message=\"\" error=\"\"");
  EXPECT_NE(log[1].find("percent=10.0"), std::string::npos);
  EXPECT_NE(log[2].find("percent=20.0"), std::string::npos);
  EXPECT_NE(log[3].find("error=\"e\""), std::string::npos);
}

TEST_F(OTAServiceLocal, AFailingListenerDoesNotSilenceTheNext) {
  OTAServiceOptions o;
  o.appFolder = dir.path();
  // This service has no log function, so publishing must also work without one.
  OTAService s(nullptr, nullptr, "1", 1, "beta", nullptr, o);
  std::vector<int> order;
  s.AddProgressCallback([&](const OTAProgress&) { order.push_back(1); });
  // The exception is held back for each listener separately. It reaches neither the third listener
  // nor the caller of publishProgress, which would otherwise fail the test here.
  s.AddProgressCallback([&](const OTAProgress&) { throw std::runtime_error("listener broke"); });
  s.AddProgressCallback([&](const OTAProgress&) { order.push_back(3); });
  s.publishProgress("app", {.Status = "checking"});
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST_F(OTAServiceLocal, AnswersThatNeedNoBackend) {
  service->CancelDownload("app");
  EXPECT_TRUE(seen.records.empty()) << "a cancel without a job publishes nothing";

  try {
    service->CheckUpdate(Context(), "firmware");
    FAIL();
  } catch (const std::exception& e) {
    // An unknown component is refused before any record is made, so listeners hear nothing. For a
    // known one, as the next block shows, the failure is both thrown and kept as a failed record.
    EXPECT_EQ(std::string(e.what()), "未知 component: firmware");
  }
  EXPECT_TRUE(seen.records.empty());

  try {
    service->CheckUpdate(Context(), "app");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "remoteServiceUrl 未配置");
  }
  EXPECT_EQ(service->GetProgress("app").Status, "failed");
  EXPECT_EQ(service->GetProgress("app").Error, "remoteServiceUrl 未配置");

  try {
    service->LaunchAppInstaller("app");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "未找到已下载的安装包，请先下载更新");
  }
  // The launch failure replaces the error that the update check left in the same record.
  EXPECT_EQ(service->GetProgress("app").Error, "未找到已下载的安装包，请先下载更新");

  OTAReleaseInfo r;
  r.Version = "1";
  // The release has a version but no download address, which is enough to refuse it.
  EXPECT_THROW(service->DownloadAndInstall(Context(), "app", r), Error);
  r.DownloadURL = "http://127.0.0.1:9/x";
  try {
    service->DownloadAndInstall(Context(), "app", r);
    FAIL();
  } catch (const std::exception& e) {
    // The address is now set but the digest is not. The error names the digest and not a failed
    // connection, so this check comes before the download starts.
    EXPECT_EQ(std::string(e.what()), "缺少 SHA-256 校验值");
  }
}

TEST_F(OTAServiceLocal, OnlyFinishedPackagesAreLaunched) {
  // A checkpoint and a partial download that are newer than nothing else must never run.
  writeFile(dir / "ota-cache" / "app-1.3-setup.part", "partial");
  writeFile(dir / "ota-cache" / "app-1.3-setup.part.resume.json", "{}");
  writeFile(dir / "ota-cache" / "app-1.3-setup.meta", "{}");
  try {
    service->LaunchAppInstaller("app");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "未找到已下载的安装包，请先下载更新");
  }
}

}  // namespace
