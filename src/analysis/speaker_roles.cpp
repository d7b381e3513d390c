/*
 * Asks the DeepSeek chat API to suggest a name and role for each speaker of a project, judging by
 * the subtitle text. The analyzer loads the project, finds an API key, condenses the lines into a
 * dialogue and per-speaker counts, sends them with a fixed prompt, and turns the reply into
 * checked suggestions. The suggestions are returned to the caller and not written to the project.
 * Settings come from the environment first, then from the first config file with a usable entry.
 * Each stage logs its outcome and throws on failure, so a run that returns has at least one
 * suggestion.
 */
#include "analysis/speaker_roles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "projects/project_manager.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

using json = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace {

// Upper limit of dialogue lines per request. Longer projects are thinned out evenly, not cut off
// at the end.
constexpr size_t kMaxDialogueEntries = 200;
// This limit and the next count characters as truncateText does, not bytes, so Chinese text is not
// cut in the middle of a character.
constexpr size_t kReplyLogChars = 500;
constexpr size_t kParseLogChars = 300;
constexpr size_t kMaxReplyBytes = 16u << 20;

// The JSON keys shown in the prompt are the ones parseSpeakerRoleReply looks up, and speaker_id is
// also the key used in the payload. Changing a key here means changing it there as well, or
// entries will be skipped or lose fields.
const char* const kSystemPrompt = R"(
你是短剧/视频字幕的角色分析助手。你会收到完整的对话记录和说话人统计，请为每个 speaker_id 推断一个便于用户识别说话人的中文名称。

重要分析线索：
1. 称呼：角色之间的称呼（如“顾总”“姚姐”“张医生”）揭示被称呼者的身份。
2. 互动模式：谁提问、谁回答、谁下达命令。
3. 说话频率与场景：旁白只做叙述，主角通常说话最多。
4. 语气与用词：敬语、命令、请求体现说话人的地位。

要求：
1. 只根据文本中的证据推断，不要声称识别出了真实人物。
2. 对话中出现人名或称呼时优先使用（如“顾总”“姚姐”）。
3. 否则使用角色标签（如“旁白”“男主”“女主”“老板”“母亲”“客户”“医生”）。
4. 不确定时给出较低的 confidence，并使用保守的名称（如“说话人01”）。
5. 只返回严格的 JSON，不要 Markdown，不要额外解释。

JSON 格式：
{"speakers":[{"speaker_id":"SPEAKER_01","suggested_name":"顾总","role":"老板/男主","confidence":0.82,"evidence":["证据句"],"reason":"简短原因"}]}
)";

