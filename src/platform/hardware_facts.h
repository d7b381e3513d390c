#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

// What the operating system tells about the machine's memory, processors and version, and where
// the NVIDIA tool is. Readings only; the judgement lives in services/hardware_probe.
namespace tarvio {

struct SystemMemoryBytes {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
// Physical memory (MemTotal and MemAvailable of /proc/meminfo); throws tarvio::Error when unreadable.
SystemMemoryBytes readSystemMemory();

// Cores of the first processor package ("cpu cores" of the first entry of /proc/cpuinfo), or 0
// when the system does not say.
int readPhysicalCoresOfFirstPackage();
// Logical processors of the machine (at least 1).
int readLogicalProcessorCount();
// Busy share of all processors over a short sample, in percent; throws when /proc/stat is unreadable.
double sampleProcessorLoadPercent();

// The system's name ("Linux") and its version banner (the kernel release, e.g. "6.1.0-18-amd64").
std::string operatingSystemName();
std::string operatingSystemBanner();

// nvidia-smi on the PATH, or an empty path.
std::filesystem::path locateNvidiaSmi();

}  // namespace tarvio
