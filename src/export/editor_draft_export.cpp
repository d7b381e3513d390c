/*
 * Asks the local server for editor drafts and subtitle files, decodes the replies strictly into
 * typed values and reduces them to a path, to rows per project or to raw data. Sending, reading
 * and decoding failures are rethrown with a prefix of their own, so the text tells which stage
 * failed. A draft reply that decodes can still report failure in its codes: postJianyingBatch
 * returns it untouched, and jianyingDraftPath or jianyingBatchRows must judge it, while
 * requestServerSRT checks the code itself.
 */
#include "export/editor_draft_export.h"

#include "platform/url.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace tarvio {

using json = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace {

// Replies of these two endpoints are small; a larger body is not one of them.
constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

constexpr const char* kMissingEntry = "导出失败：本地服务没有返回该项目的结果";

[[noreturn]] void typeError(const std::string& field, const char* want) {
  throw Error("json: cannot unmarshal " + field + " into a value of type " + want);
}

// A missing key and an explicit null both read as empty text; a present value of another type
// throws, with where naming its place in the reply.
std::string stringField(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) typeError(where + "." + key, "string");
  return it->get<std::string>();
}

int intField(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // The range is checked on the 64-bit value before the narrowing cast, so 3000000000 throws
  // instead of wrapping; a fraction such as 1.5 is refused too.
  if (!it->is_number_integer() || it->get<long long>() < INT32_MIN || it->get<long long>() > INT32_MAX) {
    typeError(where + "." + key, "int");
  }
  return static_cast<int>(it->get<long long>());
}

std::string readBody(HttpResponse& resp) {
  try {
    return resp.body.readAll(kMaxReply);
  } catch (const std::exception& e) {
    throw Error(std::string("读取响应失败: ") + e.what());
  }
}

}  // namespace

OJ toJson(const jianyingBatchRow& row) {
  return OJ{{"project_id", row.project_id},
            {"success", row.success},
            {"message", row.message},
            {"draft_path", row.draft_path}};
}

OJ toJson(const std::vector<jianyingBatchRow>& rows) {
  OJ out = OJ::array();
  for (const auto& r : rows) out.push_back(toJson(r));
  return out;
}

std::string encodeJianyingItems(const std::vector<jianyingExportItem>& items) {
  OJ list = OJ::array();
  for (const auto& i : items) {
    OJ o{{"project_path", i.project_path}};
    if (!i.project_name.empty()) o["project_name"] = i.project_name;
    list.push_back(std::move(o));
  }
  return jsonio::encode(list);
}

jianyingBatchResponse decodeJianyingBatchResponse(std::string_view body) {
  const json doc = jsonio::parseSorted(body);
  jianyingBatchResponse out;
  // A null body gives the default response with code 0 and no entries, which jianyingDraftPath
  // then reports as a failure.
  if (doc.is_null()) return out;
  if (!doc.is_object()) typeError("reply", "object");
  out.code = intField(doc, "code", "reply");
  out.message = stringField(doc, "message", "reply");
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_array()) typeError("reply.data", "array");
  for (const json& e : *data) {
    jianyingResultEntry entry;
    // A null entry is still added, with code 0, because jianyingBatchRows matches entries to
    // project ids by position; dropping it would move later results to the wrong project.
    if (!e.is_null()) {
      if (!e.is_object()) typeError("reply.data[]", "object");
      entry.code = intField(e, "code", "reply.data[]");
      entry.message = stringField(e, "message", "reply.data[]");
      auto d = e.find("data");
      if (d != e.end() && !d->is_null()) {
        if (!d->is_object()) typeError("reply.data[].data", "object");
        entry.data = jianyingDraft{stringField(*d, "draft_path", "reply.data[].data"),
                                   stringField(*d, "project_path", "reply.data[].data")};
      }
    }
    out.data.push_back(std::move(entry));
  }
  return out;
}

