// Catalogue and configuration queries of the local AI client. Nothing here is cached: every
// query goes to the server, so a restarted or reconfigured server is seen at once.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/ai_service_json.h"
#include "ai/local_ai_internal.h"
#include "ai/local_ai_service.h"
#include "config/engine_table.h"
#include "config/language_names.h"
#include "config/shared_values.h"
#include "platform/url.h"
#include "util/go_strings.h"

namespace tarvio {

using json = nlohmann::json;
using OJ = nlohmann::ordered_json;
using namespace localai;

namespace {

// Drops the query so that log entries name the bare endpoint. Without a '?', find gives npos and
// substr returns the whole text.
std::string pathOnly(const std::string& pathAndQuery) { return pathAndQuery.substr(0, pathAndQuery.find('?')); }

// Reads what arrived; a failure part-way keeps the bytes read so far.
std::string readWhatArrives(BodyReader& body) {
  std::string out;
  char buf[16384];
  try {
    for (;;) {
      size_t n = body.read(buf, sizeof buf);
      // A read of zero bytes marks the end of the body.
      if (n == 0) break;
      out.append(buf, n);
    }
  } catch (const std::exception&) {
  }
  // Reached after a normal end and after a failed read alike, so the body is closed either way.
  // The caller is not told that the text may be cut short; it sees the status and whatever text
  // there is.
  body.close();
  return out;
}

std::string httpError(int status, const std::string& body) { return "HTTP " + std::to_string(status) + ": " + body; }

// Flattens the per-engine code lists of the built-in capability table into one list. A code shared
// by several engines appears once, at the position where it was first met.
std::vector<Language> languageFallback() {
  std::vector<Language> out;
  std::set<std::string> seen;
  for (const auto& [engine, codes] : cloneLanguageCapabilities().models) {
    for (const auto& code : codes) {
      if (!seen.insert(code).second) continue;
      const auto* entry = findLanguageName(code);
      // A code that has no entry in the name table is shown as itself, so the name is filled in
      // either case.
      out.push_back(Language{code, entry ? entry->zh : code});
    }
  }
  return out;
}

// Reads the same five keys that toJson(const ProviderInfo&) writes; renaming one means changing
// both.
ProviderInfo decodeProvider(const json& j) {
  const char* r = "ProviderInfo";
  aijson::requireObject(j, r);
  ProviderInfo p;
  aijson::readString(j, r, "id", p.ID);
  aijson::readString(j, r, "name_zh", p.NameZh);
  aijson::readString(j, r, "name_en", p.NameEn);
  aijson::readString(j, r, "description_zh", p.DescriptionZh);
  aijson::readString(j, r, "description_en", p.DescriptionEn);
  return p;
}

// Null data counts as an empty list, while data of another non-array type is reported as a type
// error. With asrIDs set, each ID is turned into its canonical "asr" engine code, so callers do
// not see the server's own spelling.
std::vector<ProviderInfo> decodeProviders(const json& data, bool asrIDs) {
  std::vector<ProviderInfo> out;
  if (data.is_null()) return out;
  if (!data.is_array()) aijson::typeError("reply", "data", "[]ProviderInfo");
  for (const auto& e : data) {
    ProviderInfo p = decodeProvider(e);
    if (asrIDs) p.ID = CanonicalEngineCode(p.ID, "asr");
    out.push_back(std::move(p));
  }
  return out;
}

// Code points of a text; each invalid byte counts as one.
std::vector<std::string> codePoints(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. For 0xE4, c >> 5 is 7 and c >> 4 is 14, hence 3 bytes; a
    // stray continuation byte such as 0x80 matches no pattern and counts as 1.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which also keeps the check
    // below from indexing past the end.
    if (i + n > s.size()) n = 1;
    for (size_t k = 1; k < n; ++k) {
      // Following bytes must have the form 10xxxxxx. If one does not, only the lead byte is
      // consumed here and the next round looks at the following byte afresh.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Recognises the two shapes maskProviderKey produces: "****", or "***" plus four code points,
// which makes seven. "***efgh" passes, "***efg" does not. The shape alone does not prove that a
// value is a mask, so restoreMaskedKeys also compares it with the stored keys.
bool looksMasked(const std::string& value) {
  if (value == "****") return true;
  return value.rfind("***", 0) == 0 && codePoints(value).size() == 7;
}

// Scheme, host and port of a provider address, so that two spellings of one server compare equal;
// empty for none (the provider's default). A text that is no address stands for itself.
std::string providerOrigin(const json* value) {
  if (!value || value->is_null()) return "";
  // The leading "?" keeps a value that is no address apart from real origins, which start with a
  // scheme. Two such values are equal only if their texts are.
  if (!value->is_string()) return "?" + value->dump();
  const std::string text = gostr::trimSpace(value->get<std::string>());
  if (text.empty()) return "";
  const auto u = parseURL(text);
  if (!u) return "?" + text;
  std::string host = u->host, port;
  // A bracketed IPv6 host contains colons of its own, so the port is looked for only behind the
  // closing bracket. The port has to be copied out before the host is cut, because both come from
  // the same string.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    if (close != std::string::npos) host.resize(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // Fills in the default port, so that an https address without a port equals the same one with
  // 443 written out. Other schemes keep an empty port.
  if (port.empty()) port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  // Host names are compared without regard to case, and path and query are left out: moving to
  // another path on the same host and port is not a change of server.
  return u->scheme + "://" + gostr::toLower(host) + ":" + port;
}

}  // namespace

// ---- records ----

OJ toJson(const SupportedLanguageCapabilities& v) {
  // Empty lists are written as null here, not as []. The ordered JSON type keeps the members in
  // the order they are assigned.
  OJ j = OJ::object();
  j["languages"] = v.Languages.empty() ? OJ() : toJson(v.Languages);
  if (v.Models.empty()) {
    j["models"] = nullptr;
  } else {
    OJ models = OJ::array();
    for (const auto& m : v.Models) {
      // A braced list of pairs that each start with a string becomes a JSON object, so every model
      // is an object with "model" and "languages".
      models.push_back(OJ{{"model", m.Model}, {"languages", m.Languages.empty() ? OJ() : toJson(m.Languages)}});
    }
    j["models"] = std::move(models);
  }
  j["available"] = v.Available.empty() ? OJ() : OJ(v.Available);
  return j;
}

OJ toJson(const ProviderInfo& v) {
  OJ j = OJ{{"id", v.ID}, {"name_zh", v.NameZh}, {"name_en", v.NameEn}};
  // The descriptions are left out when empty, whereas id and both names are written even if they
  // are empty.
  if (!v.DescriptionZh.empty()) j["description_zh"] = v.DescriptionZh;
  if (!v.DescriptionEn.empty()) j["description_en"] = v.DescriptionEn;
  return j;
}

OJ toJson(const std::vector<ProviderInfo>& v) {
  // Starting from array() makes an empty list come out as []; a default-constructed value would be
  // null.
  OJ out = OJ::array();
  for (const auto& p : v) out.push_back(toJson(p));
  return out;
}

OJ toJson(const AIServiceConfigGetBody& v) {
  OJ sr = OJ::array(), tl = OJ::array(), vc = OJ::array();
  for (const auto& e : v.SpeakerRecognition) sr.push_back(toJson(e));
  for (const auto& e : v.TranslationLLM) tl.push_back(toJson(e));
  for (const auto& e : v.VoiceClone) vc.push_back(toJson(e));
  return OJ{{"speaker_recognition", std::move(sr)}, {"translation_llm", std::move(tl)}, {"voice_clone", std::move(vc)}};
}

// No configuration becomes JSON null, which differs from a configuration whose three lists are
// empty.
OJ toJson(const std::optional<AIServiceConfigGetBody>& v) { return v ? toJson(*v) : OJ(); }

OJ toJson(const ValidateConfigResponse& v) { return OJ{{"valid", v.Valid}, {"message", v.Message}}; }

OJ toJson(const ToneCategory& v) {
  OJ voices = OJ::array();
  for (const auto& t : v.Voices) {
    OJ j = OJ::object();
    // Only the id is optional in the output; name and path are written even when empty.
    if (!t.ID.empty()) j["id"] = t.ID;
    j["name"] = t.Name;
    j["path"] = t.Path;
    voices.push_back(std::move(j));
  }
  return OJ{{"category", v.Category}, {"voices", std::move(voices)}};
}

OJ toJson(const std::vector<ToneCategory>& v) {
  OJ out = OJ::array();
  for (const auto& c : v) out.push_back(toJson(c));
  return out;
}

// Fills the three lists one after another. A key for which aijson::field finds nothing leaves its
// list as it was; one that is found replaces the old content. An exception part-way leaves out
// partly filled, so pass an object that can be thrown away, as getAIServiceConfigBody does.
void fromJson(const OJ& j, AIServiceConfigGetBody& out) {
  const char* r = "AIServiceConfigGetBody";
  aijson::requireObject(j, r);
  auto list = [&](const char* key, auto& target) {
    auto v = aijson::field(j, key);
    if (!v) return;
    if (!v->is_array()) aijson::typeError(r, key, "array");
    target.clear();
    for (const auto& e : *v) {
      // The record type comes from the list being filled, and it selects the matching fromJson
      // overload. decay_t is needed because decltype(target) is a reference, which has no
      // value_type.
      typename std::decay_t<decltype(target)>::value_type entry;
      fromJson(e, entry);
      target.push_back(std::move(entry));
    }
  };
  list("speaker_recognition", out.SpeakerRecognition);
  list("translation_llm", out.TranslationLLM);
  list("voice_clone", out.VoiceClone);
}

// Keeps the last four code points: "abcdefgh" becomes "***efgh". Keys of up to four become "****",
// since showing four would reveal them whole, and an empty key stays empty so that "no key"
// remains visible. looksMasked and restoreMaskedKeys depend on this exact format; change them
// together.
std::string maskProviderKey(const std::string& key) {
  if (key.empty()) return "";
  auto cps = codePoints(key);
  if (cps.size() <= 4) return "****";
  std::string out = "***";
  // Counting in code points rather than bytes keeps a multi-byte character at the cut from being
  // split.
  for (size_t i = cps.size() - 4; i < cps.size(); ++i) out += cps[i];
  return out;
}

std::optional<AIServiceConfigGetBody> MaskProviderConfigForUI(const std::optional<AIServiceConfigGetBody>& body) {
  if (!body) return std::nullopt;
  // Masking is done on a copy, so the caller's configuration keeps its real keys and can still be
  // used for requests.
  AIServiceConfigGetBody out = *body;
  for (auto& e : out.SpeakerRecognition) {
    e.APIKey = maskProviderKey(e.APIKey);
    e.AccessKey = maskProviderKey(e.AccessKey);
    e.SecretKey = maskProviderKey(e.SecretKey);
  }
  for (auto& e : out.TranslationLLM) e.APIKey = maskProviderKey(e.APIKey);
  for (auto& e : out.VoiceClone) e.APIKey = maskProviderKey(e.APIKey);
  return out;
}

// Judges only whether enough fields are filled in; it asks no server and does not test the key.
// Provider names are compared trimmed and in lower case, and an unknown provider is never ready.
bool TranslationConfigReady(const std::string& provider, const std::string& id, const std::string& appID,
                            const std::string& endpointID, const std::string& apiKey, const std::string& apiBase,
                            const std::string& modelName) {
  const std::string p = gostr::toLower(gostr::trimSpace(provider));
  if (p.empty() || gostr::trimSpace(apiKey).empty()) return false;
  auto filled = [](const std::string& s) { return !gostr::trimSpace(s).empty(); };
  // Any one of the four is enough, matching SetAIServiceConfig, which uses the id, app id or
  // endpoint id as model name when no model name is given.
  if (p == "volcano" || p == "doubao") return filled(id) || filled(endpointID) || filled(appID) || filled(modelName);
  // Both fields are required: a key and a model name with a blank address give false.
  if (p == "tencent") return filled(apiBase) && filled(modelName);
  // The remaining known providers need nothing beyond the key, which was checked above.
  return p == "deepseek" || p == "aliyun" || p == "qwen" || p == "kimi" || p == "moonshot";
}

// ---- readers ----

HttpTextResponse LocalAIService::getText(const HttpClient& client, const std::string& pathAndQuery, const char* level) {
  const std::string url = BaseURL() + pathAndQuery;
  // A null level leaves out the URL line; the progress and readiness polls use this to keep
  // frequent calls out of the log.
  if (level) log(level, "URL: " + url + " (GET)", nullptr);
  HttpRequest req;
  req.url = url;
  // Failures to send leave as exceptions, but an HTTP error status does not: each caller decides
  // what to make of out.status. The client is a parameter so that polls can pass one with a
  // shorter timeout than client_.
  HttpResponse resp = client.send(std::move(req));
  HttpTextResponse out;
  out.status = resp.status;
  out.headers = std::move(resp.headers);
  out.body = readWhatArrives(resp.body);
  return out;
}

// Logs the reply body after passing it through rawForLog. Replies that carry provider keys do not
// go through here; getAIServiceConfigBody writes its own entry.
void LocalAIService::logResponse(const std::string& endpoint, int status, const std::string& body, const json& extra) {
  json data = {{"endpoint", endpoint}, {"status", status}, {"body", rawForLog(body)}};
  if (extra.is_object()) {
    // An extra field with the name of a standard one replaces it. Callers with nothing to add pass
    // null, which is not an object and is skipped.
    for (const auto& [k, v] : extra.items()) data[k] = v;
  }
  log("RESPONSE", "Status: " + std::to_string(status), data);
}

std::vector<json> LocalAIService::getMetaList(const std::string& pathAndQuery) {
  auto resp = getText(client_, pathAndQuery, "REQUEST");
  // Logged before the status is tested, so that refused requests leave their reply in the log as
  // well.
  logResponse(pathOnly(pathAndQuery), resp.status, resp.body, nullptr);
  if (resp.status != 200) throw Error(httpError(resp.status, resp.body));
  Envelope env = decodeEnvelope(parseBody(resp.body));
  std::vector<json> out;
  if (env.data.is_null()) return out;
  if (!env.data.is_array()) aijson::typeError("reply", "data", "[]map[string]interface {}");
  for (const auto& e : env.data) {
    // Null elements are let through and kept, so a caller may meet null among the objects.
    if (!e.is_object() && !e.is_null()) aijson::typeError("reply", "data", "map[string]interface {}");
    out.push_back(e);
  }
  return out;
}

// Fetches like getMetaList but expects a single object. If the server sends null data, the result
// is JSON null and not an empty object, so check before looking up members.
json LocalAIService::getMetaMap(const std::string& pathAndQuery) {
  auto resp = getText(client_, pathAndQuery, "REQUEST");
  logResponse(pathOnly(pathAndQuery), resp.status, resp.body, nullptr);
  if (resp.status != 200) throw Error(httpError(resp.status, resp.body));
  Envelope env = decodeEnvelope(parseBody(resp.body));
  if (!env.data.is_object() && !env.data.is_null()) aijson::typeError("reply", "data", "map[string]interface {}");
  return env.data;
}

// ---- languages and models ----

std::vector<Language> LocalAIService::GetLanguages() { return languageFallback(); }

// Any standard exception, from a failed connection to a malformed reply, leads to the built-in
// list. A valid reply that names no languages is no failure: the result is then empty.
std::vector<Language> LocalAIService::GetSupportedLanguages(const std::string& modelType) {
  try {
    return GetSupportedLanguageCapabilities(modelType).Languages;
  } catch (const std::exception& e) {
    log("DEBUG", "GetSupportedLanguages falls back to the built-in languages", {{"error", e.what()}});
    return languageFallback();
  }
}

// The reply's data is an object in which "available" is a reserved member and every other member
// is an engine name with its list of languages. The result holds the available engines, the
// languages of each engine, and the union of those languages. Errors are thrown to the caller;
// GetSupportedLanguages is the variant that falls back.
SupportedLanguageCapabilities LocalAIService::GetSupportedLanguageCapabilities(const std::string& modelType) {
  const std::string path = "/api/meta/supported-languages";
  log("INFO", "[Models] request endpoint=" + path + " modelType=" + modelType, nullptr);
  HttpTextResponse resp;
  try {
    resp = getText(client_, path + "?model_type=" + queryEscape(modelType), nullptr);
  } catch (const std::exception& e) {
    log("ERROR", "GetSupportedLanguages request failed", {{"error", e.what()}});
    throw;
  }
  logResponse(path, resp.status, resp.body, nullptr);
  if (resp.status != 200) throw Error(httpError(resp.status, resp.body));
  Envelope env = decodeEnvelope(parseBody(resp.body));
  if (!env.data.is_null() && !env.data.is_object()) aijson::typeError("reply", "data", "map[string]json.RawMessage");
  // Both 0 and 200 count as success for this endpoint, unlike GetModels and the configuration
  // query, which insist on 200.
  if (env.code != 0 && env.code != 200) throw Error("API Error: " + env.message);

  // Selects the naming scheme for the engine codes below; every model type other than
  // "recognition" is treated as cloning.
  const std::string kind = modelType == "recognition" ? "asr" : "clone";
  SupportedLanguageCapabilities out;
  if (env.data.is_null()) return out;
  if (auto it = env.data.find("available"); it != env.data.end()) {
    if (!it->is_null()) {
      if (!it->is_array()) throw Error("parse supported language availability: json: cannot decode into []string");
      for (const auto& e : *it) {
        if (!e.is_string()) throw Error("parse supported language availability: json: cannot decode into []string");
        std::string code = CanonicalEngineCode(e.get<std::string>(), kind);
        // Names that have no canonical code are dropped from the availability list.
        if (!code.empty()) out.Available.push_back(std::move(code));
      }
    }
  }
  std::set<std::string> seen;
  // nlohmann::json keeps object members in ascending byte order: the engines come sorted.
  for (const auto& [name, value] : env.data.items()) {
    // Already handled above; without this test it would be listed as an engine called "available".
    if (name == "available") continue;
    SupportedModelLanguages model;
    model.Model = CanonicalEngineCode(name, kind);
    // A named copy: clang before 16 cannot capture a structured binding.
    const std::string& engine = name;
    auto fail = [&](const std::string& why) { throw Error("parse languages for model " + engine + ": " + why); };
    // Null is accepted and means no languages: the engine is still added to Models, with an empty
    // list.
    if (!value.is_null() && !value.is_array()) fail("json: cannot decode into []languageItem");
    if (value.is_array()) {
      for (const auto& item : value) {
        std::string code, zh, en;
        // Decoding errors are rethrown through fail so that the message names the engine whose
        // list is malformed.
        try {
          if (!item.is_null()) {
            aijson::requireObject(item, "languageItem");
            aijson::readString(item, "languageItem", "code", code);
            aijson::readString(item, "languageItem", "zh_name", zh);
            aijson::readString(item, "languageItem", "en_name", en);
          }
        } catch (const std::exception& e) {
          fail(e.what());
        }
        // Covers null items too, for which nothing was read and code is still empty.
        if (code.empty()) continue;
        Language lang{code, zh.empty() ? code : zh};
        model.Languages.push_back(lang);
        // Each engine keeps its full list while the union takes a code only once. If one engine
        // lists zh and en and the next en and ja, the union is zh, en, ja, and en keeps the name
        // given by the first engine.
        if (seen.insert(code).second) out.Languages.push_back(lang);
      }
    }
    out.Models.push_back(std::move(model));
  }
  return out;
}

// Sends the request itself instead of using getText, because a transfer that breaks off must be an
// error here and not a shortened text. Each stage (sending, reading, status, format, code) has its
// own message, so the user can tell them apart.
std::vector<Model> LocalAIService::GetModels(const std::string& targetLang) {
  const std::string path = "/api/meta/clone-models";
  log("INFO", "[Models] request endpoint=" + path + " lang=" + targetLang, nullptr);
  const std::string url = BaseURL() + path + "?tgt_lang=" + queryEscape(targetLang);
  HttpResponse resp;
  try {
    HttpRequest req;
    req.url = url;
    resp = client_.send(std::move(req));
  } catch (const std::exception& e) {
    log("ERROR", "GetModels API request failed", {{"error", e.what()}});
    throw wrap("获取配音模型失败", e);
  }
  std::string text;
  try {
    text = resp.body.readAll();
  } catch (const std::exception& e) {
    // Closed here as well, since the throw below skips the close on the normal path.
    resp.body.close();
    throw wrapText(std::string("读取配音模型列表失败: ") + e.what(), e);
  }
  resp.body.close();
  log("INFO",
      "[Models] response endpoint=" + path + " status=" + std::to_string(resp.status) +
          " bytes=" + std::to_string(text.size()),
      nullptr);
  if (resp.status != 200) throw Error("获取配音模型失败: HTTP " + std::to_string(resp.status));
  Envelope env;
  // The array test is inside the block so that wrong data gets the same format message as
  // unparsable text.
  try {
    env = decodeEnvelope(parseBody(text));
    if (!env.data.is_null() && !env.data.is_array()) aijson::typeError("reply", "data", "[]json.RawMessage");
  } catch (const std::exception& e) {
    throw wrapText(std::string("配音模型列表格式错误: ") + e.what(), e);
  }
  if (env.code != 200) throw Error("获取配音模型失败: code=" + std::to_string(env.code));

  std::vector<Model> out;
  if (env.data.is_null()) return out;
  for (const auto& e : env.data) {
    std::string id, name;
    // An entry may be a bare engine name or an object with id and name. A bare name leaves name
    // empty, so the display name is then chosen locally.
    if (e.is_string()) {
      id = e.get<std::string>();
    } else {
      try {
        aijson::requireObject(e, "Model");
        aijson::readString(e, "Model", "id", id);
        aijson::readString(e, "Model", "name", name);
      } catch (const std::exception& err) {
        throw wrapText(std::string("配音模型列表格式错误: ") + err.what(), err);
      }
    }
    Model m;
    m.ID = CanonicalEngineCode(id, "clone");
    const auto& branded = cloneEngineDisplayNames();
    // The local display name comes first, then the server's name, then one derived from the code.
    // The lookup uses the canonical ID, so m.ID must be set before it.
    if (auto it = branded.find(m.ID); it != branded.end()) {
      m.Name = it->second;
    } else if (!name.empty()) {
      m.Name = name;
    } else {
      m.Name = EngineDisplayName(m.ID);
    }
    m.Type = "vc";
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Speaker> LocalAIService::GetSpeakers(const std::string&) { return {}; }

// ---- progress and readiness ----

ProgressResponse LocalAIService::GetProgress(const std::string& stepType) {
  // Identifies this poll to pollFailures_ and is not used as a URL, hence the unescaped step type.
  // Each step type has its own key, so failures of one are not mixed with those of another.
  const std::string pollKey = "/api/progress?step_type=" + stepType;
  // Errors are held here instead of leaving at once, because Observe has to see every outcome,
  // successes included.
  std::optional<std::string> failure;
  ProgressResponse out;
  try {
    auto resp = getText(client_.withTimeout(std::chrono::seconds(5)),
                        "/api/progress?step_type=" + queryEscape(stepType), nullptr);
    if (resp.status != 200) throw Error(httpError(resp.status, resp.body));
    json body = parseBody(resp.body);
    const char* r = "progressReply";
    aijson::requireObject(body, r);
    int code = 0;
    aijson::readInt(body, r, "code", code);
    aijson::readDouble(body, r, "progress", out.Progress);
    aijson::readString(body, r, "status", out.Status);
    aijson::readString(body, r, "message", out.Message);
    // A nested data object replaces the top-level values as a whole; the two are not merged. With
    // progress 10 at the top and 40 in data, the result is 40.
    if (auto data = aijson::field(body, "data")) {
      aijson::requireObject(*data, "progressData");
      ProgressResponse inner;
      aijson::readDouble(*data, "progressData", "progress", inner.Progress);
      aijson::readString(*data, "progressData", "status", inner.Status);
      aijson::readString(*data, "progressData", "message", inner.Message);
      out = inner;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Observe decides whether this outcome deserves a log line; an empty text means nothing is
  // written. The failure itself still reaches the caller below, whether it was logged or not.
  std::string line = pollFailures_.Observe(pollKey, failure, std::chrono::system_clock::now());
  if (!line.empty()) log(failure ? "ERROR" : "INFO", line, nullptr);
  if (failure) throw Error(*failure);
  return out;
}

// Tells two cases apart: false means the server answered without reporting itself ready, while an
// unreachable server or an HTTP error throws. The 5 second limit keeps a hanging server from
// blocking the check for long.
bool LocalAIService::CheckReady() {
  auto resp = getText(client_.withTimeout(std::chrono::seconds(5)), "/api/ready", nullptr);
  if (resp.status != 200) throw Error("HTTP " + std::to_string(resp.status));
  json body = parseBody(resp.body);
  aijson::requireObject(body, "readyReply");
  int code = 0;
  bool ready = false;
  aijson::readInt(body, "readyReply", "code", code);
  aijson::readBool(body, "readyReply", "ready", ready);
  return ready;
}

// ---- pass-through catalogues ----

std::vector<json> LocalAIService::GetTranslationModels(const std::string& srcLang, const std::string& tgtLang) {
  // Each value is escaped on its own, so that a '&' or '=' inside one cannot be taken for a
  // separator.
  return getMetaList("/api/meta/translation-models?src_lang=" + queryEscape(srcLang) +
                     "&tgt_lang=" + queryEscape(tgtLang));
}

std::vector<json> LocalAIService::GetCloneLanguages() { return getMetaList("/api/meta/clone-languages"); }

json LocalAIService::GetCloneModelsByLang() { return getMetaMap("/api/meta/clone-models-by-lang"); }

std::vector<json> LocalAIService::GetASRModels() { return getMetaList("/api/meta/asr-models"); }

json LocalAIService::GetCloneModelStatus(const std::string& modelName, const std::string& tgtLang) {
  // The caller may use any known spelling of the engine; the server is asked with the canonical
  // one.
  std::string q = "/api/meta/clone-model-status?model_name=" + queryEscape(CanonicalEngineCode(modelName, "clone"));
  // Without a target language the parameter is left out rather than sent empty.
  if (!tgtLang.empty()) q += "&tgt_lang=" + queryEscape(tgtLang);
  return getMetaMap(q);
}

// Elements are passed on whatever their JSON type. getMetaList would not do here, because it
// rejects plain strings and other values that are not objects or null.
std::vector<json> LocalAIService::GetDiarizationLangs(const std::string& srcLang) {
  auto resp = getText(client_, "/api/meta/diarization-langs?src_lang=" + queryEscape(srcLang), "REQUEST");
  Envelope env = decodeEnvelope(parseBody(resp.body));
  std::vector<json> out;
  if (env.data.is_null()) return out;
  if (!env.data.is_array()) aijson::typeError("reply", "data", "[]interface {}");
  for (const auto& e : env.data) out.push_back(e);
  return out;
}

json LocalAIService::GetLanguageDesc(const std::string& code) {
  return getMetaMap("/api/meta/language-desc?code=" + queryEscape(code));
}

json LocalAIService::GetConfigDemo() { return getMetaMap("/api/config/demo"); }

// Writes each stage to fileLog in addition to the normal log: request, transport error or status
// with length, then parse error or number of categories. Exceptions are noted there and rethrown
// unchanged.
std::vector<ToneCategory> LocalAIService::GetToneList() {
  const std::string path = "/api/meta/tone-list";
  fileLog(">>> REQUEST GET " + BaseURL() + path);
  HttpTextResponse resp;
  try {
    resp = getText(client_, path, "REQUEST");
  } catch (const std::exception& e) {
    fileLog("<<< RESPONSE " + path + " ERROR: " + e.what());
    throw;
  }
  fileLog("<<< RESPONSE " + path + " Status: " + std::to_string(resp.status) +
          " BodyLen: " + std::to_string(resp.body.size()));
  logResponse(path, resp.status, resp.body, nullptr);
  if (resp.status != 200) throw Error(httpError(resp.status, resp.body));
  std::vector<ToneCategory> out;
  try {
    Envelope env = decodeEnvelope(parseBody(resp.body));
    if (!env.data.is_null()) {
      if (!env.data.is_array()) aijson::typeError("reply", "data", "[]ToneCategory");
      for (const auto& c : env.data) {
        aijson::requireObject(c, "ToneCategory");
        ToneCategory cat;
        aijson::readString(c, "ToneCategory", "category", cat.Category);
        // A category without voices is kept, with an empty list.
        if (auto voices = aijson::field(c, "voices")) {
          if (!voices->is_array()) aijson::typeError("ToneCategory", "voices", "[]ToneVoice");
          for (const auto& v : *voices) {
            aijson::requireObject(v, "ToneVoice");
            ToneVoice tv;
            aijson::readString(v, "ToneVoice", "id", tv.ID);
            aijson::readString(v, "ToneVoice", "name", tv.Name);
            aijson::readString(v, "ToneVoice", "path", tv.Path);
            cat.Voices.push_back(std::move(tv));
          }
        }
        out.push_back(std::move(cat));
      }
    }
  } catch (const std::exception& e) {
    fileLog("<<< RESPONSE " + path + " parse error: " + e.what());
    throw;
  }
  fileLog("<<< RESPONSE " + path + " categories: " + std::to_string(out.size()));
  return out;
}

// ---- providers and settings ----

std::vector<ProviderInfo> LocalAIService::GetProviders(const std::string& kind) {
  const std::string path = "/api/config/providers/" + kind;
  auto resp = getText(client_, path, "REQUEST");
  logResponse(path, resp.status, resp.body, nullptr);
  if (resp.status != 200) throw Error(httpError(resp.status, resp.body));
  Envelope env = decodeEnvelope(parseBody(resp.body));
  // Only the speaker recognition list has its IDs made canonical; the other kinds keep the
  // server's IDs.
  return decodeProviders(env.data, kind == "speaker-recognition");
}

std::vector<ProviderInfo> LocalAIService::GetSpeakerRecognitionProvidersByLanguage(const std::string& language) {
  const std::string path = "/api/config/providers/speaker-recognition/by-language";
  auto resp = getText(client_, path + "?lang=" + queryEscape(language), "REQUEST");
  // The language is logged as an extra field because the endpoint is logged without its query.
  logResponse(path, resp.status, resp.body, json{{"lang", language}});
  Envelope env = decodeEnvelope(parseBody(resp.body));
  // Here the code inside the reply decides, not the HTTP status: 404 gives an empty list, and any
  // other code except 200 is an error with the server's message.
  if (env.code == 404) return {};
  if (env.code != 200) throw Error("查询失败 (code=" + std::to_string(env.code) + "): " + env.message);
  return decodeProviders(env.data, true);
}

// Returns the keys as the server sent them. restoreMaskedKeys needs them in that form; anything
// meant for display has to go through MaskProviderConfigForUI first.
AIServiceConfigGetBody LocalAIService::getAIServiceConfigBody() {
  const std::string path = "/api/config/get";
  HttpTextResponse resp;
  try {
    resp = getText(client_, path, "REQUEST");
  } catch (const std::exception& e) {
    log("ERROR", "GetAIServiceConfig request failed", {{"error", e.what()}});
    throw;
  }
  // The settings themselves hold keys: only the length is logged.
  log("RESPONSE", "Status: " + std::to_string(resp.status),
      {{"endpoint", path}, {"status", resp.status}, {"bytes", resp.body.size()}});
  if (resp.status != 200) throw Error(httpError(resp.status, resp.body));
  Envelope env = decodeEnvelope(parseBody(resp.body));
  if (env.code != 200) throw Error("API Error: " + env.message);
  AIServiceConfigGetBody out;
  if (!env.data.is_null()) fromJson(toOrderedJson(env.data), out);
  return out;
}

AIServiceConfigGetBody LocalAIService::GetAIServiceConfigList() { return getAIServiceConfigBody(); }

// Reduces each list to its first entry. A category without entries stays unset, and
// SetAIServiceConfig skips unset categories.
AIServiceConfig LocalAIService::GetAIServiceConfig() {
  AIServiceConfigGetBody body = getAIServiceConfigBody();
  AIServiceConfig out;
  if (!body.SpeakerRecognition.empty()) out.SpeakerRecognition = body.SpeakerRecognition.front();
  if (!body.TranslationLLM.empty()) out.TranslationLLM = body.TranslationLLM.front();
  if (!body.VoiceClone.empty()) out.VoiceClone = body.VoiceClone.front();
  return out;
}

// The interface shows keys only masked, and sends an unchanged field back as it saw it. Before
// the server keeps (and validates) a setting, such a masked key is put back to the key the server
// holds for the same category and provider, so saving other fields never destroys the real key;
// only while the address (scheme, host and port of api_base) is the one the key was stored with.
void LocalAIService::restoreMaskedKeys(const std::string& category, const std::string& provider, json& settings) {
  static const char* const kSecretKeys[] = {"api_key", "access_key", "secret_key"};
  // Settings without a masked value return early, which saves a request to the server on every
  // ordinary validation.
  bool any = false;
  for (const char* k : kSecretKeys) {
    if (settings.contains(k) && settings[k].is_string() && looksMasked(settings[k].get<std::string>())) any = true;
  }
  if (!any) return;

  // If this query fails, the exception ends the whole operation, so a mask is not sent on in place
  // of a key.
  AIServiceConfigGetBody stored = getAIServiceConfigBody();
  std::vector<std::pair<std::string, std::string>> held;  // field name -> stored key
  std::string heldBase;                                   // the address the keys were stored with
  if (category == "speaker_recognition") {
    for (const auto& e : stored.SpeakerRecognition) {
      if (e.Provider != provider) continue;
      // No address is taken over for this category, so heldBase stays empty. That equals settings
      // without api_base, which is how SetAIServiceConfig builds them for speaker recognition.
      held = {{"api_key", e.APIKey}, {"access_key", e.AccessKey}, {"secret_key", e.SecretKey}};
      break;
    }
  } else if (category == "translation_llm") {
    for (const auto& e : stored.TranslationLLM) {
      if (e.Provider != provider) continue;
      held = {{"api_key", e.APIKey}};
      heldBase = e.APIBase;
      break;
    }
  } else if (category == "voice_clone") {
    for (const auto& e : stored.VoiceClone) {
      if (e.Provider != provider) continue;
      held = {{"api_key", e.APIKey}};
      heldBase = e.APIBase;
      break;
    }
  }
  // A key goes with every request to the address stored beside it. Put back for another server,
  // it would reach a host the user never typed it for: a changed address needs the key again.
  const json storedBase = heldBase;
  // A missing api_base and an empty stored address both give an empty origin, so two entries that
  // use the provider's default count as the same server.
  const bool sameServer =
      providerOrigin(settings.contains("api_base") ? &settings["api_base"] : nullptr) == providerOrigin(&storedBase);
  for (const char* k : kSecretKeys) {
    if (!settings.contains(k) || !settings[k].is_string()) continue;
    const std::string value = settings[k].get<std::string>();
    // A newly typed key does not look masked and is left as entered.
    if (!looksMasked(value)) continue;
    // The field of the same name first, then the entry's other keys (the settings map may carry
    // one stored key under another name, as access_key doubles as api_key).
    std::stable_partition(held.begin(), held.end(), [&](const auto& h) { return h.first == k; });
    // A stored key is put back only if masking it gives exactly the value received: "***efgh"
    // brings back "abcdefgh", while "***wxyz" does not. A value that matches no stored key stays
    // as it came.
    for (const auto& [name, key] : held) {
      if (!key.empty() && maskProviderKey(key) == value) {
        // Raised only when a stored key would really be put back. A new address together with a
        // newly typed key passes, because such a key never gets this far.
        if (!sameServer) throw Error("服务地址已更改，请重新输入 API 密钥");
        settings[k] = key;
        break;
      }
    }
  }
}

// The one request behind both ValidateProviderConfig and SetAIServiceConfig. settings is taken by
// value, so keys put back here stay in this copy and do not reach the caller's object. A negative
// verdict is returned, not thrown.
LocalAIService::ValidationReply LocalAIService::validateProvider(const std::string& category,
                                                                 const std::string& provider, json settings) {
  if (!settings.is_object()) settings = json::object();
  // Must run before the body is built, since the body takes its own copy of the settings.
  restoreMaskedKeys(category, provider, settings);
  OJ body = {{"category", category}, {"provider", provider}, {"config", toOrderedJson(settings)}};
  json reply = postWithGPUWorkflow("/api/config/validate", body, "");
  const char* r = "ValidateConfigResponse";
  aijson::requireObject(reply, r);
  ValidationReply out;
  aijson::readInt(reply, r, "code", out.code);
  aijson::readBool(reply, r, "valid", out.valid);
  aijson::readString(reply, r, "message", out.message);
  return out;
}

ValidateConfigResponse LocalAIService::ValidateProviderConfig(const std::string& category, const std::string& provider,
                                                              const json& settings) {
  auto reply = validateProvider(category, provider, settings);
  // The reply code is dropped here; callers see only the verdict and its message.
  return ValidateConfigResponse{reply.valid, reply.message};
}

// Sends the sections one by one: speaker recognition, translation, voice cloning. The first
// failure throws and the later sections are not sent, while the earlier ones have already been
// accepted. A section without a provider is skipped.
void LocalAIService::SetAIServiceConfig(const AIServiceConfig& config) {
  auto firstOf = [](std::initializer_list<const std::string*> values) {
    for (const auto* v : values) {
      if (!v->empty()) return *v;
    }
    return std::string();
  };
  // Empty values are left out of the map, so the server gets no field for them instead of an empty
  // one.
  auto put = [](json& m, const char* key, const std::string& value) {
    if (!value.empty()) m[key] = value;
  };
  auto send = [&](const char* category, const std::string& provider, const json& settings) {
    ValidationReply reply;
    // Transport and key errors do not say which section they belong to, so the category and
    // provider are put in front.
    try {
      reply = validateProvider(category, provider, settings);
    } catch (const std::exception& e) {
      throw wrap(std::string("[") + category + "/" + provider + "]", e);
    }
    // Both conditions must hold: a reply with code 200 can still carry valid = false.
    if (reply.code != 200 || !reply.valid)
      throw Error(std::string("[") + category + "/" + provider + "] 校验失败: " + reply.message);
  };

  if (config.SpeakerRecognition && !config.SpeakerRecognition->Provider.empty()) {
    const auto& c = *config.SpeakerRecognition;
    json m = json::object();
    if (c.Provider == "volcano") {
      put(m, "api_key", c.APIKey);
      put(m, "model_name", c.ModelName);
    } else {
      // One id and one key are each sent under two names. With an empty ID and AppID "42", both id
      // and app_id are "42"; APIKey takes precedence over AccessKey. Because of this doubling, a
      // masked access key can also arrive as api_key, which restoreMaskedKeys handles by searching
      // the other stored fields.
      const std::string id = firstOf({&c.ID, &c.AppID});
      const std::string access = firstOf({&c.APIKey, &c.AccessKey});
      put(m, "id", id);
      put(m, "app_id", id);
      put(m, "access_key", access);
      put(m, "secret_key", c.SecretKey);
      put(m, "api_key", access);
      put(m, "model_name", c.ModelName);
    }
    send("speaker_recognition", c.Provider, m);
  }
  if (config.TranslationLLM && !config.TranslationLLM->Provider.empty()) {
    const auto& c = *config.TranslationLLM;
    json m = json::object();
    const std::string id = firstOf({&c.ID, &c.AppID, &c.EndpointID});
    put(m, "api_key", c.APIKey);
    if (c.Provider == "volcano" || c.Provider == "doubao") {
      put(m, "api_base", c.APIBase);
      // A blank model name is replaced by the first filled value of ID, AppID and EndpointID: "  "
      // with only EndpointID "ep-1" sends "ep-1". If all are empty, put leaves the field out.
      put(m, "model_name", gostr::trimSpace(c.ModelName).empty() ? id : c.ModelName);
    } else {
      put(m, "id", id);
      put(m, "app_id", id);
      put(m, "api_base", c.APIBase);
      put(m, "model_name", c.ModelName);
    }
    send("translation_llm", c.Provider, m);
  }
  if (config.VoiceClone && !config.VoiceClone->Provider.empty()) {
    const auto& c = *config.VoiceClone;
    json m = json::object();
    put(m, "api_key", c.APIKey);
    // The address goes along with the key because restoreMaskedKeys compares it with the stored
    // one before putting a masked key back.
    put(m, "api_base", c.APIBase);
    send("voice_clone", c.Provider, m);
  }
}

}  // namespace tarvio
