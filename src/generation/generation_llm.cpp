/*
 * Turns the model's text replies into script lines and timed scenes, and supplies a mock that
 * builds the same records without a model. A reply is cut down to its JSON object, parsed, and
 * read by small field readers that give a default for an absent or null member and throw on a
 * wrong type. The script must exist before the storyboard, which is laid out over
 * project.ScriptLines. Scenes from the parser and from the mock both pass through sceneAt, which
 * gives them their ids, times and renderer.
 */
#include "generation/generation_llm.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "generation/generation_renderer_selection.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/quote.h"
#include "util/uuid.h"

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;

// Counts neither the heading nor the three dots: a reference of 7000 bytes goes out as 6003 bytes
// below the heading.
constexpr size_t kStyleReferenceBytes = 6000;

// ---- reading the model's JSON as a typed record would read it ----

[[noreturn]] void wrongType(const char* field, const char* want) {
  throw Error(std::string("json: cannot unmarshal into field ") + field + " of type " + want);
}

std::string textField(const OJ& obj, const char* key) {
  const OJ* v = jsonio::findMemberFold(obj, key);
  // Empty text stands for a missing value: the script parser skips such a line, and the storyboard
  // parser falls back to the script line.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) wrongType(key, "string");
  return v->get<std::string>();
}

int64_t intField(const OJ& obj, const char* key) {
  const OJ* v = jsonio::findMemberFold(obj, key);
  // Zero lies below the 1000 ms that both parsers ask for, so a missing duration takes their
  // fallback.
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // A float passes only when it is whole: 4000.0 gives 4000, while 4000.5 is a type error. The
    // bound lies just under the int64 maximum of about 9.223e18, so the cast stays in range.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  wrongType(key, "int");
}

// The entries of a list member; the list may be null or absent.
std::vector<OJ> listField(const OJ& obj, const char* key) {
  const OJ* v = jsonio::findMemberFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) wrongType(key, "array");
  std::vector<OJ> out;
  for (const auto& e : *v) {
    if (!e.is_object() && !e.is_null()) wrongType(key, "object");
    // A null entry becomes an empty object instead of being dropped, so later entries keep their
    // position. Storyboard scenes are matched to script lines by that position.
    out.push_back(e.is_null() ? OJ::object() : e);
  }
  return out;
}

NullableList<std::string> stringListField(const OJ& obj, const char* key) {
  const OJ* v = jsonio::findMemberFold(obj, key);
  NullableList<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) wrongType(key, "array");
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null item counts as empty text, which keeps the number of items.
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) wrongType(key, "string");
    items.push_back(e.get<std::string>());
  }
  return NullableList<std::string>(std::move(items));
}

OJ parseReplyObject(std::string_view reply) {
  OJ doc = jsonio::parse(extractGenerationJSONObject(reply));
  // A reply of plain null has no braces, so it reaches the parser whole and counts as an object
  // without members. A reply of [1] throws, yet [{"a":1}] gets through, because the cut keeps only
  // the inner object.
  if (doc.is_null()) return OJ::object();
  if (!doc.is_object()) throw Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into an object");
  return doc;
}

// Works character by character, so an ampersand it writes is not escaped again. Quotes are covered
// because the result also goes into a double-quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Milliseconds as seconds with three decimals: 2500 gives 2.500.
std::string seconds3(int64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(ms) / 1000.0);
  return buf;
}

// Scene ids, orders and running times of a storyboard built from script lines.
GenerationScene sceneAt(const GenerationProject& project, size_t i, double startTime, std::string narration,
                        std::string visualPrompt, int64_t durationMs, std::string renderer,
                        NullableList<std::string> capabilities) {
  GenerationScene s;
  s.ID = newUUID();
  s.OrderIndex = static_cast<int64_t>(i);
  s.Narration = std::move(narration);
  s.VisualPrompt = std::move(visualPrompt);
  s.DurationMS = durationMs;
  s.StartTime = startTime;
  // Durations are in milliseconds, start and end in seconds: a start of 4 with 2500 ms ends at
  // 6.5.
  s.EndTime = startTime + static_cast<double>(durationMs) / 1000.0;
  s.RendererType = std::move(renderer);
  s.Capabilities = std::move(capabilities);
  // Runs last so that it is given the filled scene, with the requested renderer and capabilities
  // in place.
  normalizeGenerationSceneRenderer(project, s);
  return s;
}

}  // namespace

std::string generationVisualStyle(const GenerationProject* project) {
  if (!project) return {};
  const std::string style = gostr::trimSpace(project->Style);
  const std::string skills = gostr::trimSpace(project->StyleSkillPrompt);
  if (skills.empty()) return style;
  if (style.empty()) return skills;
  return style + "\n\n" + skills;
}

