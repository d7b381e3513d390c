#pragma once
#include "models/project.h"

// Before a dubbed export: every spoken line must really have dubbed audio, so an episode is never
// exported with silent gaps or with the original voice slipped in.
namespace tarvio {

// Throws "配音素材缺失：<n> 个片段未生成有效配音。…" listing up to three lines without usable dubbed
// audio (the fitted or plain dubbing, or a reviewed line's candidate). Passes for exports with the
// original audio and for subtitle-only projects.
void ValidateSeriesExportAudio(const Project& project, const ExportOptions& options);

// Whether any spoken line carries dubbing (a fitted or plain dubbed file, usable or not, or a
// reviewed line's candidate). A project without any exports its original sound; one with some
// must have all of it.
bool projectHasDubbing(const Project& project);

}  // namespace tarvio
