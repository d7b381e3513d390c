#pragma once
// The application's side of the translation and dubbing runs: what they need of App, in one record.
#include "analysis/pipeline_host.h"

namespace tarvio {

class App;

// A host over App's store, events, log, AI services and settings, valid while App lives.
PipelineHost pipelineHost(App& app);

}  // namespace tarvio
