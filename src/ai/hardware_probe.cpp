/*
 * Measures memory, processor and NVIDIA cards and turns the figures into a verdict with
 * user-facing reasons. DetectLocalHardwareEligibility and GetSystemHardwareInfo collect the
 * figures from a HardwareProbe, absorb memory and GPU failures, and hand the results to
 * EvaluateLocalHardware, which does no probing itself. The inference pair at the end goes its own
 * way: it runs nvidia-smi under a shorter limit and reports failure as zeros instead of throwing.
 * No state is kept between calls.
 */
#include "ai/hardware_probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "config/build_settings.h"
#include "platform/hardware_facts.h"
#include "platform/process.h"
#include "util/errors.h"
#include "util/go_strings.h"

namespace tarvio {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Empty pieces are kept: "a,,b" gives three entries, and an empty input gives one empty string,
// not an empty list.
std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// The whole text must be a number: "8188" parses, "8188 MiB" and "[N/A]" give nullopt. from_chars
// ignores the locale, and it rejects a leading plus, which is why that sign is removed first.
std::optional<double> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> parseWhole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string formatFixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The release is the leading version number of the banner (digits and dots), as the interface
// shows it after the system's name.
std::string releaseFromBanner(const std::string& banner) {
  std::string out;
  // Skips everything before the first digit or dot and stops at the first other character after
  // it, so "System 10.0.22631 build 7" gives "10.0.22631".
  for (char c : banner) {
    if ((c >= '0' && c <= '9') || c == '.') {
      out += c;
    } else if (!out.empty()) {
      break;
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out.empty() ? "unknown" : out;
}

class SystemHardwareProbe : public HardwareProbe {
 public:
  MemoryFigures memory() override {
    SystemMemoryBytes m = readSystemMemory();
    MemoryFigures out;
    const double total = static_cast<double>(m.total) / kGiB;
    const double available = static_cast<double>(m.available) / kGiB;
    out.totalGB = roundTo2(total);
    out.availableGB = roundTo2(available);
    // Worked out from the unrounded figures: 16 total with 4 available gives 75. A total of zero
    // would divide by zero and yields 0 instead.
    out.usagePercent = total > 0 ? roundTo2((total - available) / total * 100) : 0;
    return out;
  }

  CPUFigures cpu() override {
    CPUFigures out;
    out.totalCores = readLogicalProcessorCount();
    // The fallback is set first and replaced when the system reports a real count. One logical
    // processor halves to 0, which max lifts to 1.
    out.physicalCores = std::max(1, out.totalCores / 2);
    if (int cores = readPhysicalCoresOfFirstPackage(); cores > 0) out.physicalCores = cores;
    try {
      out.usagePercent = roundTo2(sampleProcessorLoadPercent());
    } catch (const std::exception&) {
      out.usagePercent = 0;
    }
    return out;
  }

  std::vector<GPUDevice> gpus() override {
    const std::filesystem::path smi = locateNvidiaSmi();
    if (smi.empty()) throw Error("未找到 NVIDIA 驱动检测工具，请安装或修复显卡驱动后重新检测");
    ProcessOptions opts;
    // parseNvidiaSmiDevices reads these columns by position, so the query order and its field
    // indexes must change together; nounits keeps the memory columns plain numbers.
    opts.argv = {smi.string(), "--query-gpu=index,name,memory.total,memory.free", "--format=csv,noheader,nounits"};
    opts.captureStdout = true;
    opts.dieWithParent = false;  // run from short-lived request threads
    ProcessResult r;
    try {
      r = runProcess(opts, Context().withTimeout(std::chrono::seconds(8)));
    } catch (const std::exception& e) {
      throw wrapText(std::string("NVIDIA 显卡检测失败，请检查驱动后重新检测: ") + e.what(), e);
    }
    if (!r.ok()) {
      std::string cause =
          r.termSignal ? "signal: " + std::to_string(r.termSignal) : "exit status " + std::to_string(r.exitCode);
      throw Error("NVIDIA 显卡检测失败，请检查驱动后重新检测: " + cause);
    }
    return parseNvidiaSmiDevices(r.stdoutText);
  }

  std::string osName() override { return operatingSystemName(); }
  std::string osRelease() override { return releaseFromBanner(operatingSystemBanner()); }
};

}  // namespace

// Scales to hundredths, adds a half and floors: 7.996 becomes floor(800.1) / 100 = 8.00.
double roundTo2(double v) { return std::floor(v * 100 + 0.5) / 100; }

nlohmann::ordered_json eligibilityToJSON(const LocalHardwareEligibility& v) {
  nlohmann::ordered_json j;
  j["capable"] = v.Capable;
  j["status"] = v.Status;
  j["message"] = v.Message;
  j["reasons"] = v.Reasons;
  j["ram_gb"] = v.RAMGB;
  j["vram_gb"] = v.VRAMGB;
  j["gpu_name"] = v.GPUName;
  return j;
}

std::shared_ptr<HardwareProbe> systemHardwareProbe() { return std::make_shared<SystemHardwareProbe>(); }

std::vector<GPUDevice> parseNvidiaSmiDevices(std::string_view output) {
  std::vector<GPUDevice> out;
  for (const std::string& raw : splitOn(gostr::trimSpace(output), '\n')) {
    std::string line = gostr::trimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string> f = splitOn(line, ',');
    if (f.size() < 4) continue;
    for (auto& s : f) s = gostr::trimSpace(s);
    auto index = parseWhole(f[0]);
    auto total = parseDecimal(f[2]);
    auto free = parseDecimal(f[3]);
    if (!index || !total || !free) continue;
    GPUDevice d;
    d.Index = *index;
    d.Name = f[1];
    // The tool reports MiB. A card with 8188 total and 7900 free gives 8.00 and 7.71, and 0.28
    // allocated; subtracting the rounded figures would give 0.29, so the difference is taken
    // before rounding.
    d.TotalVramGB = roundTo2(*total / 1024);
    d.AllocatedVramGB = roundTo2((*total - *free) / 1024);
    d.ReservedVramGB = 0;
    d.FreeVramGB = roundTo2(*free / 1024);
    out.push_back(std::move(d));
  }
  if (out.empty()) throw Error("未能读取 NVIDIA 显卡显存信息，请重新检测");
  return out;
}

LocalHardwareEligibility EvaluateLocalHardware(bool gpuAvailable, const std::vector<GPUDevice>& devices,
                                               const std::optional<std::string>& probeError, double totalMemoryGB) {
  LocalHardwareEligibility v;
  v.Status = "unsupported";
  if (gpuAvailable) {
    double best = 0;
    // Takes the largest single card without adding cards up, so two 6 GB cards count as 6. The
    // strict comparison keeps the first of equal cards and passes over zero or negative sizes.
    for (const auto& d : devices) {
      if (std::isfinite(d.TotalVramGB) && d.TotalVramGB > best) {
        best = d.TotalVramGB;
        v.VRAMGB = d.TotalVramGB;
        v.GPUName = d.Name;
      }
    }
  }
  if (probeError) {
    v.Status = "unknown";
    v.Reasons.push_back(*probeError);
  }
  // The limit sits below the 16 GB named in the text, so a machine reporting 15.7 passes and one
  // reporting 15.49 does not. An unreadable size gives "unknown", since it proves nothing about
  // the machine.
  if (!std::isfinite(totalMemoryGB) || totalMemoryGB <= 0) {
    v.Status = "unknown";
    v.Reasons.push_back("未能读取系统物理内存，请重新检测");
  } else if (totalMemoryGB < 15.5) {
    v.Reasons.push_back("系统内存 " + formatFixed(totalMemoryGB, 2) + " GB，最低要求 16 GB");
  }
  if (!gpuAvailable || v.VRAMGB == 0) {
    v.Reasons.push_back("未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动");
  } else if (v.VRAMGB < 7.5) {
    v.Reasons.push_back("最大单卡显存 " + formatFixed(v.VRAMGB, 2) + " GB，最低要求 8 GB（不累计多张显卡）");
  }
  // Each branch that sets "unknown" also adds a reason, so an empty list means that no check
  // failed and "eligible" cannot hide a failed probe.
  v.Capable = v.Reasons.empty();
  if (v.Capable) {
    v.Status = "eligible";
    v.Message = kHardwareCapableMessage;
  } else {
    for (size_t i = 0; i < v.Reasons.size(); ++i) v.Message += (i ? "；" : "") + v.Reasons[i];
  }
  v.RAMGB = totalMemoryGB;
  return v;
}

LocalHardwareEligibility DetectLocalHardwareEligibility(HardwareProbe& probe) {
  std::optional<std::string> memoryError, gpuError;
  double totalMemory = 0;
  try {
    totalMemory = probe.memory().totalGB;
  } catch (const std::exception& e) {
    // totalMemory stays 0 here, so the verdict lists both this text and the evaluator's own memory
    // reason.
    memoryError = e.what();
  }
  std::vector<GPUDevice> devices;
  bool gpuAvailable = false;
  try {
    devices = probe.gpus();
    gpuAvailable = !devices.empty();
  } catch (const std::exception& e) {
    gpuError = e.what();
  }
  std::optional<std::string> probeError;
  if (memoryError && gpuError) {
    probeError = *memoryError + "\n" + *gpuError;
  } else if (memoryError) {
    probeError = memoryError;
  } else if (gpuError) {
    probeError = gpuError;
  }
  return EvaluateLocalHardware(gpuAvailable, devices, probeError, totalMemory);
}

SystemHardwareInfo GetSystemHardwareInfo(HardwareProbe& probe) {
  SystemHardwareInfo info;
  try {
    info.RAM = probe.memory();
  } catch (const std::exception&) {
    info.RAM = MemoryFigures{};
  }
  info.CPU = probe.cpu();
  try {
    info.GPUs = probe.gpus();
    info.GPUAvailable = !info.GPUs.empty();
  } catch (const std::exception&) {
    info.GPUs.clear();
    info.GPUAvailable = false;
  }
  info.OSName = probe.osName();
  info.OSRelease = probe.osRelease();
  if (info.OSRelease.empty()) info.OSRelease = "unknown";
  // No probe error is passed because a failed probe has already left zero memory or no cards, and
  // either one makes Capable false.
  info.Capable = EvaluateLocalHardware(info.GPUAvailable, info.GPUs, std::nullopt, info.RAM.totalGB).Capable;
  return info;
}

std::pair<double, double> parseInferenceVRAM(std::string_view output) {
  std::vector<std::string> lines = splitOn(gostr::trimSpace(output), '\n');
  // Empty output still splits into one empty line and is turned away by the field count below. For
  // one card, "8192, 6144" gives (8, 6), unrounded.
  if (lines.size() != 1) return {0, 0};
  std::vector<std::string> f = splitOn(lines[0], ',');
  if (f.size() != 2) return {0, 0};
  double total = parseDecimal(gostr::trimSpace(f[0])).value_or(0);
  double free = parseDecimal(gostr::trimSpace(f[1])).value_or(0);
  return {total / 1024, free / 1024};
}

std::pair<double, double> probeInferenceVRAM() {
  const std::filesystem::path smi = locateNvidiaSmi();
  if (smi.empty()) return {0, 0};
  ProcessOptions opts;
  opts.argv = {smi.string(), "--query-gpu=memory.total,memory.free", "--format=csv,noheader,nounits"};
  opts.captureStdout = true;
  opts.dieWithParent = false;
  try {
    ProcessResult r = runProcess(opts, Context().withTimeout(std::chrono::seconds(2)));
    if (!r.ok()) return {0, 0};
    return parseInferenceVRAM(r.stdoutText);
  } catch (const std::exception&) {
    return {0, 0};
  }
}

std::pair<double, double> effectiveVRAM(double total, double free) {
  // A 24 GB card with 20 free becomes (8, 8) under the forced build, while (6, 5) passes
  // unchanged.
  if (!force8GBTestBuildOn()) return {total, free};
  constexpr double kForcedCapGB = 8;
  return {std::min(total, kForcedCapGB), std::min(free, kForcedCapGB)};
}

}  // namespace tarvio
