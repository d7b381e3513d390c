// Hardware probing and the gate, on machines described by a fake probe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/hardware_probe.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"

#include <sys/stat.h>

using namespace tarvio;

namespace {

// Checks how memory and GPU figures become a verdict on local use, a system summary and parsed
// device lists. Tests set the fields of FakeProbe, and the detection functions call its methods,
// which return those figures or throw Error when ramGB is empty or gpuError is set. The parser
// tests pass nvidia-smi output in as text. The last test uses the real system probe with a shell
// script on the PATH, so there the PATH must be changed before the probe is asked.
struct FakeProbe : HardwareProbe {
  std::optional<double> ramGB = 32;  // nullopt: the memory probe fails
  std::vector<GPUDevice> devices;
  // When set, gpus throws this text whatever devices holds.
  std::optional<std::string> gpuError;
  int cpuCalls = 0;

  MemoryFigures memory() override {
    if (!ramGB) throw Error("memory probe failed");
    return {*ramGB, *ramGB / 2, 50};
  }
  CPUFigures cpu() override {
    ++cpuCalls;
    return {4, 8, 12.5};
  }
  std::vector<GPUDevice> gpus() override {
    if (gpuError) throw Error(*gpuError);
    return devices;
  }
  std::string osName() override { return "Linux"; }
  std::string osRelease() override { return "6.1.0"; }
};

// Describes an idle card, with free memory equal to the total; the other fields keep their
// defaults.
GPUDevice card(const std::string& name, double totalGB) {
  GPUDevice d;
  d.Name = name;
  d.TotalVramGB = totalGB;
  d.FreeVramGB = totalGB;
  return d;
}

const std::string kNoTool = "未找到 NVIDIA 驱动检测工具，请安装或修复显卡驱动后重新检测";
const std::string kNoCard = "未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动";

TEST(HardwareGate, VerdictTable) {
  struct Case {
    const char* name;
    std::optional<double> ram;
    std::vector<GPUDevice> devices;
    std::optional<std::string> gpuError;
    bool capable;
    std::string status;
    std::vector<std::string> reasons;
    double vram;
    std::string gpuName;
  };
  // The limits applied are lower than the 16 GB and 8 GB in the messages: 15.99 GB of memory
  // passes and 15.49 fails, and a 7.5 GB card passes. Cards are judged singly, so two of 6 GB
  // count as 6 and not 12, and on a tie the first one is named. A figure that was read but is too
  // low gives unsupported, while a failed probe gives unknown.
  const std::vector<Case> cases = {
      {"16 GB machine minus reserved memory", 15.99, {card("RTX 4070", 12)}, {}, true, "eligible", {}, 12, "RTX 4070"},
      {"too little memory",
       15.49,
       {card("RTX 4070", 12)},
       {},
       false,
       "unsupported",
       {"系统内存 15.49 GB，最低要求 16 GB"},
       12,
       "RTX 4070"},
      {"two small cards are not added up",
       32,
       {card("A", 6), card("B", 6)},
       {},
       false,
       "unsupported",
       {"最大单卡显存 6.00 GB，最低要求 8 GB（不累计多张显卡）"},
       6,
       "A"},
      {"the larger card counts", 32, {card("small", 6), card("big", 8)}, {}, true, "eligible", {}, 8, "big"},
      {"7.5 GB passes", 16, {card("x", 7.5)}, {}, true, "eligible", {}, 7.5, "x"},
      {"no NVIDIA software", 32, {}, kNoTool, false, "unknown", {kNoTool, kNoCard}, 0, ""},
      {"memory unreadable",
       std::nullopt,
       {card("x", 24)},
       {},
       false,
       "unknown",
       {"memory probe failed", "未能读取系统物理内存，请重新检测"},
       24,
       "x"},
      {"both probes fail",
       std::nullopt,
       {},
       kNoTool,
       false,
       "unknown",
       {"memory probe failed\n" + kNoTool, "未能读取系统物理内存，请重新检测", kNoCard},
       0,
       ""},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.ramGB = c.ram;
    probe.devices = c.devices;
    probe.gpuError = c.gpuError;
    LocalHardwareEligibility v = DetectLocalHardwareEligibility(probe);
    EXPECT_EQ(v.Capable, c.capable) << c.name;
    EXPECT_EQ(v.Status, c.status) << c.name;
    EXPECT_EQ(v.Reasons, c.reasons) << c.name;
    EXPECT_DOUBLE_EQ(v.VRAMGB, c.vram) << c.name;
    EXPECT_EQ(v.GPUName, c.gpuName) << c.name;
    if (c.capable) {
      EXPECT_EQ(v.Message, kHardwareCapableMessage) << c.name;
    } else {
      std::string joined;
      // The separator goes before each reason but the first. When both probes fail, their texts
      // share one reason, parted by a line break, so that row has three reasons and not four.
      for (size_t i = 0; i < c.reasons.size(); ++i) joined += (i ? "；" : "") + c.reasons[i];
      EXPECT_EQ(v.Message, joined) << c.name;
    }
    EXPECT_EQ(probe.cpuCalls, 0) << "the eligibility check runs only the memory and GPU probes";
  }
}

TEST(HardwareGate, VerdictJSONKeepsAnEmptyReasonList) {
  FakeProbe probe;
  probe.devices = {card("RTX", 16)};
  auto j = eligibilityToJSON(DetectLocalHardwareEligibility(probe));
  EXPECT_EQ(
      j.dump(),
      R"({"capable":true,"status":"eligible","message":"硬件满足本地运行最低要求：NVIDIA 显卡显存 8 GB、系统内存 16 GB","reasons":[],"ram_gb":32.0,"vram_gb":16.0,"gpu_name":"RTX"})");
}

TEST(HardwareGate, SystemSummaryTurnsProbeFailuresIntoEmptyValues) {
  FakeProbe probe;
  probe.ramGB = std::nullopt;
  probe.gpuError = kNoTool;
  // Probe errors do not reach the caller. The failed parts come back as zero or empty, while the
  // CPU and system figures that could be read are still filled in.
  SystemHardwareInfo info = GetSystemHardwareInfo(probe);
  EXPECT_EQ(info.RAM.totalGB, 0);
  EXPECT_FALSE(info.GPUAvailable);
  EXPECT_TRUE(info.GPUs.empty());
  EXPECT_FALSE(info.Capable);
  EXPECT_EQ(info.CPU.physicalCores, 4);
  EXPECT_EQ(info.OSRelease, "6.1.0");
}

TEST(HardwareGate, NvidiaSmiDeviceLines) {
  // Two of these lines survive. A line with too few fields, an index or total that is not a
  // number, and a blank line are skipped without an error, and spaces around the fields are
  // trimmed.
  auto devices = parseNvidiaSmiDevices(
      "0, NVIDIA GeForce RTX 4090, 24564, 23000\n"
      "1, short line, 100\n"
      "x, bad index, 100, 50\n"
      "2, bad total, N/A, 50\n"
      "\n"
      " 3 , Tesla T4 , 15360 , 1024 \n");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Index, 0);
  EXPECT_EQ(devices[0].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_DOUBLE_EQ(devices[0].TotalVramGB, 23.99);  // 24564 / 1024 = 23.98828…
  // Used memory is total minus free: 24564 - 23000 = 1564, and 1564 / 1024 = 1.527, rounded to
  // 1.53.
  EXPECT_DOUBLE_EQ(devices[0].AllocatedVramGB, 1.53);
  EXPECT_DOUBLE_EQ(devices[0].FreeVramGB, 22.46);
  // The index is taken from the line, not from the position in the result, so the second device
  // has index 3.
  EXPECT_EQ(devices[1].Index, 3);
  EXPECT_EQ(devices[1].Name, "Tesla T4");
  EXPECT_DOUBLE_EQ(devices[1].TotalVramGB, 15);
  try {
    // Neither line is usable, and that raises an error instead of returning an empty list.
    parseNvidiaSmiDevices("0, a, 100\n1, b, x, y\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "未能读取 NVIDIA 显卡显存信息，请重新检测");
  }
}

TEST(HardwareGate, InferenceVRAMNeedsExactlyOneCard) {
  EXPECT_EQ(parseInferenceVRAM("24576, 20480\n"), std::make_pair(24.0, 20.0));
  // Two cards give zeros, neither a sum nor a choice of one. The same pair makes needsModelHandoff
  // in the guard treat the size as unknown.
  EXPECT_EQ(parseInferenceVRAM("24576, 20480\n8192, 8000\n"), std::make_pair(0.0, 0.0));
  EXPECT_EQ(parseInferenceVRAM("24576, 20480, 1"), std::make_pair(0.0, 0.0));
  EXPECT_EQ(parseInferenceVRAM("abc, 2048"), std::make_pair(0.0, 2.0)) << "an unreadable field counts as 0";
  EXPECT_EQ(parseInferenceVRAM(""), std::make_pair(0.0, 0.0));
}

// The system probe finds nvidia-smi on the PATH and reads its answer.
TEST(HardwareGate, SystemProbeRunsNvidiaSmiFromThePath) {
  test::TempDir dir;
  // The script answers by its first argument: the device query gets index, name, total and free,
  // and any other query gets the two numbers that probeInferenceVRAM reads.
  test::writeFile(dir / "nvidia-smi",
                  "#!/bin/sh\n"
                  "case \"$1\" in\n"
                  "  --query-gpu=index,name,memory.total,memory.free) echo '0, Fake GPU, 8192, 4096' ;;\n"
                  "  *) echo '8192, 4096' ;;\n"
                  "esac\n");
  ::chmod((dir / "nvidia-smi").c_str(), 0755);
  // The temporary directory stands first so that the script is found before an installed
  // nvidia-smi.
  test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto probe = systemHardwareProbe();
  auto devices = probe->gpus();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Name, "Fake GPU");
  EXPECT_DOUBLE_EQ(devices[0].TotalVramGB, 8);
  EXPECT_EQ(probeInferenceVRAM(), std::make_pair(8.0, 4.0));
  EXPECT_GT(probe->memory().totalGB, 0) << "memory comes from /proc/meminfo";
  EXPECT_GE(probe->cpu().totalCores, 1);

  // Now the PATH names only a directory that does not exist. The probe object is the one used
  // above, so it must look for the tool on each call. The two overrides are undone in reverse
  // order when the test ends.
  test::ScopedEnv none("PATH", dir.path().string() + "/missing");
  try {
    probe->gpus();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), kNoTool);
  }
  // With no tool, this function returns zeros where gpus throws.
  EXPECT_EQ(probeInferenceVRAM(), std::make_pair(0.0, 0.0));
}

}  // namespace