// Number of bytes of the UTF-8 sequence starting with c (1 for a stray byte).
size_t sequenceLength(unsigned char c) {
  // Only the lead byte is looked at. The character 顾 starts with 0xE9, which matches the
  // three-byte pattern; a continuation byte such as 0xA1 matches none and counts as one, so a
  // caller always moves forward.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Lets a path be appended with exactly one slash: "host/v1//" becomes "host/v1".
std::string trimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The key never leaves the Authorization header: any text that might carry it back (a reply that
// echoes the request, a transport error) has it masked before it is logged or returned.
std::string redact(std::string text, const std::string& key) {
  if (key.size() < 4) return text;
  // The search resumes behind the three inserted asterisks, so it keeps moving forward and ends
  // even if the key itself contains asterisks.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// A missing key and a value of another type both give an empty string. Callers can thus treat a
// badly typed field in a config file or a model reply like an absent one, without an exception.
std::string stringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The raw literal begins and ends with a line break, which is trimmed off. This happens once, on
// first use, and the same string is returned from then on.
const std::string& speakerRoleSystemPrompt() {
  static const std::string prompt = gostr::trimSpace(kSystemPrompt);
  return prompt;
}

// Role, evidence and reason are left out when empty, while id, name and confidence are always
// present. A reader has to expect the optional keys to be missing.
nlohmann::ordered_json toJson(const SpeakerRoleSuggestion& v) {
  OJ j = OJ::object();
  j["speakerId"] = v.speakerId;
  j["name"] = v.name;
  if (!v.role.empty()) j["role"] = v.role;
  j["confidence"] = v.confidence;
  if (!v.evidence.empty()) j["evidence"] = v.evidence;
  if (!v.reason.empty()) j["reason"] = v.reason;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<SpeakerRoleSuggestion>& v) {
  OJ out = OJ::array();
  for (const auto& s : v) out.push_back(toJson(s));
  return out;
}

// Uses snake_case keys, unlike the suggestions above, because this object goes to the model and
// has to match the speaker_id wording of the prompt.
nlohmann::ordered_json toJson(const speakerAnalysisPayload& v) {
  OJ j = OJ::object();
  OJ dialogue = OJ::array();
  for (const auto& d : v.dialogue) {
    OJ e = OJ::object();
    e["index"] = d.index;
    e["start_time"] = d.startTime;
    e["speaker_id"] = d.speakerId;
    e["text"] = d.text;
    dialogue.push_back(std::move(e));
  }
  OJ speakers = OJ::array();
  for (const auto& s : v.speakers) {
    OJ e = OJ::object();
    e["speaker_id"] = s.speakerId;
    e["current_name"] = s.currentName;
    e["utterance_count"] = s.utteranceCount;
    speakers.push_back(std::move(e));
  }
  j["dialogue"] = std::move(dialogue);
  j["speakers"] = std::move(speakers);
  return j;
}

// Sorts pointers, not copies, so `items` keeps its order and must outlive the call only. Lines
// that are background music or lack a speaker or text are skipped entirely: they appear neither in
// the dialogue nor in the counts.
speakerAnalysisPayload buildSpeakerAnalysisPayload(const std::vector<SubtitleItem>& items) {
  std::vector<const SubtitleItem*> sorted;
  sorted.reserve(items.size());
  for (const auto& item : items) sorted.push_back(&item);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SubtitleItem* a, const SubtitleItem* b) { return a->startTime < b->startTime; });

  speakerAnalysisPayload out;
  std::vector<dialogueEntry> entries;
  std::map<std::string, size_t> summaryIndex;
  std::vector<speakerSummary> summaries;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const SubtitleItem& item = *sorted[i];
    if (item.isBgm) continue;
    const std::string speaker = gostr::trimSpace(item.speakerId);
    if (speaker.empty()) continue;
    const std::string text = gostr::trimSpace(item.textOriginal);
    if (text.empty()) continue;
    // The map gives the position of each speaker in `summaries`. A new speaker gets the current
    // size as position and is appended right after, which keeps the two in step and the summaries
    // in order of first appearance.
    auto [it, added] = summaryIndex.try_emplace(speaker, summaries.size());
    if (added) summaries.push_back({speaker, "", 0});
    speakerSummary& s = summaries[it->second];
    ++s.utteranceCount;
    const std::string name = gostr::trimSpace(item.speakerName);
    // The latest non-empty name in time order wins, so a speaker whose lines carry different names
    // is sent with the last one.
    if (!name.empty()) s.currentName = name;
    // The index is the line's place among all sorted lines, counted from 1. Skipped lines leave
    // gaps: if the second of three lines is music, the entries are numbered 1 and 3.
    entries.push_back({static_cast<int>(i + 1), item.startTime, speaker, text});
  }
  // The counts in `summaries` were made before this thinning, so they still describe the whole
  // project even when only part of the dialogue is sent.
  if (entries.size() > kMaxDialogueEntries) {
    const size_t n = entries.size();
    std::vector<dialogueEntry> kept;
    kept.reserve(kMaxDialogueEntries);
    for (size_t k = 0; k < kMaxDialogueEntries; ++k)
      kept.push_back(entries[std::min(n - 1, k * n / kMaxDialogueEntries)]);
    entries = std::move(kept);
  }
  // The most talkative speakers come first; speakers with equal counts stay in order of first
  // appearance because the sort is stable.
  std::stable_sort(summaries.begin(), summaries.end(), [](const speakerSummary& a, const speakerSummary& b) {
    return a.utteranceCount > b.utteranceCount;
  });
  out.dialogue = std::move(entries);
  out.speakers = std::move(summaries);
  return out;
}

