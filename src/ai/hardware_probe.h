#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Hardware probing and the verdict on whether this machine may run the local AI components: an
// NVIDIA GPU with at least 8 GB on one card and 16 GB of system memory. Nothing is cached; every
// call probes afresh, so a driver installed a moment ago counts at the next check.
namespace tarvio {

// One NVIDIA GPU; GB figures are 2^30 bytes, rounded to two decimals.
struct GPUDevice {
  int Index = 0;
  std::string Name;
  double TotalVramGB = 0;
  double AllocatedVramGB = 0;
  double ReservedVramGB = 0;  // always 0
  double FreeVramGB = 0;
};

struct MemoryFigures {
  double totalGB = 0;
  double availableGB = 0;
  double usagePercent = 0;
};

struct CPUFigures {
  int physicalCores = 1;
  int totalCores = 1;
  double usagePercent = 0;
};

// The verdict: payload of resource:hardwareBlocked and result of CheckHardwareCapable.
struct LocalHardwareEligibility {
  bool Capable = false;
  std::string Status;  // "eligible", "unsupported" or "unknown"
  std::string Message;
  std::vector<std::string> Reasons;
  double RAMGB = 0;
  double VRAMGB = 0;
  std::string GPUName;
};
// {capable, status, message, reasons, ram_gb, vram_gb, gpu_name} in this order.
nlohmann::ordered_json eligibilityToJSON(const LocalHardwareEligibility& v);

struct SystemHardwareInfo {
  std::string OSName;
  std::string OSRelease;  // "unknown" when the system does not say
  MemoryFigures RAM;
  CPUFigures CPU;
  bool GPUAvailable = false;
  std::vector<GPUDevice> GPUs;
  bool Capable = false;
};

inline constexpr const char* kHardwareCapableMessage = "硬件满足本地运行最低要求：NVIDIA 显卡显存 8 GB、系统内存 16 GB";

// The machine as the probes see it. The system probe reads the operating system and runs
// nvidia-smi; tests describe any machine with their own.
class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  // Throws when the system memory cannot be read.
  virtual MemoryFigures memory() = 0;
  // Never fails: missing figures fall back (physical cores to half the logical count, load to 0).
  virtual CPUFigures cpu() = 0;
  // Throws the user-facing texts: tool missing, run failed or timed out, no readable device.
  virtual std::vector<GPUDevice> gpus() = 0;
  virtual std::string osName() = 0;
  virtual std::string osRelease() = 0;
};
std::shared_ptr<HardwareProbe> systemHardwareProbe();

// Rounds to two decimals, halves upward.
double roundTo2(double v);

// The devices of `nvidia-smi --query-gpu=index,name,memory.total,memory.free --format=csv,noheader,nounits`.
// Lines with fewer than four fields or an unreadable index, total or free are skipped; throws
// "未能读取 NVIDIA 显卡显存信息，请重新检测" when no device remains.
std::vector<GPUDevice> parseNvidiaSmiDevices(std::string_view output);

LocalHardwareEligibility EvaluateLocalHardware(bool gpuAvailable, const std::vector<GPUDevice>& devices,
                                               const std::optional<std::string>& probeError, double totalMemoryGB);
// Memory and GPU probes only.
LocalHardwareEligibility DetectLocalHardwareEligibility(HardwareProbe& probe);
// Every probe; failures become zeros, "unknown" or an empty list.
SystemHardwareInfo GetSystemHardwareInfo(HardwareProbe& probe);

// Total and free VRAM in GB of the machine's one GPU for the GPU guard; (0, 0) when unknown,
// when the tool fails or when there are two or more GPUs.
std::pair<double, double> probeInferenceVRAM();
// The same from the tool's output (`--query-gpu=memory.total,memory.free`, MiB).
std::pair<double, double> parseInferenceVRAM(std::string_view output);
// The figures the guard decides on: the probe's own in the shipped build; at most 8 GB each in a
// force8GBTestBuild build.
std::pair<double, double> effectiveVRAM(double total, double free);

}  // namespace tarvio
