#pragma once
// The length of a plain PCM WAV file read from its header, as FFprobe's format duration reports it,
// so a dubbed line's length costs a file read instead of a process start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio {

// The duration FFprobe would print for a RIFF/WAVE file whose header is `head` (the file's first
// bytes) and whose whole size is fileSize: the data chunk's sample frames over the sample rate,
// rounded to whole microseconds. Empty for anything this reading does not settle exactly the way
// FFprobe does (another container or codec, odd-sized chunks before the data, a data chunk that
// is empty, open-ended or longer than the file, a header longer than `head`): the caller probes.
std::optional<double> wavDurationFromHeader(std::string_view head, std::uint64_t fileSize);

// The same for a file on disk; empty when the file cannot be read or is not such a WAV.
std::optional<double> readWavDuration(const std::string& path);

}  // namespace tarvio