std::string extractGenerationJSONObject(std::string_view text) {
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  // Without an opening brace before a closing one the whole text goes back, and the parser reports
  // what is wrong with it. Otherwise the prose around the object is dropped: Here: {"lines":[]}
  // done gives {"lines":[]}.
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::string(text);
  return std::string(text.substr(first, last - first + 1));
}

std::string extractGenerationCode(std::string_view text) {
  std::string s = gostr::trimSpace(text);
  if (s.rfind("```", 0) == 0) {
    const size_t nl = s.find('\n');
    // The whole first line goes, and with it a language word after the fence such as html.
    if (nl != std::string::npos) s = s.substr(nl + 1);
    // Trimmed before the next test, since a line break after the closing fence would hide it. Text
    // that had no opening fence keeps its end as it is.
    s = gostr::trimSpace(s);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "```") == 0) s.resize(s.size() - 3);
  }
  return gostr::trimSpace(s);
}

std::string generationStyleReferenceBlock(const std::string& styleReference) {
  if (styleReference.empty()) return {};
  // A cut by bytes may end inside a character; the request encoder writes such bytes as U+FFFD.
  std::string ref = styleReference.size() > kStyleReferenceBytes
                        ? styleReference.substr(0, kStyleReferenceBytes) + "..."
                        : styleReference;
  return "\n上一镜头 HTML 风格参考（只参考配色和排版）：\n" + ref;
}

