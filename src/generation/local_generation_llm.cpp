/*
 * Turns a generation project into prompts, passes them through an injected chat function and gives
 * each reply to a parser or code extractor. The script and storyboard ask for JSON mode, while a
 * scene's source is asked for as plain code, in Python or HTML depending on the scene's renderer.
 * The storyboard prompt is built from the project's script lines, so the script has to be filled
 * in first. ChatGeneration performs one such exchange over HTTP; its client and provider must be
 * bound before it fits the chat function's signature. Failures leave as exceptions.
 */
#include "generation/local_generation_llm.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "ai/local_ai_service.h"
#include "generation/generation_source_errors.h"
#include "platform/http_client.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"

namespace tarvio {

namespace {

using OJ = nlohmann::ordered_json;

// Starts with a slash, which is why the base URL loses its own trailing ones before the two are
// joined.
constexpr const char* kRelayPath = "/api/digital_human/llm";

// Asks for bare JSON but does not give its shape; the shape stands in the user prompt of
// GenerateScript, and the two must stay in agreement with the reply parser.
const char* const kScriptSystemPrompt =
    "你是一名专业的短视频脚本撰稿人。请根据用户给出的主题写一份完整、连贯、适合口播的旁白脚本，"
    "并把它切分成自然的口语句子，每句一条。只输出严格的 JSON，不要使用 Markdown，不要输出任何解释。";

// The engine names are repeated in the rules of the storyboard's user prompt, so a renamed or
// added engine has to change in both texts.
const char* const kStoryboardSystemPrompt =
    "你是一名短视频导演。请为旁白脚本的每一句设计一个可以直接执行的画面，并为每个画面推荐渲染引擎："
    "HTML、SVG、Canvas 和 Three.js 画面使用 hyperframes；公式、函数图像、几何证明和坐标变换使用 manimce。"
    "只输出严格的 JSON，不要使用 Markdown，不要输出任何解释。";

// Rules 3, 4 and 7 need the scene's ID and duration, which GenerateSceneSource supplies in the
// user prompt.
const char* const kHyperFramesSystemPrompt =
    "你是一名 HyperFrames 动画设计师，负责把一个分镜做成一个 HTML 合成。要求：\n"
    "1. 只输出完整的 HTML 文档，不要使用 Markdown，不要输出任何解释。\n"
    "2. 画布固定为 1920x1080。\n"
    "3. body 内只有一个根元素，带有 data-composition-id、data-start=\"0\"、data-duration（秒）、"
    "data-width=\"1920\" 和 data-height=\"1080\"。\n"
    "4. 建立一条确定性的、暂停状态的时间线，并注册到 window.__timelines[compositionId]。\n"
    "5. 不得使用 CDN、远程图片、视频、字体或任何网络请求，不得使用 requestAnimationFrame 或真实时钟。\n"
    "6. 只能使用运行环境已提供的 GSAP 和 Three.js。\n"
    "7. 如需随机数，只能使用由分镜 ID 派生的固定种子。";

// The class name must stay GeneratedScene, because the render command names that class. Output
// folder, dimensions and frame rate are forbidden here since the same command sets them as
// arguments.
const char* const kManimSystemPrompt =
    "You are a Manim Community Edition mathematical-animation designer. Return only UTF-8 Python source, never "
    "Markdown. Define exactly one entry class GeneratedScene(Scene) and do all work in construct(). Import "
    "explicitly from the manim package only. Do not use files, networking, processes, environment variables, "
    "command-line arguments, dynamic imports, reflection or arbitrary code execution. Do not set output "
    "directories, dimensions or frame rate.\n"
    "Design rules:\n"
    "- Reveal one idea at a time with Create, Write, FadeIn or GrowFromCenter.\n"
    "- Keep continuity with Transform, ReplacementTransform, TransformFromCopy or .animate.\n"
    "- Use Text or MarkupText for all labels and formulas: the runtime has no LaTeX.\n"
    "- Use geometry, Axes, NumberPlane, plots, dots, lines, arrows and shaded regions.\n"
    "- Group with VGroup and place with next_to, arrange, align_to or to_edge inside the 16:9 frame.\n"
    "- Give most actions 0.4 to 1.5 s of run time with smooth easing; wait briefly only at the conclusion.\n"
    "- Use a restrained palette: one accent colour, one contrasting conclusion colour, muted context.\n"
    "- Stay self-contained and deterministic: no external assets, random state, LaTeX, Tex, MathTex, file or "
    "network access or unsupported imports.";

// Three decimals keep every millisecond: 3250 becomes "3.250". Even the largest int64_t needs
// about 20 characters, so the buffer is ample.
std::string seconds3(int64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(ms) / 1000.0);
  return buf;
}

// {"svg", "canvas"} gives "svg,canvas"; an empty list gives an empty string.
std::string joinCapabilities(const std::vector<std::string>& caps) {
  std::string out;
  for (size_t i = 0; i < caps.size(); ++i) out += (i ? "," : "") + caps[i];
  return out;
}

std::string trimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The lines both scene source prompts open with.
std::string scenePromptOpening(const GenerationProject& project, const GenerationScene& scene) {
  std::string user;
  user += "视频主题：" + project.Topic + "\n";
  user += "整体风格：" + generationVisualStyle(&project) + "\n";
  // The index is shifted by one for the model: OrderIndex 0 is shown as 1.
  user += "分镜序号：" + std::to_string(scene.OrderIndex + 1) + "\n";
  user += "旁白：" + scene.Narration + "\n";
  user += "画面要求：" + scene.VisualPrompt + "\n";
  return user;
}

}  // namespace