// A variable that is set but blank counts as unset and gives the fallback. A value that is used is
// trimmed.
std::string envDefault(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  std::string value = v ? gostr::trimSpace(v) : std::string();
  return value.empty() ? fallback : value;
}

// The order is the order of preference, since the resolver takes the first usable file. Existence
// is not checked here. Equal paths are listed once: if both folders are the same, the last two
// entries repeat earlier ones and four paths remain of six.
std::vector<std::filesystem::path> deepSeekConfigCandidates(const std::filesystem::path& workDir,
                                                            const std::filesystem::path& exeDir) {
  std::vector<std::filesystem::path> raw = {
      workDir / "ai-server" / ".config", workDir / "ai-server" / "server" / ".config",
      workDir / "server" / ".config",    workDir / ".config",
      exeDir / "server" / ".config",     exeDir / ".config"};
  std::vector<std::filesystem::path> out;
  std::set<std::string> seen;
  for (const auto& p : raw) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec || abs.empty()) continue;
    // Normalizing works on the text of the path alone, so "a/../b" and "b" fall together, while
    // two links to the same folder remain separate entries.
    abs = abs.lexically_normal();
    if (seen.insert(abs.string()).second) out.push_back(abs);
  }
  return out;
}

// Returns the first deepseek entry with a usable key and throws if there is none, which the
// resolver takes as the signal to try the next file. The key itself is not written into the log
// lines here, only the base address and the model.
deepSeekConfig readDeepSeekConfigFile(const std::filesystem::path& path, const LogFunc& log) {
  const std::string text = readStoreFile(path);
  json doc;
  try {
    doc = jsonio::parseSorted(text);
  } catch (const std::exception& e) {
    log("parse config file " + path.string() + " failed: " + e.what());
    throw;
  }
  size_t total = 0;
  if (auto it = doc.find("translation_llm"); doc.is_object() && it != doc.end() && it->is_array()) {
    total = it->size();
    for (const json& entry : *it) {
      if (!entry.is_object()) continue;
      // The provider name is compared without regard to case or surrounding spaces, so " DeepSeek
      // " also matches.
      if (gostr::toLower(gostr::trimSpace(stringField(entry, "provider"))) != "deepseek") continue;
      const std::string key = gostr::trimSpace(stringField(entry, "api_key"));
      // A key containing three asterisks is a masked display form, such as "ab***yz", and could
      // not be used to sign in. The scan goes on, because a later entry may hold the full key.
      if (key.empty() || key.find("***") != std::string::npos) {
        log("skip masked/empty deepseek api_key in " + path.string());
        continue;
      }
      deepSeekConfig cfg;
      cfg.apiKey = key;
      std::string base = gostr::trimSpace(stringField(entry, "api_base"));
      // Base address and model are optional in an entry; only the key is required. Each falls back
      // to its default on its own.
      cfg.apiBase = trimRightSlashes(base.empty() ? std::string(kDeepSeekDefaultBase) : base);
      const std::string model = gostr::trimSpace(stringField(entry, "model_name"));
      cfg.model = model.empty() ? std::string(kDeepSeekDefaultModel) : model;
      log("found deepseek config in " + path.string() + ", apiBase=" + cfg.apiBase + ", model=" + cfg.model);
      return cfg;
    }
  }
  log("no deepseek provider entry in config file " + path.string() +
      " (total translation_llm entries: " + std::to_string(total) + ")");
  throw Error("no deepseek config");
}