std::vector<GenerationScriptLine> parseGenerationScriptReply(const GenerationProject& project, std::string_view reply) {
  std::vector<OJ> entries;
  try {
    entries = listField(parseReplyObject(reply), "lines");
  } catch (const std::exception& e) {
    throw wrap("parse script JSON", e);
  }
  // Thrown outside the try blocks, so this message is not wrapped as a parse error. It also keeps
  // the division below from dividing by zero.
  if (entries.empty()) throw Error("LLM returned an empty script");
  std::vector<std::pair<std::string, int64_t>> raw;
  try {
    for (const auto& e : entries) raw.emplace_back(textField(e, "text"), intField(e, "estimated_duration_ms"));
  } catch (const std::exception& e) {
    throw wrap("parse script JSON", e);
  }
  // Shares the target time evenly among all entries, blank ones included: 60 seconds over 8
  // entries give 7500 ms each.
  const int64_t fallback = project.TargetDurationSec * 1000 / static_cast<int64_t>(raw.size());
  std::vector<GenerationScriptLine> out;
  for (const auto& [text, duration] : raw) {
    const std::string trimmed = gostr::trimSpace(text);
    if (trimmed.empty()) continue;
    GenerationScriptLine line;
    line.ID = newUUID();
    // Counts the lines kept so far, so a skipped blank entry leaves no gap in the order.
    line.OrderIndex = static_cast<int64_t>(out.size());
    line.Text = trimmed;
    // An estimate under one second is not used: 800 gives way to the fallback. The fallback has
    // the same floor, so 60 seconds over 100 entries, 600 ms each, become 1000.
    line.EstimatedDurationMS = duration >= 1000 ? duration : std::max<int64_t>(1000, fallback);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<GenerationScene> parseGenerationStoryboardReply(const GenerationProject& project, std::string_view reply) {
  struct Entry {
    std::string narration, visualPrompt, renderer;
    int64_t durationMs = 0;
    NullableList<std::string> capabilities;
  };
  std::vector<Entry> entries;
  try {
    for (const auto& e : listField(parseReplyObject(reply), "scenes")) {
      entries.push_back({textField(e, "narration"), textField(e, "visual_prompt"), textField(e, "renderer"),
                         intField(e, "duration_ms"), stringListField(e, "capabilities")});
    }
  } catch (const std::exception& e) {
    throw wrap("parse storyboard JSON", e);
  }
  std::vector<GenerationScene> out;
  double start = 0;
  for (size_t i = 0; i < project.ScriptLines.size(); ++i) {
    const GenerationScriptLine& line = project.ScriptLines[i];
    // Entry i belongs to script line i, and the lines decide how many scenes there are. Surplus
    // entries are ignored, and a line without one gets an empty Entry whose blank fields fall
    // back: with 3 lines and 2 entries, the third scene takes its narration, prompt text and
    // duration from the line.
    const Entry e = i < entries.size() ? entries[i] : Entry{};
    std::string narration = gostr::trimSpace(e.narration);
    if (narration.empty()) narration = line.Text;
    std::string visual = gostr::trimSpace(e.visualPrompt);
    if (visual.empty()) visual = "用清晰的信息图和动态排版表现：" + line.Text;
    const int64_t duration = e.durationMs >= 1000 ? e.durationMs : line.EstimatedDurationMS;
    GenerationScene scene = sceneAt(project, i, start, std::move(narration), std::move(visual), duration,
                                    gostr::toLower(gostr::trimSpace(e.renderer)), e.capabilities);
    // The next scene starts where this one ends, so the storyboard has no gaps or overlaps.
    start = scene.EndTime;
    out.push_back(std::move(scene));
  }
  return out;
}

// ---- mock ----

std::vector<GenerationScriptLine> MockGenerationLLM::GenerateScript(const Context&, const GenerationProject& project,
                                                                    bool) {
  // One line of 4000 ms for each full four seconds of target time: 10 seconds give 2 lines, and 3
  // seconds still give 1.
  const int64_t count = std::max<int64_t>(1, project.TargetDurationSec / 4);
  std::vector<GenerationScriptLine> out;
  for (int64_t i = 0; i < count; ++i) {
    out.push_back({newUUID(), i, project.Topic + "：这是第 " + std::to_string(i + 1) + " 个关键内容。", 4000});
  }
  return out;
}

std::vector<GenerationScene> MockGenerationLLM::GenerateStoryboard(const Context&, const GenerationProject& project,
                                                                   bool) {
  std::vector<GenerationScene> out;
  double start = 0;
  for (size_t i = 0; i < project.ScriptLines.size(); ++i) {
    const auto& line = project.ScriptLines[i];
    // The renderer and the capabilities are passed empty, so the mock makes no request and leaves
    // the choice to normalizeGenerationSceneRenderer.
    GenerationScene scene =
        sceneAt(project, i, start, line.Text, "简洁的信息图动画：" + line.Text, line.EstimatedDurationMS, "", {});
    start = scene.EndTime;
    out.push_back(std::move(scene));
  }
  return out;
}

GeneratedSceneSource MockGenerationLLM::GenerateSceneSource(const Context&, const GenerationProject& project,
                                                            GenerationScene scene, const std::string&, bool) {
  // The renderer type alone picks the language of the source; a type other than this one gets the
  // HTML page below.
  if (scene.RendererType == kGenerationRendererManimCE) {
    std::string py = "from manim import Scene, Text, Write\n\n\n";
    py += "class GeneratedScene(Scene):\n";
    py += "    def construct(self):\n";
    // No quotes are written around the prompt here, because quoteGo supplies them with the
    // literal.
    py += "        title = Text(" + quoteGo(scene.VisualPrompt) + ")\n";
    py += "        self.play(Write(title))\n";
    py += "        self.wait(1)\n";
    return {scene.RendererType, kGenerationSourcePython, py};
  }
  // This escaped form is for the attribute only; the script below quotes the plain scene.ID. Once
  // the browser has decoded the attribute, both hold the same id, so the timeline's key matches
  // data-composition-id.
  const std::string id = htmlEscape(scene.ID);
  std::string html = "<!doctype html>\n<html lang=\"zh\">\n<head>\n<meta charset=\"utf-8\">\n<style>\n";
  html += "* { box-sizing: border-box; }\n";
  html +=
      "html, body { margin: 0; width: 1920px; height: 1080px; overflow: hidden; background: #101827; color: #f8fafc; "
      "font-family: Arial, sans-serif; }\n";
  html += ".scene { width: 1920px; height: 1080px; display: grid; place-content: center; padding: 120px; }\n";
  html += "h1 { font-size: 64px; }\n";
  html += "</style>\n</head>\n<body>\n";
  html += "<main class=\"scene\" data-composition-id=\"" + id + "\" data-start=\"0\" data-duration=\"" +
          seconds3(scene.DurationMS) + "\" data-width=\"1920\" data-height=\"1080\">\n";
  html += "<p>" + htmlEscape(project.Title) + "</p>\n";
  html += "<h1>" + htmlEscape(scene.VisualPrompt) + "</h1>\n";
  html += "</main>\n<script>\n";
  html += "window.__timelines = window.__timelines || {};\n";
  // Created paused and then registered under the scene's id, so the animation does not run by
  // itself when the page loads; code that reads window.__timelines has to drive it.
  html += "const timeline = gsap.timeline({ paused: true });\n";
  html += "timeline.from(\"h1\", { opacity: 0, y: 40, duration: 0.8 });\n";
  html += "window.__timelines[" + quoteGo(scene.ID) + "] = timeline;\n";
  html += "</script>\n</body>\n</html>\n";
  return {scene.RendererType, kGenerationSourceHTML, html};
}

}  // namespace tarvio