// The unnamed last parameter is the thinking switch of the interface, which has no effect in the
// three operations here.
std::vector<GenerationScriptLine> OpenAICompatibleGenerationLLM::GenerateScript(const Context& ctx,
                                                                                const GenerationProject& project,
                                                                                bool) {
  std::string user;
  user += "主题：" + project.Topic + "\n";
  user += "标题：" + project.Title + "\n";
  user += "视觉风格：" + generationVisualStyle(&project) + "\n";
  user += "目标时长：" + std::to_string(project.TargetDurationSec) + " 秒\n";
  user += "语言：" + project.Language + "\n";
  // Line durations are asked for in milliseconds while the target above is in seconds, so a 60
  // second target calls for lines adding up to about 60000.
  user += "输出格式：{\"lines\":[{\"text\":\"...\",\"estimated_duration_ms\":3000}]}\n";
  user += "请让所有句子的预计时长之和尽量接近目标时长。";
  return parseGenerationScriptReply(project, localChat_(ctx, kScriptSystemPrompt, user, true));
}

std::vector<GenerationScene> OpenAICompatibleGenerationLLM::GenerateStoryboard(const Context& ctx,
                                                                               const GenerationProject& project, bool) {
  std::string user;
  user += "主题：" + project.Topic + "\n";
  user += "统一视觉风格：" + generationVisualStyle(&project) + "\n";
  user += "渲染引擎偏好：" + project.RendererMode + "\n";
  // The script lines go in as JSON, so quotes and line breaks inside a sentence cannot blur where
  // one line ends and the next begins.
  user += "逐句脚本：" + jsonio::encode(toJson(project.ScriptLines)) + "\n";
  user +=
      "输出格式：{\"scenes\":[{\"narration\":\"原句\",\"visual_prompt\":\"具体画面描述\",\"duration_ms\":3000,"
      "\"renderer\":\"hyperframes\",\"capabilities\":[\"svg\"]}]}\n";
  user +=
      "规则：renderer 只能是 hyperframes 或 manimce；capabilities 只能取 html、svg、canvas、threejs、manim；"
      "分镜的数量、顺序和 narration 必须与脚本逐句一致；不得使用外部图片或视频素材。";
  return parseGenerationStoryboardReply(project, localChat_(ctx, kStoryboardSystemPrompt, user, true));
}

GeneratedSceneSource OpenAICompatibleGenerationLLM::GenerateSceneSource(const Context& ctx,
                                                                        const GenerationProject& project,
                                                                        GenerationScene scene,
                                                                        const std::string& styleReference, bool) {
  // Any type other than ManimCE, an empty one included, takes the HTML path below. The style
  // reference is used on that path alone.
  if (scene.RendererType == kGenerationRendererManimCE) {
    std::string user = scenePromptOpening(project, scene);
    user += "目标时长（秒）：" + seconds3(scene.DurationMS);
    return {scene.RendererType, kGenerationSourcePython,
            extractGenerationCode(localChat_(ctx, kManimSystemPrompt, user, false))};
  }
  const std::string system = std::string(kHyperFramesSystemPrompt) + "\n\n" + generationHTMLValidationPolicyPrompt();
  std::string user = scenePromptOpening(project, scene);
  user += "画面能力：" + joinCapabilities(scene.Capabilities) + "\n";
  user += "时长（秒）：" + seconds3(scene.DurationMS) + "\n";
  // This line is left without a line break; whatever the style reference block returns follows
  // directly on the ID.
  user += "composition id：" + scene.ID;
  user += generationStyleReferenceBlock(styleReference);
  return {scene.RendererType, kGenerationSourceHTML, extractGenerationHTML(localChat_(ctx, system, user, false))};
}