std::string jianyingRefusalText(std::string_view body) {
  std::string detail;
  std::string message;
  // A field of the wrong type throws as well, so a detail that is a list discards a readable
  // message too and the fixed text is returned.
  try {
    const json doc = jsonio::parseSorted(body);
    if (doc.is_object()) {
      detail = stringField(doc, "detail", "reply");
      message = stringField(doc, "message", "reply");
    }
  } catch (const std::exception&) {
    // A body that does not decode counts as both empty.
    detail.clear();
    message.clear();
  }
  if (!detail.empty()) return detail;
  if (!message.empty()) return message;
  return kJianyingDataMissing;
}

jianyingBatchResponse postJianyingBatch(const HttpClient& client, const std::string& baseURL,
                                        const std::vector<jianyingExportItem>& items) {
  HttpRequest req;
  req.method = "POST";
  req.url = baseURL + "/api/export/jianying";
  req.headers.set("Content-Type", "application/json");
  req.body = encodeJianyingItems(items);
  HttpResponse resp;
  try {
    resp = client.send(std::move(req));
  } catch (const std::exception& e) {
    throw Error(std::string("导出剪映草稿失败: ") + e.what());
  }
  const std::string body = readBody(resp);
  // Tested before decoding, because a refusal carries its reason in detail or message; other
  // statuses, even 500, go on to the decoder.
  if (resp.status == 400) throw Error(jianyingRefusalText(body));
  try {
    return decodeJianyingBatchResponse(body);
  } catch (const std::exception& e) {
    throw Error(std::string("解析响应失败: ") + e.what());
  }
}

std::string jianyingDraftPath(const jianyingBatchResponse& reply) {
  if (reply.data.empty()) throw Error("导出失败: " + reply.message);
  const jianyingResultEntry& first = reply.data.front();
  // Both conditions are needed: an entry with code 200 but null data has no path to give and falls
  // through to the error.
  if (first.code == 200 && first.data) return first.data->draft_path;
  throw Error("导出失败: " + first.message);
}

std::vector<jianyingBatchRow> jianyingBatchRows(const std::vector<std::string>& projectIds,
                                                const jianyingBatchResponse& reply) {
  std::vector<jianyingBatchRow> rows;
  // With ids A, B, C and two entries, this loop fills rows for A and B and the next one adds the
  // failure row for C.
  for (size_t i = 0; i < reply.data.size(); ++i) {
    const jianyingResultEntry& e = reply.data[i];
    jianyingBatchRow row;
    row.project_id = i < projectIds.size() ? projectIds[i] : "";
    row.success = e.code == 200 && e.data.has_value();
    row.message = e.message;
    // The path is copied whenever data is present, even beside a failing code, so callers must go
    // by success and not by a filled draft_path.
    row.draft_path = e.data ? e.data->draft_path : "";
    rows.push_back(std::move(row));
  }
  for (size_t i = reply.data.size(); i < projectIds.size(); ++i) {
    rows.push_back(jianyingBatchRow{projectIds[i], false, kMissingEntry, ""});
  }
  return rows;
}

json requestServerSRT(const HttpClient& client, const std::string& baseURL, const std::string& projectFolder,
                      const std::string& language) {
  HttpRequest req;
  // Both values are escaped, since a blank or & in a folder name would otherwise break the query
  // apart.
  req.url = baseURL + "/api/export/srt?project_path=" + queryEscape(projectFolder) +
            "&lang=" + queryEscape(language.empty() ? "source" : language);
  HttpResponse resp;
  try {
    resp = client.send(std::move(req));
  } catch (const std::exception& e) {
    throw Error(std::string("导出SRT失败: ") + e.what());
  }
  const std::string body = readBody(resp);
  json doc;
  int code = 0;
  std::string message;
  try {
    doc = jsonio::parseSorted(body);
    // A null document passes here with code 0 and so ends in the failure below.
    if (!doc.is_object() && !doc.is_null()) typeError("reply", "object");
    if (doc.is_object()) {
      code = intField(doc, "code", "reply");
      message = stringField(doc, "message", "reply");
    }
  } catch (const std::exception& e) {
    throw Error(std::string("解析响应失败: ") + e.what());
  }
  if (code != 200) throw Error("导出失败: " + message);
  auto data = doc.find("data");
  // A code of 200 without data gives JSON null, the same as an explicit null in the reply.
  return data == doc.end() ? json(nullptr) : *data;
}

}  // namespace tarvio
