#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "media/ffmpeg_wrapper.h"
#include "media/project_lipsync.h"
#include "util/context.h"

// The frame- and sample-exact FFmpeg steps of whole-project lip sync: the 48 kHz driver voice laid
// on the dubbed timeline, the driver video cut to one global frame grid, the frame check of
// everything produced, the finish of the service's result, and the export's mix of the lip-sync
// voice with the background. Sample positions are seconds × 48000 and frame positions seconds ×
// fps, rounded half away from zero.
//
// Every step runs on the caller's task, kills its children when ctx ends, and leaves no working file
// behind on any way out (filter scripts and concat lists are written 0600). Working files are named
// after the output path, so two steps must not write the same output at once.
namespace tarvio {

// One piece of the driver video: the global frames [StartFrame, EndFrame) taken from Video (a
// segment video already fitted to the dubbed timeline).
struct lipSyncSlot {
  std::string Video;
  int64_t StartFrame = 0;
  int64_t EndFrame = 0;
};

inline constexpr int kLipSyncSampleRate = 48000;

// FFmpeg with "-nostdin -hide_banner -loglevel error -y" and args. Throws
// "对口型素材处理失败: <run error>: <output>", keeping the run error's kinds (cancellation).
void lipSyncCommand(const FFmpegWrapper& ff, const Context& ctx, const std::vector<std::string>& args);

// Writes output as 48 kHz stereo float WAV of exactly round(duration × 48000) samples: every clip
// cut to its slot, scaled by volume and placed at its rounded start sample, summed without
// normalisation. Clips must be fitted (start ≥ 0, duration > 0, offset 0, speed 0 or 1), else
// "驱动音轨必须已完成时长适配"; fewer than one sample gives "无效音轨长度". At most 32 inputs go
// into one FFmpeg run; more are mixed in batches whose files are removed afterwards.
void mixLipSyncTimelineAudio(const FFmpegWrapper& ff, const Context& ctx, const std::vector<AudioClipInfo>& clips,
                             const std::string& output, double duration, double volume);

// Consecutive slots encoded by one run of the driver video: slots [first, first + count), frames in all.
struct lipSyncPiece {
  std::size_t first = 0;
  std::size_t count = 0;
  int64_t frames = 0;
};

// Splits the slots into pieces of about equal frame counts: whole rounds of `workers` pieces
// (fewer only with fewer slots), enough that a piece holds at most maxSlotsPerPiece slots.
std::vector<lipSyncPiece> lipSyncPieces(const std::vector<lipSyncSlot>& slots, std::size_t workers,
                                        std::size_t maxSlotsPerPiece);

// Writes the driver video: every slot's piece resampled to fps, its last frame held as long as
// needed, cut to exactly its frames and re-timed, then all pieces joined by stream copy, without
// sound. Consecutive slots are encoded by one run (see lipSyncPieces), the runs side by side. The
// slots must tile the grid from frame 0 ("全局帧时间轴不连续") and share one resolution
// ("驱动视频片段分辨率不一致"); no slots gives "驱动视频为空". The result passes
// checkLipSyncFrames with the last slot's EndFrame and tolerance 0, or the step fails with its text.
void prepareLipSyncTimelineVideo(const FFmpegWrapper& ff, const Context& ctx, const std::vector<lipSyncSlot>& slots,
                                 const std::string& output, double fps);

// Passes when the file has exactly one video stream whose rate is fps (within 0.001), whose first
// frame starts within 0.001 s of 0, whose frame count is within tolerance of expected and whose
// duration matches its own frame count at fps within 0.002 s. Otherwise throws
// "对口型帧校验失败: frames=%s expected=%d fps=%s start=%s duration=%s" (or "没有有效对口型视频流"
// when the stream count is not one); FFprobe's run and JSON errors come unchanged.
void checkLipSyncFrames(const FFmpegWrapper& ff, const Context& ctx, const std::string& path, int64_t expected,
                        int64_t tolerance, double fps);

// Turns the service's result into output with exactly `frames` frames at fps and no sound: copied
// when the input is already exact, re-encoded holding the last frame when it is one frame off.
// Anything further off fails with the frame-check text.
void finishLipSyncVideo(const FFmpegWrapper& ff, const Context& ctx, const std::string& input,
                        const std::string& output, int64_t frames, double fps);

// The audio of an export of a lip-synced project: the background clips mixed at twice their level
// under the state's voice track at full level, over exactly round(state.duration × 48000) samples of
// 48 kHz stereo float WAV, not normalised. The export pipeline's mixProjectLipSyncAudio calls this
// with its own wrapper; it runs without cancellation.
void mixProjectLipSyncAudio(const FFmpegWrapper& ff, const std::vector<AudioClipInfo>& background,
                            const std::string& output, const ProjectLipSyncState& state);

}  // namespace tarvio
