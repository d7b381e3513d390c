#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

// Subtitle files and drafts of the outside video editor (Jianying) made by the local AI server:
// the requests, their replies and the result rows the bound methods return.
namespace tarvio {

// One project of a draft request.
struct jianyingExportItem {
  std::string project_path;  // the absolute project folder
  std::string project_name;  // left out of the JSON when empty
};

struct jianyingDraft {
  std::string draft_path;
  std::string project_path;
};

// One entry of the reply's data.
struct jianyingResultEntry {
  int code = 0;
  std::string message;
  std::optional<jianyingDraft> data;  // null in the reply: none
};

struct jianyingBatchResponse {
  int code = 0;
  std::string message;
  std::vector<jianyingResultEntry> data;
};

// One row of a batch draft export.
struct jianyingBatchRow {
  std::string project_id;
  bool success = false;
  std::string message;
  std::string draft_path;
};

inline constexpr const char* kJianyingDataMissing = "未检测到剪映本地数据目录，请先安装剪映专业版并至少启动一次";

nlohmann::ordered_json toJson(const jianyingBatchRow& row);
nlohmann::ordered_json toJson(const std::vector<jianyingBatchRow>& rows);

// The request body: the items as a JSON array.
std::string encodeJianyingItems(const std::vector<jianyingExportItem>& items);
// The server's reply to a draft request (any status but 400). Throws on a body that is not one.
jianyingBatchResponse decodeJianyingBatchResponse(std::string_view body);
// The error text of a 400 reply: its detail, else its message, else the fixed Jianying text.
std::string jianyingRefusalText(std::string_view body);

// POST /api/export/jianying on the local AI server at baseURL (the client carries the 120 s
// time-out and the signing). Errors: "导出剪映草稿失败: %v", "读取响应失败: %v", the 400 text,
// "解析响应失败: %v".
jianyingBatchResponse postJianyingBatch(const HttpClient& client, const std::string& baseURL,
                                        const std::vector<jianyingExportItem>& items);

// The first entry's draft path, or "导出失败: %s" with its message (or the top-level message when
// the reply lists nothing).
std::string jianyingDraftPath(const jianyingBatchResponse& reply);

// One row per requested project, in order. An id the reply leaves out gets a failure row of its
// own (the reply never reports it as done); entries beyond the ids keep an empty project id.
std::vector<jianyingBatchRow> jianyingBatchRows(const std::vector<std::string>& projectIds,
                                                const jianyingBatchResponse& reply);

// GET /api/export/srt on the local AI server (project_path and lang as query values; an empty
// language asks for "source"). Returns the reply's data when its code is 200; errors "导出SRT失败:
// %v", "读取响应失败: %v", "解析响应失败: %v", "导出失败: %s".
nlohmann::json requestServerSRT(const HttpClient& client, const std::string& baseURL, const std::string& projectFolder,
                                const std::string& language);

}  // namespace tarvio