// The two sources are not mixed. Address and model from the environment count only if the key is
// set there too; otherwise all three values come from one file or its defaults.
deepSeekConfig resolveDeepSeekConfig(const std::vector<std::filesystem::path>& candidates, const LogFunc& log) {
  const std::string envKey = envDefault("DEEPSEEK_API_KEY", "");
  if (!envKey.empty()) {
    deepSeekConfig cfg;
    cfg.apiKey = envKey;
    cfg.apiBase = envDefault("DEEPSEEK_API_BASE", kDeepSeekDefaultBase);
    cfg.model = envDefault("DEEPSEEK_MODEL_NAME", kDeepSeekDefaultModel);
    log("resolved DeepSeek config from env, apiBase=" + cfg.apiBase + ", model=" + cfg.model);
    return cfg;
  }
  for (const auto& path : candidates) {
    // A file that can't be used for whatever reason, such as bad JSON or no matching entry, is
    // logged and passed over, so one broken file doesn't hide a good one further down the list.
    try {
      deepSeekConfig cfg = readDeepSeekConfigFile(path, log);
      log("resolved DeepSeek config from file: " + path.string() + ", apiBase=" + cfg.apiBase + ", model=" + cfg.model);
      return cfg;
    } catch (const std::exception& e) {
      log("no deepseek config in file: " + path.string() + ", err=" + e.what());
    }
  }
  log("no DeepSeek API Key found in env or config files");
  throw Error(kDeepSeekKeyMissing);
}

// Models often wrap JSON in a code fence or in prose. After removing a fence, the text from the
// first "{" to the last "}" is taken, so 'Result: {"a":1} done' gives '{"a":1}'. The result is not
// checked for valid JSON; without such a pair of braces the remaining text is returned and the
// parser reports it.
std::string extractJSONObject(const std::string& input) {
  std::string text = gostr::trimSpace(input);
  if (text.rfind("```", 0) == 0) {
    // The longer markers come first: with the bare one in front, the word json would be left
    // standing at the start of the text.
    for (const char* fence : {"```json", "```JSON", "```"}) {
      if (text.rfind(fence, 0) == 0) text = text.substr(std::string(fence).size());
    }
    text = gostr::trimSpace(text);
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text = text.substr(0, text.size() - 3);
    text = gostr::trimSpace(text);
  }
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) return text;
  return text.substr(open, close - open + 1);
}

// Counts UTF-8 characters, so n = 2 turns 顾总好 into 顾总…, cutting after 6 of 9 bytes. The ellipsis
// comes on top of n, and text that fits is returned trimmed and without it.
std::string truncateText(const std::string& input, size_t n) {
  const std::string text = gostr::trimSpace(input);
  size_t count = 0;
  size_t i = 0;
  while (i < text.size() && count < n) {
    i += sequenceLength(static_cast<unsigned char>(text[i]));
    ++count;
  }
  // A sequence broken off at the end can push `i` past the size; the comparison covers this and
  // the whole text is returned.
  if (i >= text.size()) return text;
  return text.substr(0, i) + "…";
}

// Blank strings are skipped before the limit applies, so they don't use up one of the `count`
// places.
std::vector<std::string> trimStringSlice(const std::vector<std::string>& list, size_t count, size_t n) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (out.size() >= count) break;
    if (gostr::trimSpace(s).empty()) continue;
    out.push_back(truncateText(s, n));
  }
  return out;
}

