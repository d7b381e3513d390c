#pragma once
// Exports as App runs them: the checks of a queued video export, the worker's handling of one
// task, and the subtitle-file and editor-draft exports of the local AI server. Bound by
// registerExportBindings; tests call them directly.
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "export/editor_draft_export.h"
#include "models/project.h"

namespace tarvio {

class App;

void registerExportBindings(App& app);

// The container name becomes a file extension: letters and digits only (empty: the default).
void checkExportFormat(const std::string& format);
// Checks the project and the options in order and queues the export; returns the task id.
std::string ExportVideo(App& app, const std::string& projectId, const ExportOptions& options);
// Registers the server's language names when the project's language has none yet (the automatic
// output name uses them); never fails.
void refreshExportLanguageNames(App& app, const std::string& projectId);
// One task of the worker: holds the project's export lock, runs the export and reports through the
// queue and the export:status / export:completed events.
void performExport(App& app, const std::string& taskId, const std::string& projectId, const ExportOptions& options,
                   std::stop_token stop);

nlohmann::json ExportSRT(App& app, const std::string& projectId, const std::string& language);
// The server makes "<its drafts folder>/<project_name>/…": every name sent is a plain name
// (isPlainName; empty leaves the name to the server), refused otherwise with kDraftNameText.
jianyingBatchResponse postJianyingBatch(App& app, const std::vector<jianyingExportItem>& items);
inline constexpr const char* kDraftNameText = "剪映草稿名称只能是一个名称，不能包含文件夹或路径";
void checkDraftName(const std::string& name);
std::string ExportToJianying(App& app, const std::string& projectId, const std::string& projectName);
std::vector<jianyingBatchRow> ExportToJianyingBatch(App& app, const std::vector<std::string>& projectIds,
                                                    const std::vector<std::string>& projectNames);

}  // namespace tarvio
