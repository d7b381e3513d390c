#pragma once
#include <memory>

// The media engine's part of App: the media server's start and close, the bound media, import and
// playback preview methods, and the playback preview service with its status events.
namespace tarvio {

class App;
class PlaybackPreviewService;
struct ProjectStoreHooks;

// Registers GetMediaURL, GetMediaURLs, GetVideoServerPort, LogPlaybackDiagnostics, UploadVideo,
// CreateProjectFromPath, GetOriginalVideoDimensions, ExtractVideoFrames, Greet and
// PreparePlaybackPreview.
void registerMediaBindings(App& app);

// The preview service with App's log and an emitter of playback-preview:status that drops statuses
// until the window context exists.
std::shared_ptr<PlaybackPreviewService> newAppPlaybackPreviewService(App& app);
// Stops the preview builds (shutdown: they must not outlive the window shell).
void stopPlaybackPreviewBuilds(App& app);

// The playback preview's work on the store's load path: restoring source playback of undubbed
// projects, and the lip-sync freshness check.
void installPlaybackPreviewStoreHooks(ProjectStoreHooks& hooks);

}  // namespace tarvio