// Sends one request without retries and returns the text of the first choice, which is never
// empty; every other outcome throws. The text may still be fenced or not JSON at all, and
// parseSpeakerRoleReply deals with that.
std::string callDeepSeekChat(const deepSeekConfig& config, const std::string& systemPrompt,
                             const std::string& userPrompt, const LogFunc& log, const HttpClient& client,
                             std::chrono::milliseconds timeout) {
  OJ body = OJ::object();
  body["model"] = config.model;
  body["messages"] =
      OJ::array({OJ{{"role", "system"}, {"content", systemPrompt}}, OJ{{"role", "user"}, {"content", userPrompt}}});
  body["temperature"] = 0.2;
  body["max_tokens"] = 8192;
  body["stream"] = false;

  // The address is trimmed again here because one taken from the environment may still end in a
  // slash.
  const std::string url = trimRightSlashes(config.apiBase) + "/chat/completions";
  log("calling DeepSeek API: " + url + ", model=" + config.model +
      ", userPrompt length=" + std::to_string(userPrompt.size()));
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + config.apiKey);
  req.body = jsonio::encode(body);
  req.timeout = timeout;

  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::to_string(ms.count()) + "ms";
  };
  HttpResponse resp;
  try {
    resp = client.send(std::move(req));
  } catch (const std::exception& e) {
    // The transport's message is masked before use, as it goes both to the log and into the error
    // the caller sees.
    const std::string why = redact(e.what(), config.apiKey);
    log("DeepSeek HTTP request failed after " + elapsed() + ": " + why);
    throw Error("DeepSeek 请求失败: " + why);
  }
  log("DeepSeek HTTP response status=" + std::to_string(resp.status) + ", elapsed=" + elapsed());
  std::string raw;
  try {
    char buf[16384];
    // The size is checked before each read, so the total can pass the limit by less than one
    // buffer. A reply that reaches it is cut off there and will normally fail as JSON below.
    while (raw.size() < kMaxReplyBytes) {
      const size_t n = resp.body.read(buf, sizeof buf);
      if (n == 0) break;
      raw.append(buf, n);
    }
  } catch (const std::exception& e) {
    // A broken read is not fatal by itself. What has arrived so far goes on to the status check
    // and the parser, so an HTTP error is still reported with its status.
    log("DeepSeek response body read failed: " + redact(e.what(), config.apiKey));
  }
  resp.body.close();
  const std::string shown = redact(raw, config.apiKey);
  log("DeepSeek response body: " + shown);
  // Checked before parsing, because an error reply may be a plain text or HTML page; the caller
  // then gets the status and a short extract instead of a JSON error.
  if (resp.status < 200 || resp.status > 299) {
    const std::string cut = truncateText(shown, kReplyLogChars);
    log("DeepSeek HTTP error " + std::to_string(resp.status) + ": " + cut);
    throw Error("DeepSeek HTTP " + std::to_string(resp.status) + ": " + cut);
  }
  log("DeepSeek response body: " + shown);
  json reply;
  try {
    reply = jsonio::parseSorted(raw);
  } catch (const std::exception& e) {
    log("DeepSeek response JSON parse failed: " + std::string(e.what()) +
        ", body=" + truncateText(shown, kParseLogChars));
    throw wrap("DeepSeek 响应解析失败", e);
  }
  if (!reply.is_object()) {
    log("DeepSeek response JSON parse failed: not an object, body=" + truncateText(shown, kParseLogChars));
    throw Error("DeepSeek 响应解析失败: reply is not a JSON object");
  }
  // A reply with a success status can still carry an error object. It is raised only if it has a
  // message; otherwise the choices are examined as usual.
  if (auto err = reply.find("error"); err != reply.end() && err->is_object()) {
    const std::string message = redact(stringField(*err, "message"), config.apiKey);
    if (!message.empty()) {
      log("DeepSeek API returned error: " + message);
      throw Error("DeepSeek 错误: " + message);
    }
  }
  size_t choices = 0;
  std::string content;
  std::string reasoning;
  if (auto it = reply.find("choices"); it != reply.end() && it->is_array()) {
    choices = it->size();
    if (!it->empty() && (*it)[0].is_object()) {
      const json& first = (*it)[0];
      if (auto m = first.find("message"); m != first.end() && m->is_object()) {
        content = gostr::trimSpace(stringField(*m, "content"));
        reasoning = gostr::trimSpace(stringField(*m, "reasoning_content"));
      }
    }
  }
  // Reasoning models can leave the content empty and put their answer in the reasoning text. The
  // JSON part is cut out of it; without braces the full reasoning text is returned and will fail
  // in the parser.
  if (content.empty() && !reasoning.empty()) {
    log("content empty, attempting extraction from reasoning_content (length=" + std::to_string(reasoning.size()) +
        ")");
    content = extractJSONObject(reasoning);
  }
  if (!content.empty()) {
    log("DeepSeek chat success, response content length=" + std::to_string(content.size()) + ", elapsed=" + elapsed());
    return content;
  }
  log("DeepSeek returned empty content, choices count=" + std::to_string(choices));
  throw Error("DeepSeek 未返回内容");
}