// Transport errors, undecodable replies and refusals are told apart by stage. The body is decoded
// before the HTTP status is checked, so a 500 with a JSON envelope still yields the server's
// message, while a 500 with an HTML page is reported as undecodable.
std::string ChatGeneration(LocalAIService& client, const Context& ctx, const std::string& provider,
                           const std::string& systemPrompt, const std::string& userPrompt, bool jsonMode) {
  OJ body = OJ::object();
  body["model"] = provider;
  body["system_prompt"] = systemPrompt;
  body["prompt"] = userPrompt;
  body["json_mode"] = jsonMode;
  body["translation_source"] = "user_config";
  // Logs the prompt's size, not its text. The figure counts bytes, so a Chinese character in UTF-8
  // usually adds three, and the system prompt is not included.
  client.log("REQUEST", "AI 视频生成 LLM",
             {{"endpoint", kRelayPath}, {"provider", provider}, {"prompt_chars", userPrompt.size()}});

  HttpRequest req;
  req.method = "POST";
  req.url = trimRightSlashes(client.BaseURL()) + kRelayPath;
  req.headers.set("Content-Type", "application/json");
  // The prompts may carry text cut inside a character; the shared encoder writes it as U+FFFD.
  req.body = jsonio::encode(body);
  req.ctx = ctx;
  HttpResponse resp;
  try {
    resp = client.client().send(std::move(req));
  } catch (const std::exception& e) {
    throw wrap("本地 LLM 转发失败", e);
  }

  int64_t code = 0;
  std::string message, response;
  try {
    const std::string text = resp.body.readAll(kGenerationReplyLimit);
    resp.body.close();
    const OJ doc = jsonio::parse(text);
    // contains() is simply false on an array or a scalar, so without this check a reply of []
    // would pass as an envelope with code 0 and no message.
    if (!doc.is_object()) throw Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into the reply");
    // A missing or null code stays 0 and therefore fails the test against 200 further down.
    if (doc.contains("code") && !doc["code"].is_null()) {
      // Floating-point numbers are refused too: 200 passes, 200.0 does not.
      if (!doc["code"].is_number_integer() && !doc["code"].is_number_unsigned()) {
        throw Error("json: cannot unmarshal code into int");
      }
      code = doc["code"].is_number_unsigned() ? static_cast<int64_t>(doc["code"].get<uint64_t>())
                                              : doc["code"].get<int64_t>();
    }
    if (doc.contains("message") && !doc["message"].is_null()) {
      if (!doc["message"].is_string()) throw Error("json: cannot unmarshal message into string");
      message = doc["message"].get<std::string>();
    }
    // Missing data or a missing response is no decoding error. The text stays empty, and the blank
    // check at the end reports it once the codes have been judged.
    if (doc.contains("data") && !doc["data"].is_null()) {
      const OJ& data = doc["data"];
      if (!data.is_object()) throw Error("json: cannot unmarshal data into an object");
      if (data.contains("response") && !data["response"].is_null()) {
        if (!data["response"].is_string()) throw Error("json: cannot unmarshal response into string");
        response = data["response"].get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    throw wrap("本地 LLM 响应无法解析", e);
  }

  // Logged before the checks, so a refused call leaves its status and code in the log as well.
  client.log("RESPONSE", "AI 视频生成 LLM 完成", {{"endpoint", kRelayPath}, {"status", resp.status}, {"code", code}});
  // Both codes must be 200: an HTTP 200 whose envelope says 500 is still a failure.
  if (resp.status != 200 || code != 200) throw Error("大模型调用失败: " + message);
  // Trimming serves the test alone; the caller receives the text with its surrounding whitespace.
  if (gostr::trimSpace(response).empty()) throw Error("大模型未返回有效内容，请重试或调整翻译服务商配置");
  return response;
}

}  // namespace tarvio