// Strict about the outer shape, lenient about single entries. Text that is not a JSON object, or a
// speakers value that is neither a list nor null, throws. A missing or null list gives an empty
// result, and an unusable entry is dropped without affecting the others.
std::vector<SpeakerRoleSuggestion> parseSpeakerRoleReply(const std::string& replyText, const LogFunc& log) {
  const std::string extracted = extractJSONObject(replyText);
  json doc;
  try {
    doc = jsonio::parseSorted(extracted);
    if (!doc.is_object()) throw Error("reply is not a JSON object");
    if (auto it = doc.find("speakers"); it != doc.end() && !it->is_null() && !it->is_array()) {
      throw Error("speakers is not a list");
    }
  } catch (const std::exception& e) {
    log("DeepSeek response JSON parse failed: " + std::string(e.what()) +
        ", extracted=" + truncateText(extracted, kParseLogChars));
    throw wrap("DeepSeek 返回内容解析失败", e);
  }
  std::vector<SpeakerRoleSuggestion> out;
  const json speakers = doc.value("speakers", json::array());
  log("parsed " + std::to_string(speakers.is_array() ? speakers.size() : 0) + " speaker suggestions from DeepSeek");
  if (!speakers.is_array()) return out;
  for (const json& entry : speakers) {
    if (!entry.is_object()) continue;
    const std::string id = gostr::trimSpace(stringField(entry, "speaker_id"));
    std::string name = gostr::trimSpace(stringField(entry, "suggested_name"));
    // Accepts "name" when the key asked for in the prompt is missing or blank.
    if (name.empty()) name = gostr::trimSpace(stringField(entry, "name"));
    if (id.empty() || name.empty()) {
      // The values are logged as JSON strings, so an empty id shows up as a pair of quotes and any
      // control characters are escaped.
      log("skipping speaker with empty id or name: speakerID=" + jsonio::encode(json(id)) +
          ", name=" + jsonio::encode(json(name)));
      continue;
    }
    SpeakerRoleSuggestion s;
    s.speakerId = id;
    s.name = name;
    s.role = gostr::trimSpace(stringField(entry, "role"));
    // Confidence is forced into the range 0 to 1, so 1.4 becomes 1 and -0.2 becomes 0. NaN is
    // replaced first, because clamp would pass it through. A value given as text is ignored and
    // leaves the field's default.
    if (auto c = entry.find("confidence"); c != entry.end() && c->is_number()) {
      double v = c->get<double>();
      if (std::isnan(v)) v = 0;
      s.confidence = std::clamp(v, 0.0, 1.0);
    }
    if (auto ev = entry.find("evidence"); ev != entry.end() && ev->is_array()) {
      std::vector<std::string> texts;
      for (const json& t : *ev) {
        if (t.is_string()) texts.push_back(t.get<std::string>());
      }
      // Keeps at most three non-blank quotes of up to 80 characters each; entries that are not
      // strings were dropped before.
      s.evidence = trimStringSlice(texts, 3, 80);
    }
    s.reason = truncateText(stringField(entry, "reason"), 120);
    out.push_back(std::move(s));
  }
  return out;
}

SpeakerRoleAnalyzer::SpeakerRoleAnalyzer(ProjectManager* store, LogFunc fileLog,
                                         std::vector<std::filesystem::path> candidates)
    : store_(store), fileLog_(std::move(fileLog)), candidates_(std::move(candidates)) {}

// Adds the common prefix and drops the message if no log function was given, so the other methods
// can log without checking.
void SpeakerRoleAnalyzer::log(const std::string& message) const {
  if (fileLog_) fileLog_("[SpeakerAI] " + message);
}

// Local conditions are checked before the network is used: store, project, subtitles, settings,
// then usable dialogue. Each catch only logs and rethrows the same exception, so the caller
// receives the original message and type.
std::vector<SpeakerRoleSuggestion> SpeakerRoleAnalyzer::AnalyzeSpeakerRolesWithDeepSeek(const std::string& projectId) {
  // Wraps the member function for the free functions above. It holds a pointer to this object and
  // is used only during this call.
  const LogFunc logFn = [this](const std::string& m) { log(m); };
  log("AnalyzeSpeakerRolesWithDeepSeek start, projectID=" + projectId);
  if (!store_) throw Error("project store not available");
  Project project;
  try {
    project = store_->GetProject(projectId);
  } catch (const std::exception& e) {
    log(std::string("GetProject failed: ") + e.what());
    throw;
  }
  if (project.subtitles.empty()) {
    log("project has no subtitles, cannot analyze");
    throw Error("项目还没有字幕，无法分析说话人");
  }
  deepSeekConfig config;
  try {
    config = resolveDeepSeekConfig(candidates_, logFn);
  } catch (const std::exception& e) {
    log(std::string("resolveDeepSeekConfig failed: ") + e.what());
    throw;
  }
  log("DeepSeek config resolved: model=" + config.model + ", apiBase=" + config.apiBase);

  const std::vector<SubtitleItem> items(project.subtitles.begin(), project.subtitles.end());
  const speakerAnalysisPayload payload = buildSpeakerAnalysisPayload(items);
  // A project can have subtitles and still yield nothing here, for instance if no line has a
  // speaker id. The request is then not sent at all.
  if (payload.dialogue.empty()) {
    log("no dialogue entries built from " + std::to_string(items.size()) + " subtitles");
    throw Error("未找到可分析的说话人文本");
  }
  log("built speaker analysis payload: " + std::to_string(payload.dialogue.size()) + " dialogue entries, " +
      std::to_string(payload.speakers.size()) + " speakers");
  const std::string encoded = jsonio::encode(toJson(payload));
  const std::string userPrompt =
      "请分析以下完整对话记录和说话人统计，推断每个说话人的角色身份，并返回 JSON：\n" + encoded;
  log("calling DeepSeek chat API, payload size=" + std::to_string(encoded.size()) + " bytes，content:\n" + encoded);

  std::string reply;
  try {
    reply = callDeepSeekChat(config, speakerRoleSystemPrompt(), userPrompt, logFn, HttpClient(), timeout);
  } catch (const std::exception& e) {
    log(std::string("DeepSeek chat API call failed: ") + e.what());
    throw;
  }
  log("DeepSeek chat API response received, content length=" + std::to_string(reply.size()));
  // The reply is model text that could repeat parts of a request, so the key is masked in it
  // before the extract is logged.
  log("DeepSeek raw response (truncated): " + truncateText(redact(reply, config.apiKey), kReplyLogChars));

  std::vector<SpeakerRoleSuggestion> suggestions = parseSpeakerRoleReply(reply, logFn);
  // An empty list means the reply was readable but held no entry with both an id and a name. It is
  // turned into an error, so the caller doesn't mistake it for a finished analysis.
  if (suggestions.empty()) {
    log("no valid speaker suggestions after filtering");
    throw Error("DeepSeek 未返回有效的说话人建议");
  }
  log("AnalyzeSpeakerRolesWithDeepSeek success, " + std::to_string(suggestions.size()) + " suggestions returned");
  return suggestions;
}

}  // namespace tarvio
