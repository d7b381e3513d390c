// The digital-human commands of App: the standalone lip-sync render with its polling task and
// progress events, the face-video helpers and dialogs, scripts (transcription and LLM writing),
// voice cloning with its progress, subtitle alignment, the subtitle-burning exports and the copy.
#include "app/app_lipsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ai/local_ai_auth.h"
#include "ai/local_ai_service.h"
#include "app/app.h"
#include "app/user_media.h"
#include "config/config_manager.h"
#include "config/poll_failure_log.h"
#include "lipsync/digital_human_asr.h"
#include "lipsync/digital_human_models.h"
#include "lipsync/digital_human_service.h"
#include "lipsync/lipsync_project_manager.h"
#include "lipsync/lipsync_service.h"
#include "media/ffmpeg_wrapper.h"
#include "media/media_handover.h"
#include "models/free_json.h"
#include "models/service_mode.h"
#include "platform/bind.h"
#include "platform/desktop_open.h"
#include "platform/file_writer.h"
#include "platform/made_files.h"
#include "platform/path_grants.h"
#include "platform/window_shell.h"
#include "projects/project_manager.h"
#include "subtitles/ass_writer.h"
#include "subtitles/srt_writer.h"
#include "util/errors.h"
#include "util/go_strings.h"
#include "util/json_io.h"
#include "util/quote.h"
#include "util/ticker.h"
#include "util/time_util.h"
#include "util/utf8.h"

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

namespace tarvio {

namespace {

// Thrown by StartLipSync while any project has a running render, since one render at a time is
// accepted for the whole application.
constexpr const char* kRenderBusy = "已有对口型任务正在运行，请等待完成";
// Shown while a poll fails for a passing reason. The task may still be running on the service, so
// the text asks the user not to submit it again.
constexpr const char* kReconnecting = "暂时无法连接数字人服务，正在重连；任务状态尚未确认，请勿重复提交";
constexpr const char* kNoTaskID = "数字人服务未返回任务编号";

// True when the path names nothing (stat fails because it does not exist), as os.IsNotExist.
bool missing(const std::string& path) {
  // Failures other than ENOENT and ENOTDIR, such as a folder that may not be searched, count as
  // "not missing", so a later step reports the real reason. An empty path fails with ENOENT and
  // therefore counts as missing; callers that want to treat it apart test for empty first.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string formatPercent(double v) {
  // snprintf cuts the text to the buffer, so even a huge value cannot write past its end. A value
  // of 42 comes out as "42.0".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string randomDigits() {
  // One generator per thread, seeded once, so concurrent commands need no lock here.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The remainder lies between 0 and 9999999999 and is not padded, so the name carries one to ten
  // digits.
  return std::to_string(rng() % 10000000000ULL);
}

// A new folder "task-<digits>" inside parent (which is made when missing).
fs::path newTaskFolderIn(const fs::path& parent) {
  std::error_code ec;
  makeFolders(parent, ec);
  if (ec) throw Error("failed to create directory: mkdir " + parent.string() + ": " + systemErrorText(ec.value()));
  const WriteFolder into(parent);
  // The digits are random, so a name may already exist. A false answer from newSubfolder leads to
  // another try with new digits; after 1000 tries the call throws instead of looping on.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = "task-" + randomDigits();
    if (into.newSubfolder(name)) return parent / name;
  }
  throw Error("mkdir " + parent.string() + ": could not make a new task folder");
}

void ensureFolder(const fs::path& dir) {
  std::error_code ec;
  makeFolders(dir, ec);
  if (ec) throw Error("mkdir " + dir.string() + ": " + systemErrorText(ec.value()));
}

// The second check of the digital-human commands: the mode itself must read "local" (empty counts).
void requireExactLocalMode(const std::string& mode) {
  // The given mode, not the substituted one, is quoted in the error. "remote" is refused here too,
  // although StartLipSync's own check of the mode accepts the word.
  const std::string m = mode.empty() ? "local" : mode;
  if (m != "local") throw Error("无效的 AI 服务选项 " + quoteGo(mode) + "，请选择 local 或 remote");
}

LipSyncProjectManager& store(App& app) {
  // Throws instead of returning null, so callers can use the reference straight away. In
  // emitLipSyncProgress the throw is caught and turns the final state into a failure.
  if (!app.lipSyncProjects) throw Error("lip-sync project store not available");
  return *app.lipSyncProjects;
}

WindowShell& dialogShell(App& app) {
  // Thrown before a dialog opens, so the Select methods record no grant when there is no window.
  WindowShell* shell = app.shell();
  if (!shell) throw Error("window not available");
  return *shell;
}

nlohmann::json payloadOf(const OJ& record) { return toSortedJson(record); }

// ---- UTF-8 walking as Go's range over a string ----

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // decode reports the bytes it used through len, which the loop header adds to i; the walk
  // depends on that being at least 1. A two-byte character such as "é" counts once, so subtitle
  // time is shared by characters and not by bytes.
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    utf8::decode(s, i, len);
    ++n;
  }
  return n;
}

// The full-width full stop, exclamation mark and question mark, their ASCII forms except the full
// stop, and a line break. The ASCII full stop is left out, so "3.5" stays in one piece, and so
// does English text that uses full stops alone.
bool sentenceEnd(char32_t r) { return r == 0x3002 || r == 0xFF01 || r == 0xFF1F || r == '!' || r == '?' || r == '\n'; }

// A work folder in the system's temporary folder from a "name_*" pattern, held while in use (one a
// killed run left goes with the next one of its kind); removed with its contents when the object
// goes away.
class TempFolder {
 public:
  // swept runs first, as an argument of held_, so leftovers are cleared before the new folder is
  // made. held_ must stay declared before path_, because members are initialised in declaration
  // order and path_ reads from held_.
  explicit TempFolder(const std::string& prefix) : held_(swept(prefix), prefix), path_(held_.path()) {}
  ~TempFolder() {
    std::error_code ec;
    // Runs in the destructor's body, before held_ itself is destroyed, so the folder is still held
    // while its contents go. An error is dropped, since a destructor must not throw.
    removeTree(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static fs::path swept(const std::string& prefix) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    // Without a usable temporary folder from the system the work folder goes under /tmp.
    if (ec) folder = "/tmp";
    removeUnheldWorkFolders(folder, prefix);
    return folder;
  }

  HeldWorkFolder held_;
  fs::path path_;
};

}  // namespace

// ---- pure helpers ----

std::string trimSpaces(std::string_view s) {
  // These four ASCII characters are the whole set; a full-width space, for example, stays in the
  // text.
  const char* set = " \t\r\n";
  const auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(set);
  // Both ends are inclusive, hence the + 1: for " ab " b is 1 and e is 2, which gives the two
  // characters "ab".
  return std::string(s.substr(b, e - b + 1));
}

// Cuts the script after each end mark and keeps the mark with its sentence: "Hi! Ok" gives "Hi!"
// and "Ok". Marks in a row each close a piece, so "What?!" gives "What?" and "!".
std::vector<std::string> splitBySentence(std::string_view script) {
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < script.size();) {
    size_t n = 0;
    const char32_t r = utf8::decode(script, i, n);
    i += n;
    utf8::append(current, r);
    if (sentenceEnd(r)) {
      std::string t = trimSpaces(current);
      // A blank line collects just its line break, which is trimmed to nothing and dropped, so no
      // empty subtitle comes of it.
      if (!t.empty()) out.push_back(std::move(t));
      current.clear();
    }
  }
  // What follows the last end mark is a sentence too; without this step a script that ends without
  // a mark would lose its last words.
  std::string t = trimSpaces(current);
  if (!t.empty()) out.push_back(std::move(t));
  return out;
}

// Spreads the sentences over the video in proportion to their characters, each starting where the
// one before ends. With 10 and 30 characters over 8 seconds the shares are 2 and 6, so the lines
// run from 0 to 2 and from 2 to 8.
std::vector<SubtitleItem> splitScriptToSubtitles(const std::vector<std::string>& sentences, double duration) {
  std::vector<SubtitleItem> items;
  size_t total = 0;
  for (const auto& s : sentences) total += runeCount(s);
  // A total of zero would be divided by below. No sentences, or sentences without characters, give
  // an empty list.
  if (sentences.empty() || total == 0) return items;
  double cursor = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const double share = static_cast<double>(runeCount(sentences[i])) * duration / static_cast<double>(total);
    SubtitleItem item;
    item.id = "ls_" + std::to_string(i);
    item.startTime = cursor;
    // A very short sentence is shown for at least half a second: 1 character of 100 over 10
    // seconds has a share of 0.1 and still gets 0.5. The later lines move back accordingly, since
    // the cursor follows the end time.
    item.endTime = cursor + std::max(0.5, share);
    // The last line is pinned to the video's end, so rounding in the shares leaves no gap there.
    if (i + 1 == sentences.size()) item.endTime = duration;
    item.textTranslated = sentences[i];
    // The same position and width that timedExportStyle falls back to, so both kinds of export
    // place unstyled text alike. scriptExportStyle does not set them, which is why each item
    // carries them.
    item.style.x = 50;
    item.style.y = 88;
    item.style.width = 80;
    cursor = item.endTime;
    items.push_back(std::move(item));
  }
  return items;
}

// Accepts two shapes: an object with "subtitles" and "style", or a bare list of subtitles. Text
// that is not JSON, or fits neither shape, throws with the same leading message.
TimedSubtitlePayload decodeTimedSubtitlePayload(std::string_view text) {
  TimedSubtitlePayload out;
  OJ j;
  try {
    j = jsonio::parse(text);
  } catch (const std::exception& e) {
    throw wrap("解析字幕数据失败", e);
  }
  // The object form first (null reads as an empty object, as Go's decoder reads it).
  if (j.is_null() || j.is_object()) {
    try {
      if (j.is_object()) {
        // Both members are optional. A missing "subtitles" leaves the list empty, which the timed
        // export takes as a plain copy; a missing "style" leaves the defaults for timedExportStyle
        // to fill in.
        if (const OJ* subs = jsonio::findMemberFold(j, "subtitles")) fromJson(*subs, out.subtitles);
        if (const OJ* style = jsonio::findMemberFold(j, "style")) fromJson(*style, out.style);
      }
      return out;
    } catch (const std::exception&) {
      // The conversion may have failed halfway, for instance after the subtitles were read and at
      // the style. The result is reset so that nothing half-read survives into the second attempt.
      out = TimedSubtitlePayload();
    }
  }
  try {
    // The bare list carries no style, so out.style keeps its defaults. An object that failed above
    // also gets here, and the error the caller sees is then the one from this attempt.
    fromJson(j, out.subtitles);
  } catch (const std::exception& e) {
    throw wrap("解析字幕数据失败", e);
  }
  return out;
}

// Takes the style by value, fills what the page left unset and returns the copy. Zero and negative
// numbers count as unset: an x of 0 becomes 50 and a borderWidth of 0 becomes 2, while an x of 10
// stays.
SubtitleStyle timedExportStyle(SubtitleStyle s) {
  if (s.x <= 0) s.x = 50;
  if (s.y <= 0) s.y = 88;
  if (s.width <= 0) s.width = 80;
  if (s.fontSize <= 0) s.fontSize = 32;
  if (s.fontFamily.empty()) s.fontFamily = "Microsoft YaHei";
  if (s.color.empty()) s.color = "#FFFFFF";
  if (s.backgroundColor.empty()) s.backgroundColor = "#000000";
  if (s.borderWidth <= 0) s.borderWidth = 2;
  return s;
}

// Turns the page's lines into the items the ASS writer takes, one for one and in the same order.
// Times are copied unchanged, and the id comes from the line's Index, not its place in the list:
// Index 3 gives "dh_3".
std::vector<SubtitleItem> timedSubtitleItems(const std::vector<LipSyncSubtitle>& lines, const SubtitleStyle& style) {
  std::vector<SubtitleItem> items;
  items.reserve(lines.size());
  for (const auto& line : lines) {
    SubtitleItem item;
    item.id = "dh_" + std::to_string(line.Index);
    item.startTime = line.Start;
    item.endTime = line.End;
    // The wording goes into textTranslated, the same field the script export and GenerateTts fill.
    item.textTranslated = line.Text;
    item.style = style;
    items.push_back(std::move(item));
  }
  return items;
}

// The look for exports made from plain script text. Position and width are left out, because
// splitScriptToSubtitles sets them on each item.
SubtitleStyle scriptExportStyle() {
  SubtitleStyle s;
  s.fontFamily = "Microsoft YaHei";
  s.fontSize = 32;
  s.color = "#FFFFFF";
  s.borderWidth = 2;
  return s;
}

std::string digitalHumanScriptInstruction(const std::string& style) {
  // Appended to each of the instructions below. The model's answer is returned as the script
  // itself, so a heading or an explanation in it would end up in the text.
  const char* closing = "只输出最终的文案本身，不要任何解释、说明、标题或格式标记。";
  std::string body;
  if (style == "expand") {
    body =
        "你是一名视频内容策划。请在保持原意的基础上扩写用户的文案：补充更多细节、例子或论据，使内容更加充实饱满，"
        "扩写要自然衔接。";
  } else if (style == "condense") {
    body = "你是一名视频剪辑师。请将用户的文案精简为核心要点和关键信息，删除冗余和重复的表达，使内容更加紧凑。";
  } else if (style == "new_topic") {
    // Unlike the other styles, which rework the user's text, this one treats what the user gave as
    // a topic or a set of demands and asks for a new script.
    body =
        "你是一名专业的短视频文案写手。请根据用户给出的主题或要求，撰写一篇短视频口播文案，结构清晰，语言流畅自然，"
        "适合配音朗读。";
  } else if (style == "rewrite_casual") {
    body =
        "你是一名短视频脚本写手。请将用户的文案改写得更口语化、更自然流畅，适合短视频口播，表达亲切，可以适当使用语气词。";
  } else if (style == "rewrite_professional") {
    body =
        "你是一名专业的视频文案撰稿人。请将用户的文案改写得更专业、更正式，适合商务或教育场景，保留核心信息和逻辑结构，"
        "用词更加准确严谨。";
  } else {
    // The fallback for an empty or unknown style: reword the text and keep its meaning. A misspelt
    // style therefore raises no error but lands here.
    body =
        "你是一名视频脚本编辑。请在保持原意的前提下，用不同的表达方式重新表述用户的文案，可以优化句式和用词，"
        "但核心信息和逻辑不能改变。";
  }
  return body + closing;
}

std::string digitalHumanScriptPrompt(const std::string& extraRequirements, const std::string& style,
                                     const std::string& referenceText) {
  // The parts come in a fixed order: instruction, reference text, extra demands. An empty part is
  // left out together with its heading, so the model sees no heading with nothing under it.
  std::string prompt = digitalHumanScriptInstruction(style);
  if (!referenceText.empty()) prompt += "\n\n原始文案：\n" + referenceText;
  if (!extraRequirements.empty()) prompt += "\n\n额外要求：" + extraRequirements;
  return prompt;
}

// ---- helpers shared by the commands ----

DigitalHumanService App::dhService() {
  // The configuration is read on every call, so a changed service address applies from the next
  // command on. Without a configuration manager the defaults of AppConfig are used.
  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();
  return NewDigitalHumanService(config.EffectiveAIServiceURL(), config.EffectiveDigitalHumanURL(), logFunc());
}

fs::path App::dhProjectDir() {
  std::error_code ec;
  // The relative path is resolved against the process's working directory. Nothing is created
  // here; callers make the folder when they need it.
  fs::path dir = fs::absolute(fs::path("projects") / "_lipsync_tts", ec);
  if (ec) throw Error("failed to resolve absolute path: " + systemErrorText(ec.value()));
  return dir;
}

fs::path App::lipSyncTaskDirectory(const std::string& projectID, const std::string& kind) {
  // With a project the store chooses the folder. Without one, a new random folder is made on each
  // call, so the results of two calls do not overwrite each other.
  if (!projectID.empty()) return store(*this).NewTaskDirectory(projectID, kind);
  return newTaskFolderIn(dhProjectDir());
}

// ---- the standalone render ----

namespace {

// What one render needs, filled by StartLipSync and shared with the polling task. The files are
// optional because the job is created first and given them afterwards. pollLipSync moves them out
// when it submits, so a job serves a single submission.
struct RenderJob {
  LipSyncService service;
  LipSyncRequest request;
  // The files the gate opened when the page asked; the service is handed exactly these.
  std::optional<SourceFile> audio, video;
  std::string projectID;
};

// The background half of StartLipSync. It submits the job once, then asks for progress until the
// service reports an end, and sends each step through emitLipSyncProgress, which also saves final
// results. When the application closes it returns without an event.
void pollLipSync(App& app, RenderJob& job, std::stop_token stop) {
  const Context ctx = Context().withStopToken(stop);
  // The state is taken by value, because emitLipSyncProgress fills in the project and may rewrite
  // a success into a failure.
  auto emitState = [&](ActiveLipSyncState s) { app.emitLipSyncProgress(job.projectID, s); };
  // Unlike running below, this does not set IsRunning. StartLipSync's busy check reads that flag,
  // so a failed state is what lets the next render start.
  auto failed = [](double progress, const std::string& message, const std::string& error) {
    ActiveLipSyncState s;
    s.Progress = progress;
    s.Status = "failed";
    s.Message = message;
    s.Error = error;
    return s;
  };
  auto running = [](double progress, const std::string& message) {
    ActiveLipSyncState s;
    s.IsRunning = true;
    s.Progress = progress;
    s.Status = "processing";
    s.Message = message;
    return s;
  };

  app.log("[StartLipSync] POST /api/lipsync (async submit)");
  LipSyncResponse submitted;
  try {
    // Both hand-overs stay alive until StartLipSync has returned. They are made inside the try, so
    // a file that cannot be handed over is reported as a failed submission.
    const MediaHandOver audio = handOverFile(std::move(*job.audio), MediaNeed::Audio);
    const MediaHandOver video = handOverFile(std::move(*job.video), MediaNeed::Video);
    submitted = job.service.StartLipSync(job.request, audio, video, ctx);
  } catch (const std::exception& e) {
    // The application is closing: the task ends without a final event.
    if (ctx.done()) return;
    // The state carries the reason twice: with a prefix in Message, for display, and bare in
    // Error.
    app.log(std::string("[StartLipSync] Task submission FAILED: ") + e.what());
    emitState(failed(0, std::string("任务提交失败: ") + e.what(), e.what()));
    return;
  }
  const std::string taskID = submitted.TaskID;
  if (taskID.empty()) {
    // Without an id there is nothing to poll: the render would stay running for ever.
    app.log(std::string("[StartLipSync] Task submission FAILED: ") + kNoTaskID);
    emitState(failed(0, std::string("任务提交失败: ") + kNoTaskID, kNoTaskID));
    return;
  }
  app.log("[StartLipSync] Task submitted, taskID=" + taskID + ", status=" + submitted.Status);
  // The first 8 characters of the id are enough to recognise the task: "abcdef123456" is shown as
  // "abcdef12". The min keeps a shorter id whole.
  emitState(
      running(0, "任务已提交 (ID:" + taskID.substr(0, std::min<size_t>(8, taskID.size())) + ")，等待引擎处理..."));

  // Told of every poll, good or bad, and hands back a line when one is to be logged. That keeps a
  // long outage from being logged here poll by poll without a say from this helper.
  PollFailureLog failures;
  const std::string key = "lipsync:" + taskID;
  int count = 0;
  // The highest progress reported so far. It is shown when a poll or the task fails, so the
  // display does not fall back to 0: after a reply of 40 a lost connection still shows 40.
  double best = 0;
  std::string lastLoggedStatus;
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  LipSyncProgressResponse final;
  for (;;) {
    // The wait comes before the first question as well. It gives false when the task is told to
    // stop, and the loop then ends without a final event.
    if (!ctx.sleepFor(app.lipSyncPollInterval)) return;
    std::optional<LipSyncProgressResponse> reply;
    std::exception_ptr failure;
    // The outcome is kept in reply or failure, not handled at once, so the failure log sees both
    // kinds before the loop decides. After this block exactly one of the two is set.
    try {
      reply = job.service.GetProgress(taskID);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::string line = failures.Observe(
        key, failure ? std::optional<std::string>(errorText(failure)) : std::nullopt, std::chrono::system_clock::now());
    if (!line.empty()) app.log(line);
    ++count;
    // GetProgress is not given the context, so a stop during the request is noticed here, before
    // anything more is sent to the page.
    if (ctx.done()) return;
    if (failure) {
      // An unknown task cannot come back, so this failure is final. Any other one is taken as
      // passing: the render stays "processing" and polling goes on with no limit on the number of
      // failures.
      if (isError(failure, errLipSyncTaskNotFound)) {
        const std::string text = errorText(failure);
        emitState(failed(best, text, text));
        return;
      }
      emitState(running(best, kReconnecting));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // Logs a poll when the status changes, and otherwise once 60 seconds have passed since the
    // last such line. lastLogged starts empty, so the first answered poll is logged as well.
    if (reply->Status != lastLoggedStatus || !lastLogged || now - *lastLogged >= std::chrono::seconds(60)) {
      app.log("[StartLipSync] Poll #" + std::to_string(count) + ": status=" + reply->Status +
              " progress=" + formatPercent(reply->Progress) + "% message=" + quoteGo(reply->Message));
      lastLoggedStatus = reply->Status;
      lastLogged = now;
    }
    // Updated before the status is looked at, so a reply that reports a failure at 70 is shown as
    // failed at 70.
    best = std::max(best, reply->Progress);
    if (reply->Status == "failed") {
      app.log("[StartLipSync] FAILED taskID=" + taskID + " message=" + reply->Message);
      emitState(failed(best, "制作失败: " + reply->Message, reply->Message));
      return;
    }
    // The service and the transport's GPU follower both treat "completed" as a finished task.
    if (reply->Status == "success" || reply->Status == "completed") {
      final = *reply;
      break;
    }
    emitState(running(reply->Progress, reply->Message));
  }

  app.log("[StartLipSync] SUCCESS taskID=" + taskID + " resultPath=" + final.ResultPath +
          " pollCount=" + std::to_string(count));
  // A finished task without a path leaves nothing to show or save, so it is turned into a failure
  // at 100 percent.
  if (final.ResultPath.empty()) {
    app.log("[StartLipSync] ERROR: status=success but result_path empty");
    emitState(failed(100, "服务端返回成功但视频路径为空", "empty result_path on success"));
    return;
  }
  // The service's path is looked up on this machine, so a success counts when the file can be
  // found here, not merely when the service names it.
  if (missing(final.ResultPath)) {
    app.log("[StartLipSync] ERROR: result file not found: " + final.ResultPath);
    emitState(failed(100, "输出视频文件未找到", "file not found: " + final.ResultPath));
    return;
  }
  // Still provisional: emitLipSyncProgress saves the result first and changes this to "failed"
  // when the store refuses it.
  ActiveLipSyncState done;
  done.Progress = 100;
  done.Status = "success";
  done.Message = "制作完成";
  done.ResultPath = final.ResultPath;
  emitState(done);
}

}  // namespace

// Publishes a state in three steps: save a final result, remember the state, send the event. The
// state is changed in place, so what is remembered and what is sent agree.
void App::emitLipSyncProgress(const std::string& projectID, ActiveLipSyncState& state) {
  state.ProjectID = projectID;
  // Steps on the way are not written to the project; "processing" is saved once, by StartLipSync.
  if (state.Status == "success" || state.Status == "failed") {
    try {
      // The service's answer passes the record rule the page's edits pass.
      store(*this).SetRenderResult(projectID, state.Status, state.ResultPath, addedRecordPathCheck(*this));
    } catch (const std::exception& e) {
      log(std::string("[LipSync] 保存项目结果失败: ") + e.what());
      // A result that could not be saved is reported as a failure even if the render went well,
      // since the project would not show it later. The exception stops here, because the polling
      // task has no caller to hand it to.
      state.Status = "failed";
      state.Error = e.what();
      state.Message = std::string("保存对口型项目结果失败：") + e.what();
    }
  }
  {
    // The map is updated before the event goes out, so a page that reacts by calling
    // GetLipSyncProjectProgress finds this state or a newer one. The lock is released before emit.
    std::lock_guard lock(lipSyncStateMu);
    lipSyncStates[projectID] = state;
  }
  emit("lipsync:progress", payloadOf(toJson(state)));
}

// Checks the request, takes the single render slot, and leaves the work to pollLipSync in a task.
// True means the render was accepted; its outcome arrives as lipsync:progress events and in
// GetLipSyncProjectProgress.
bool App::StartLipSync(const std::string& audioPath, const std::string& videoPath, bool fineTune, int64_t faceID,
                       const std::string& serviceMode, const std::string& projectID) {
  RequireLocalProjectMode(serviceMode);
  const std::string mode = serviceMode.empty() ? "local" : serviceMode;
  if (mode != "local" && mode != "remote") {
    throw Error("无效的 AI 服务选项 " + quoteGo(serviceMode) + "，请选择 local 或 remote");
  }
  log("[StartLipSync] ===== CALLED FROM FRONTEND =====");
  log("[StartLipSync]   audioPath: " + audioPath);
  log("[StartLipSync]   videoPath (face video): " + videoPath);
  log("[StartLipSync]   fineTune: " + boolText(fineTune) + ", faceID: " + std::to_string(faceID) +
      ", serviceMode: " + serviceMode);
  // Checked before the gate, so a wrong path gets a message that names the audio or the video.
  if (missing(audioPath)) throw Error("音频文件不存在: " + audioPath);
  if (missing(videoPath)) throw Error("视频文件不存在: " + videoPath);
  // Both grants are checked before either file is opened, so a refused video does not leave the
  // audio opened for nothing.
  checkSourceGranted(*this, audioPath);
  checkSourceGranted(*this, videoPath);
  // Held from here on: the render is handed these very files, whatever the names lead to later.
  SourceFile audio = openGrantedSource(*this, audioPath, kMaxAudioSourceBytes);
  SourceFile video = openGrantedSource(*this, videoPath, kMaxMediaSourceBytes);
  // The request holds an int, and the cast further down would change a larger number without
  // notice. 2147483648, for example, is refused here.
  if (faceID < INT32_MIN || faceID > INT32_MAX) throw Error("invalid argument faceID: out of range");

  fs::path projectDir;
  try {
    // Resolved before the slot is taken, so an unknown project can fail here with nothing to undo.
    projectDir = store(*this).ProjectDirectory(projectID);
  } catch (const std::exception& e) {
    throw wrap("failed to resolve path", e);
  }
  std::error_code ec;
  makeFolders(projectDir, ec);

  {
    // The search for a running render and the reservation happen under one lock. With two separate
    // locks, two calls could both find the slot free and both start.
    std::lock_guard lock(lipSyncStateMu);
    for (const auto& [id, s] : lipSyncStates) {
      if (s.IsRunning) throw Error(kRenderBusy);
    }
    ActiveLipSyncState s;
    s.ProjectID = projectID;
    s.IsRunning = true;
    s.Status = "processing";
    // Replaces what was left of the project's previous render, so an old result or error is no
    // longer returned while the new one runs.
    lipSyncStates[projectID] = s;
  }

  // The slot is taken from here on. A failure has to replace the running state, or later starts
  // would be refused as busy; that is why the error goes through emitLipSyncProgress before it is
  // thrown on.
  try {
    store(*this).SetRenderResult(projectID, "processing", "");
  } catch (const std::exception& e) {
    ActiveLipSyncState s;
    s.Status = "failed";
    s.Message = e.what();
    s.Error = e.what();
    emitLipSyncProgress(projectID, s);
    throw;
  }

  const AppConfig config = configManager ? configManager->GetConfig() : AppConfig();
  // Shared, because the task outlives this call and the lambda keeps its own reference to the job.
  auto job = std::make_shared<RenderJob>();
  job->service.BaseURL = config.EffectiveDigitalHumanURL();
  job->service.client = NewLocalAIHTTPClient(std::chrono::milliseconds(0));
  job->service.logFn = logFunc();
  job->request.ProjectPath = projectDir.string();
  job->request.AudioPath = audioPath;
  job->request.VideoPath = videoPath;
  // The files opened at the gate move into the job and stay open until the task takes them for
  // submission.
  job->audio.emplace(std::move(audio));
  job->video.emplace(std::move(video));
  job->request.FineTune = fineTune;
  job->request.TargetFaceID = static_cast<int>(faceID);
  job->projectID = projectID;

  ActiveLipSyncState accepted;
  accepted.IsRunning = true;
  accepted.Status = "processing";
  accepted.Message = "正在提交任务到数字人引擎...";
  // Sent before the task is spawned, so it cannot arrive after the task's own first event and set
  // the display back.
  emitLipSyncProgress(projectID, accepted);
  // spawn refuses new work once the application is closing. The failed state then frees the slot
  // and the page gets the same text as an error.
  if (!tasks.spawn([this, job](std::stop_token stop) { pollLipSync(*this, *job, stop); })) {
    ActiveLipSyncState s;
    s.Status = "failed";
    s.Message = "正在关闭客户端，不能开始对口型制作";
    s.Error = s.Message;
    emitLipSyncProgress(projectID, s);
    throw Error(s.Message);
  }
  return true;
}

// Returns a copy taken under the lock. The last state stays after a render ends, so a page opened
// later still gets the result; a project with no render yet reads as "idle", and that answer is
// not stored.
ActiveLipSyncState App::GetLipSyncProjectProgress(const std::string& projectID) {
  std::lock_guard lock(lipSyncStateMu);
  if (auto it = lipSyncStates.find(projectID); it != lipSyncStates.end()) return it->second;
  ActiveLipSyncState idle;
  idle.ProjectID = projectID;
  idle.Status = "idle";
  return idle;
}

bool App::CheckAIServerReady() {
  std::shared_ptr<LocalAIService> client = localAIClient();
  // No client reads as "not ready". A check that fails is thrown on instead, so the page can tell
  // a service that is still loading from one that could not be asked.
  if (!client) return false;
  log("[AIServer] Checking server ready state (for digital human): GET " + client->BaseURL() + "/api/ready");
  try {
    const bool ready = client->CheckReady();
    log("[AIServer] Server ready check success (for digital human): ready=" + boolText(ready));
    return ready;
  } catch (const std::exception& e) {
    log(std::string("[AIServer] Server ready check failed (for digital human): ") + e.what());
    throw;
  }
}

// ---- face video, dialogs, scratch voice ----

std::string App::ExtractFaceVideoAudio(const std::string& videoPath, const std::string& projectID) {
  log("[ExtractFaceVideoAudio] ===== CALLED FROM FRONTEND =====");
  log("[ExtractFaceVideoAudio]   videoPath: " + videoPath);
  // The file is opened once and then read through readerPath, so the video that was checked is the
  // one the sound is taken from.
  const SourceFile video = openGrantedSource(*this, videoPath, kMaxMediaSourceBytes);
  checkUserVideo(video);
  // Made after the video has passed its check, so a refused file leaves no empty task folder
  // behind.
  const fs::path folder = lipSyncTaskDirectory(projectID, "audio");
  try {
    std::string audio = ExtractLipSyncReferenceAudio(video.readerPath(), folder.string());
    log("[ExtractFaceVideoAudio] ===== SUCCESS: " + audio + " =====");
    return audio;
  } catch (const std::exception& e) {
    log(std::string("[ExtractFaceVideoAudio]   FFmpeg FAILED: ") + e.what());
    throw;
  }
}

std::string App::GenerateFaceVideoProxy(const std::string& videoPath, const std::string& projectID) {
  const SourceFile video = openGrantedSource(*this, videoPath, kMaxMediaSourceBytes);
  checkUserVideo(video);
  const fs::path folder = lipSyncTaskDirectory(projectID, "inputs");
  // Named after the source without its extension: "clip.mov" gives "clip_proxy.mp4". Two sources
  // with the same stem share a name within one folder.
  const fs::path proxy = folder / (fs::path(videoPath).stem().string() + "_proxy.mp4");
  std::error_code ec;
  // A proxy already there is returned as it is and not compared with the source.
  if (!fs::exists(proxy, ec)) {
    try {
      // Made beside its name and renamed over it once whole, so a link there is never written through.
      const FFmpegWrapper maker = NewFFmpegWrapper().withOutputFormatFor(proxy.filename().string());
      replaceFileWith(proxy, [&](const std::string& out) {
        maker.GenerateProxyVideoWithProgress(video.readerPath(), out, nullptr, 0);
      });
    } catch (const std::exception& e) {
      throw wrap("生成预览代理视频失败", e);
    }
  }
  return proxy.string();
}

std::string App::SelectFile(const std::string& title, const std::string& pattern) {
  log("[SelectFile] Opening dialog title=" + title + ", pattern=" + pattern);
  // A dialog that gives no path back is turned into an empty string, which the page receives as
  // "nothing chosen".
  std::string chosen = dialogShell(*this).openFileDialog(title, {{"Supported Files", pattern}}).value_or("");
  // Recorded before the path is returned, so the grant is in place by the time the page can use
  // the path in another command.
  pathGrants.grantOpenedFile(chosen);
  return chosen;
}

std::string App::SelectDirectory(const std::string& title, FolderUse use) {
  log("[SelectDirectory] Opening dialog title=" + title);
  std::string chosen = dialogShell(*this).openDirectoryDialog(title).value_or("");
  // The purpose decides the grant: a folder of media gets the read grant, while a folder to save
  // into gets grantFolder.
  if (use == FolderUse::ReadMedia) {
    pathGrants.grantReadFolder(chosen);
  } else {
    pathGrants.grantFolder(chosen);
  }
  return chosen;
}

std::string App::SelectSaveLocation(const std::string& defaultName) {
  log("[SelectSaveLocation] Opening save dialog defaultName=" + defaultName);
  std::string chosen =
      dialogShell(*this).saveFileDialog("保存对口型视频", defaultName, {{"Video Files", "*.mp4"}}).value_or("");
  // Grants the one name chosen in the save dialog, not its folder.
  pathGrants.grantSaveTarget(chosen);
  return chosen;
}

// Speaks a free text by posing as a project with a single segment: translation.json describes it
// on disk, and the CloneOne request repeats it. Returns the path of the sound file. Calls wait for
// each other, so a long one delays the next.
std::string App::GenerateTts(const std::string& text, const std::string& language, const std::string& model,
                             bool enableFineDubbing) {
  log("[GenerateTts] Starting TTS generation text=" + quoteGo(text) + ", lang=" + language + ", model=" + model);
  // One scratch folder and one translation.json for every call: a second call would rewrite the
  // file the first one's request is reading.
  std::lock_guard lock(ttsMu);
  fs::path dir;
  try {
    dir = dhProjectDir();
  } catch (const std::exception& e) {
    throw wrap("failed to resolve absolute path", e);
  }
  try {
    ensureFolder(dir);
  } catch (const std::exception& e) {
    throw wrap("failed to create directory", e);
  }
  // The id, times, speaker and text here match the request built below; a change to one needs the
  // same change to the other.
  OJ segment = OJ::object();
  segment["id"] = "tts_segment";
  segment["start"] = 0;
  segment["end"] = 10;
  segment["text"] = "";
  segment["translation"] = text;
  segment["speaker"] = "SPEAKER_00";
  segment["is_bgm"] = false;
  try {
    writeJsonFile(dir / "translation.json", OJ::array({segment}), 0644);
  } catch (const std::exception& e) {
    throw wrap("failed to write translation.json", e);
  }
  std::error_code ec;
  // Puts a one-byte vocal.wav in place when there is none, and leaves an existing one alone. A
  // failure is logged and the call goes on, unlike a failure to write translation.json, which ends
  // it.
  if (!fs::exists(dir / "vocal.wav", ec)) {
    try {
      writeFileAtomic(dir / "vocal.wav", std::string(1, '\0'), 0644);
    } catch (const std::exception& e) {
      log(std::string("[GenerateTts] could not create vocal.wav: ") + e.what());
    }
  }

  if (!localAIService) throw Error("local AI service not available");
  CloneOneRequest req;
  req.ProjectPath = dir.string();
  SubtitleItem seg;
  seg.id = "tts_segment";
  seg.startTime = 0;
  seg.endTime = 10;
  seg.textTranslated = text;
  seg.speakerId = "SPEAKER_00";
  req.Segments = {seg};
  // Names the single segment in req.Segments as the one to speak, so it must equal seg.id.
  req.TargetID = "tts_segment";
  req.TgtLang = language;
  req.Model = model;
  req.SpeakerID = "SPEAKER_00";
  req.TextTranslated = text;
  req.StartTime = 0;
  req.EndTime = 10;
  req.IsTextTranslatedModified = true;
  req.EnableFineDubbing = enableFineDubbing;
  SubtitleItem result;
  try {
    result = localAIService->CloneOne(req);
  } catch (const std::exception& e) {
    log(std::string("[GenerateTts] Voice cloning failed: ") + e.what());
    throw wrap("voice cloning failed", e);
  }
  // A reply without a path would otherwise reach the page as a success with nothing to play.
  if (result.cloneAudioPath.empty()) throw Error("cloned audio path is empty");
  log("[GenerateTts] Successfully generated TTS audio: " + result.cloneAudioPath);
  return result.cloneAudioPath;
}

// ---- scripts ----

TranscribeResult App::ExtractContentScript(const std::string& videoPath, const std::string& serviceMode,
                                           const std::string& srcLang, const std::string& asrProvider,
                                           const std::string& projectID) {
  // The steps run from cheap to costly: mode, grant, service, provider and language are settled
  // before the video is probed, FFmpeg runs and the transcription starts.
  RequireLocalProjectMode(serviceMode);
  requireExactLocalMode(serviceMode);
  // Refused before any service is asked; a path naming nothing is left to the file check below.
  if (!videoPath.empty() && !missing(videoPath)) checkSourceGranted(*this, videoPath);
  std::shared_ptr<LocalAIService> client = getReadyLocalAIService();
  const AIServiceConfigGetBody config = client->getAIServiceConfigBody();
  // Checked against the configuration the service holds now, and the value returned here, not the
  // page's text, goes to the transcription.
  const std::string engine = ValidateContentASRProvider(asrProvider, &config);
  // A language of spaces counts as not chosen. There is no default here, unlike in
  // GenerateDigitalHumanSubtitles, which falls back to "zh".
  if (gostr::trimSpace(srcLang).empty()) throw Error("请选择参考视频语种");

  log("[ExtractContentScript] ===== CALLED FROM FRONTEND =====");
  log("[ExtractContentScript]   videoPath: " + videoPath + ", serviceMode: " + serviceMode + ", srcLang: " + srcLang +
      ", asrProvider: " + asrProvider);
  // Read as real media with sound before FFmpeg extracts it: a list posing as a video is refused
  // in words, not with FFmpeg's output. The extraction reads the file the gate opened.
  if (!videoPath.empty() && missing(videoPath)) throw Error("文件不存在: " + videoPath);
  const SourceFile video = openGrantedSource(*this, videoPath, kMaxMediaSourceBytes);
  probeMediaFile(video, MediaNeed::Audio);
  fs::path folder;
  try {
    // Taken after the probe, so a file without usable sound leaves no task folder.
    folder = lipSyncTaskDirectory(projectID, "audio");
    ensureFolder(folder);
  } catch (const std::exception& e) {
    log(std::string("[ExtractContentScript]   ERROR resolving project dir: ") + e.what());
    throw;
  }
  std::string wav;
  try {
    wav = ExtractLipSyncReferenceAudio(video.readerPath(), folder.string());
  } catch (const std::exception& e) {
    log(std::string("[ExtractContentScript]   FFmpeg FAILED: ") + e.what());
    throw wrap("提取视频音频失败", e);
  }
  log("[ExtractContentScript]   Audio extracted OK: " + wav);
  log("[ExtractContentScript]   Step 2: Calling /api/digital_human/transcribe (local) ...");
  TranscribeResult result;
  try {
    // The service is given the extracted sound, not the video, so the transcription depends on the
    // wav file written just before.
    result = dhService().TranscribeMedia(wav, "voice", srcLang, engine);
  } catch (const std::exception& e) {
    log(std::string("[ExtractContentScript] ===== FAILED: ") + e.what() + " =====");
    throw;
  }
  // Set here to the extracted file, so the caller gets the sound together with the text. The
  // length logged below is in bytes: one Chinese character in UTF-8 usually counts as 3.
  result.AudioPath = wav;
  log("[ExtractContentScript] ===== SUCCESS: textLen=" + std::to_string(result.Text.size()) + ", audioPath=" + wav +
      ", subtitleCount=" + std::to_string(result.SubtitleCount) + " =====");
  return result;
}

std::string App::GenerateDigitalHumanScript(const std::string& extraRequirements, const std::string& style,
                                            const std::string& referenceText, const std::string& provider) {
  log("[GenerateDigitalHumanScript] ===== CALLED FROM FRONTEND =====");
  log("[GenerateDigitalHumanScript]   style: " + style);
  log("[GenerateDigitalHumanScript]   extraRequirements: " + extraRequirements);
  log("[GenerateDigitalHumanScript]   referenceText (" + std::to_string(referenceText.size()) +
      " chars): " + cutForLog(referenceText, 200));
  // Built before the service is asked, so the log shows the size of the prompt even when the
  // service turns out not to be ready.
  const std::string prompt = digitalHumanScriptPrompt(extraRequirements, style, referenceText);
  log("[GenerateDigitalHumanScript]   fullPrompt (" + std::to_string(prompt.size()) + " chars)");

  std::shared_ptr<LocalAIService> client = getReadyLocalAIService();
  const AIServiceConfigGetBody config = client->getAIServiceConfigBody();
  // Refused with a hint at the settings before a model is selected, since there is nothing to
  // select from.
  if (config.TranslationLLM.empty()) throw Error("请先在本地 .config 中配置大模型翻译服务商");
  const DigitalHumanScriptModel selected = SelectDigitalHumanScriptModel(config, provider);
  log("[GenerateDigitalHumanScript] provider=" + selected.Provider + " model=" + selected.ModelName);
  std::string script;
  try {
    // The service is told the provider; the model name chosen with it is used in the log line
    // above and is not sent from here.
    script = dhService().CallLLM(prompt, selected.Provider);
  } catch (const std::exception& e) {
    log(std::string("[GenerateDigitalHumanScript] ===== FAILED: ") + e.what() + " =====");
    throw;
  }
  log("[GenerateDigitalHumanScript] ===== SUCCESS: " + std::to_string(script.size()) + " chars =====");
  return script;
}

// ---- voice cloning ----

namespace {

CloneProgressState clonePayload(bool running, double progress, const std::string& status, const std::string& message) {
  CloneProgressState s;
  s.IsRunning = running;
  s.Progress = progress;
  s.Status = status;
  s.Message = message;
  return s;
}

}  // namespace

// Clones the voice while a ticker reports progress. With a reference file the open file is handed
// over; without one the path is passed to the service. ctx reaches the clone request, so a caller
// that can be stopped can end the wait. The events run from loading, through the readings, to one
// final event.
std::string App::cloneDigitalHumanVoice(const Context& ctx, const std::string& text, const std::string& refAudioPath,
                                        const std::string& model, const std::string& language,
                                        const std::string& serviceMode, const std::string& projectID,
                                        std::optional<SourceFile> reference) {
  RequireLocalProjectMode(serviceMode);
  requireExactLocalMode(serviceMode);
  getAIServiceForMode("local");
  log("[CloneDigitalHumanVoice] ===== CALLED FROM FRONTEND =====");
  log("[CloneDigitalHumanVoice]   text (" + std::to_string(text.size()) + " chars): " + cutForLog(text, 200));
  log("[CloneDigitalHumanVoice]   referenceAudioPath: " + refAudioPath);
  log("[CloneDigitalHumanVoice]   model: " + model + ", lang: " + language + ", serviceMode: " + serviceMode);
  // Covers an empty path too, since stat fails for it, so a call without a reference ends before
  // any folder or event is made.
  if (missing(refAudioPath)) {
    log("[CloneDigitalHumanVoice]   ERROR: reference audio not found: " + refAudioPath);
    throw Error("参考音频文件不存在: " + refAudioPath);
  }
  fs::path folder;
  try {
    folder = lipSyncTaskDirectory(projectID, "audio");
    ensureFolder(folder);
  } catch (const std::exception& e) {
    log(std::string("[CloneDigitalHumanVoice]   ERROR resolving project dir: ") + e.what());
    throw;
  }

  // Sent before the ticker exists, so the page shows a running clone at once and no reading can
  // come ahead of it.
  emit("dhclone:progress", payloadOf(toJson(clonePayload(true, 0, "loading_model", "正在加载克隆模型..."))));
  const DigitalHumanService client = dhService();
  std::string output;
  std::exception_ptr failure;
  {
    // Readings of the server's dh_clone step while the request runs. The ticker is stopped (and
    // its reading in flight finished) before the final event, so nothing can follow that event.
    Ticker poller(cloneProgressInterval, [this] {
      try {
        // Uses a service object of its own, because the clone request is still busy on the calling
        // side while the readings are taken.
        const CloneProgressResponse p = dhService().GetCloneProgress();
        // The server may report its end before the request returns. That reading is passed on as
        // no longer running, and the final event below still follows with the outcome of the
        // request itself.
        const bool running = p.Status != "completed" && p.Status != "failed";
        emit("dhclone:progress", payloadOf(toJson(clonePayload(running, p.Progress, p.Status, p.Message))));
      } catch (const std::exception&) {
        // A missed reading is skipped; the next tick asks again.
      }
    });
    try {
      // The reference is moved out here, so it can be handed over once.
      output = reference
                   ? client.CloneVoiceContext(ctx, folder.string(), text,
                                              handOverFile(std::move(*reference), MediaNeed::Audio), language, model)
                   : client.CloneVoiceContext(ctx, folder.string(), text, refAudioPath, language, model);
    } catch (...) {
      // Kept instead of thrown on at once: the ticker has to stop and the failed event has to go
      // out first, or the page would keep showing a running clone.
      failure = std::current_exception();
    }
    poller.stop();
  }
  if (failure) {
    const std::string reason = errorText(failure);
    log("[CloneDigitalHumanVoice] ===== FAILED: " + reason + " =====");
    emit("dhclone:progress", payloadOf(toJson(clonePayload(false, 0, "failed", "克隆失败: " + reason))));
    // Throws the original exception again, so the caller still sees its type and not just the
    // text.
    std::rethrow_exception(failure);
  }
  log("[CloneDigitalHumanVoice] ===== SUCCESS: " + output + " =====");
  emit("dhclone:progress", payloadOf(toJson(clonePayload(false, 100, "completed", "声音克隆完成"))));
  return output;
}

std::string App::CloneDigitalHumanVoice(const std::string& text, const std::string& refAudioPath,
                                        const std::string& model, const std::string& language,
                                        const std::string& serviceMode, const std::string& projectID) {
  // The page's reference is held as the gate opened it; the service is handed that very file.
  std::optional<SourceFile> reference;
  // An empty path or one naming nothing leaves reference unset; the missing check in
  // cloneDigitalHumanVoice is what answers those.
  if (!refAudioPath.empty() && !missing(refAudioPath)) {
    checkSourceGranted(*this, refAudioPath);
    reference.emplace(openGrantedSource(*this, refAudioPath, kMaxAudioSourceBytes));
  }
  // The default context has no stop token attached here, unlike the one pollLipSync builds for its
  // task.
  return cloneDigitalHumanVoice(Context(), text, refAudioPath, model, language, serviceMode, projectID,
                                std::move(reference));
}

// ---- subtitles and export ----

DHSubtitleResult App::GenerateDigitalHumanSubtitles(const std::string& scriptText, const std::string& audioPath,
                                                    const std::string& srcLang, const std::string& asrProvider,
                                                    const std::string& serviceMode, const std::string& projectID) {
  // Refused before any service is asked; a path naming nothing is left to the checks below.
  if (!audioPath.empty() && !missing(audioPath)) checkSourceGranted(*this, audioPath);
  // The service for the mode is asked for before the empty and missing checks, so a problem with
  // the service is reported ahead of a bad path.
  getAIServiceForMode(serviceMode);
  log("[GenerateDigitalHumanSubtitles] ===== CALLED FROM FRONTEND =====");
  log("[GenerateDigitalHumanSubtitles]   scriptLen=" + std::to_string(scriptText.size()) + ", audioPath=" + audioPath +
      ", srcLang=" + srcLang + ", asrProvider=" + asrProvider);
  if (audioPath.empty()) throw Error("配音音频路径不能为空");
  if (missing(audioPath)) throw Error("配音音频文件不存在: " + audioPath);
  SourceFile audio = openGrantedSource(*this, audioPath, kMaxAudioSourceBytes);
  // Defaults for a page that sends no language or provider. Both are passed to the service as
  // given otherwise, without a check here.
  const std::string lang = srcLang.empty() ? "zh" : srcLang;
  const std::string provider = asrProvider.empty() ? "qk-a01" : asrProvider;
  // Before the task folder is made, so a refused mode leaves none behind.
  requireExactLocalMode(serviceMode);
  const fs::path folder = lipSyncTaskDirectory(projectID, "subtitles");
  ensureFolder(folder);
  try {
    DHSubtitleResult result = dhService().GenerateSubtitles(
        folder.string(), scriptText, handOverFile(std::move(audio), MediaNeed::Audio), lang, provider);
    log("[GenerateDigitalHumanSubtitles] ===== SUCCESS: " + std::to_string(result.Subtitles.size()) +
        " subtitles =====");
    return result;
  } catch (const std::exception& e) {
    log(std::string("[GenerateDigitalHumanSubtitles] ===== FAILED: ") + e.what() + " =====");
    throw;
  }
}

namespace {

// What "save" copies out is a result: a video or sound file, or the subtitle file beside an export;
// never a file of another kind (where it may come from is checkSourceGranted's).
void checkSavedResult(const SourceFile& source) {
  // The kind is judged by the file that was opened, not by a link's name: a link "a.srt" that
  // leads to "b.mp4" is treated as a video. The given path serves when the real one is not known.
  const std::string real = source.resolvedPath();
  std::string ext = fs::path(real.empty() ? source.path() : real).extension().string();
  // The cast to unsigned char is needed, since tolower is undefined for negative values, which
  // bytes above 127 can be. ".SRT" becomes ".srt".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".srt" || ext == ".ass" || ext == ".vtt") {
    // Subtitle files are text and would fail the media probe, so they get a size limit of their
    // own instead.
    if (source.size() > kMaxDataSourceBytes) throw Error("文件过大: " + source.path());
    return;
  }
  probeMediaFile(source, MediaNeed::Any);
}

// The folder a checked write goes into, held open, and the application's own sub-folder entered.
WriteFolder outputFolder(const WriteTarget& target) {
  WriteFolder folder(target.folder);
  // The move is needed: a plain name in the conditional would ask for a copy of the open folder.
  // With a sub-folder named, the one that is returned is the sub-folder, entered from the folder
  // held open.
  return target.ownSubfolder.empty() ? std::move(folder) : folder.ownSubfolder(target.ownSubfolder);
}

// Burns the items into the video as `output` (steps shared by both exports): frame size, ASS file
// in a temporary folder, the burn into a temporary file beside the output.
void burnLipSyncSubtitles(App& app, const char* tag, const std::string& tempPattern, const std::string& video,
                          const std::vector<SubtitleItem>& items, const SubtitleStyle& style,
                          const WriteTarget& output) {
  const FFmpegWrapper ffmpeg = NewFFmpegWrapper();
  // Used when the frame size cannot be read. GetVideoResolution throws before the assignment, so
  // both values stay as set here and the export still goes on.
  int width = 1920, height = 1080;
  try {
    std::tie(width, height) = ffmpeg.GetVideoResolution(video);
  } catch (const std::exception& e) {
    app.log(std::string(tag) + " video resolution unavailable, using 1920x1080: " + e.what());
  }
  // Lives until the function returns, so the subtitle file is still there while FFmpeg burns it,
  // and goes away when a step throws as well.
  TempFolder temp(tempPattern);
  const std::string ass = (temp.path() / "subtitles.ass").string();
  try {
    GenerateASSFile(items, ass, width, height, style);
  } catch (const std::exception& e) {
    throw wrap("生成字幕文件失败", e);
  }
  app.log(std::string(tag) + " ASS generated at " + ass + ", " + std::to_string(items.size()) + " segments");
  try {
    const WriteFolder folder = outputFolder(output);
    // The burn writes to a temporary name, which need not show the wanted format, so the format is
    // taken from the final name.
    const FFmpegWrapper burner = ffmpeg.withOutputFormatFor(output.name);
    // The video and the subtitles are read while the result goes to tmp, so the output's name is
    // not written to directly by FFmpeg.
    folder.replaceWith(output.name, [&](const std::string& tmp) { burner.BurnSubtitles(video, ass, tmp); });
  } catch (const std::exception& e) {
    throw wrap("烧录字幕失败", e);
  }
  app.log(std::string(tag) + " Export completed: " + output.path().string());
}

// A result copied out to where the page asked, once that was checked: nothing when it is the
// result itself.
void saveResultTo(App& app, const SourceFile& source, const WriteTarget& target) {
  // The save dialog lets the user pick the result itself; copying it onto itself would truncate
  // the only copy.
  if (source.isAt(target.path().string())) {
    app.log("[SaveLipSyncResult] target is the source itself; nothing to copy");
    return;
  }
  // Copies from the open file, not from a path, so what was checked is what is saved.
  outputFolder(target).copyFrom(target.name, source.fd(), kOutputMode);
}

}  // namespace

void App::ExportLipSyncWithSubtitle(const std::string& resultVideo, const std::string& scriptText,
                                    const std::string& requestedOutput) {
  log("[ExportLipSyncWithSubtitle] resultVideo=" + resultVideo + ", scriptLen=" + std::to_string(scriptText.size()) +
      ", output=" + requestedOutput);
  if (missing(resultVideo)) throw Error("源视频文件不存在: " + resultVideo);
  // A result to export is the application's own output, or a file the user pointed to.
  checkSourceGranted(*this, resultVideo);
  const WriteTarget output = pathGrants.checkWriteTarget(requestedOutput);
  // Read from here on through the file the gate opened, never by its name again.
  const SourceFile video = openGrantedSource(*this, resultVideo, kMaxMediaSourceBytes);
  // No text means nothing to burn, so the video is copied unchanged instead of being encoded
  // again.
  if (scriptText.empty()) {
    checkSavedResult(video);
    saveResultTo(*this, video, output);
    return;
  }
  double duration = 0;
  try {
    duration = NewFFmpegWrapper().GetVideoDuration(video.readerPath());
  } catch (const std::exception& e) {
    log(std::string("[ExportLipSyncWithSubtitle] video duration unavailable: ") + e.what());
  }
  // Written as a negation so that a NaN falls back too, along with 0 and negative values. Without
  // a usable length the shares in splitScriptToSubtitles would be worthless.
  if (!(duration > 0)) {
    log("[ExportLipSyncWithSubtitle] using a duration of 30s");
    // The lines are then spread over 30 seconds, whatever the video's true length.
    duration = 30;
  }
  const std::vector<SubtitleItem> items = splitScriptToSubtitles(splitBySentence(scriptText), duration);
  burnLipSyncSubtitles(*this, "[ExportLipSyncWithSubtitle]", "lipsync_export_", video.readerPath(), items,
                       scriptExportStyle(), output);
}

void App::ExportLipSyncWithTimedSubtitle(const std::string& resultVideo, const std::string& payload,
                                         const std::string& requestedOutput) {
  log("[ExportLipSyncWithTimedSubtitle] resultVideo=" + resultVideo + ", output=" + requestedOutput);
  if (missing(resultVideo)) throw Error("源视频文件不存在: " + resultVideo);
  // A result to export is the application's own output, or a file the user pointed to.
  checkSourceGranted(*this, resultVideo);
  // Decoded before the target is checked and the video opened, so a malformed payload ends the
  // export with nothing written.
  const TimedSubtitlePayload decoded = decodeTimedSubtitlePayload(payload);
  const WriteTarget output = pathGrants.checkWriteTarget(requestedOutput);
  const SourceFile video = openGrantedSource(*this, resultVideo, kMaxMediaSourceBytes);
  // An empty list, a null payload or an object without "subtitles" all end here as a plain copy,
  // like an empty script in the other export.
  if (decoded.subtitles.empty()) {
    checkSavedResult(video);
    saveResultTo(*this, video, output);
    return;
  }
  // The filled style is used twice: on each item, and as the style for the whole ASS file. Filling
  // it once keeps the two equal.
  const SubtitleStyle style = timedExportStyle(decoded.style);
  burnLipSyncSubtitles(*this, "[ExportLipSyncWithTimedSubtitle]", "lipsync_export_timed_", video.readerPath(),
                       timedSubtitleItems(decoded.subtitles, style), style, output);
}

void App::SaveLipSyncResult(const std::string& sourcePath, const std::string& requestedTarget) {
  log("[SaveLipSyncResult] Copying " + sourcePath + " to " + requestedTarget);
  if (missing(sourcePath)) throw Error("source file not found: " + sourcePath);
  // What is saved out is the application's own output, or a file the user pointed to.
  checkSourceGranted(*this, sourcePath);
  // "Save all" writes into a folder the user picked, with a sub-folder of its own for subtitles.
  const WriteTarget target = pathGrants.checkWriteTarget(requestedTarget, {kSubtitleFolderName});
  // The copy reads the file the gate opened, never the name again.
  const SourceFile source = openGrantedSource(*this, sourcePath, kMaxMediaSourceBytes);
  // Checked before the copy starts, so a refused kind of file creates nothing at the target.
  checkSavedResult(source);
  saveResultTo(*this, source, target);
}

void App::OpenFolder(const std::string& path) {
  log("[OpenFolder] Opening path: " + path);
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // For a file, the folder around it is shown. A path that names nothing goes on to
  // OpenLogDirectoryWithPath, which refuses it.
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    OpenLogDirectoryWithPath(fs::path(path).parent_path().string());
    return;
  }
  OpenLogDirectoryWithPath(path);
}

void App::OpenLogDirectoryWithPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // The opener runs whatever it is handed; only a folder is shown, never a file started.
  const auto st = fs::status(abs, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) abs = abs.parent_path();
  // Tests the final path, after a file has been replaced by its folder, so a missing path and a
  // missing parent both end in this error.
  if (!fs::is_directory(abs, ec)) throw Error("文件夹不存在: " + abs.string());
  // When this hook is set it takes the place of the system's file manager.
  if (openInFileManager) {
    openInFileManager(abs);
  } else {
    openFolderInFileManager(abs);
  }
}

// ---- bindings ----

void registerLipSyncBindings(App& app) {
  // The lambdas below keep a reference to app, so it must outlive the bindings. The names given to
  // bindMethod stand in the same order as the lambda's parameters, and the two have to be changed
  // together.
  Bindings& b = app.bindings();
  bindMethod(
      b, "StartLipSync", {"audioPath", "videoPath", "fineTune", "faceID", "serviceMode", "projectID"},
      [&app](const std::string& audio, const std::string& video, bool fineTune, int faceID, const std::string& mode,
             const std::string& id) { return app.StartLipSync(audio, video, fineTune, faceID, mode, id); });
  bindMethod(b, "GetLipSyncProjectProgress", {"projectID"},
             [&app](const std::string& id) { return app.GetLipSyncProjectProgress(id); });
  bindMethod(b, "CheckAIServerReady", [&app] { return app.CheckAIServerReady(); });
  bindMethod(b, "ExtractFaceVideoAudio", {"videoPath", "projectID"},
             [&app](const std::string& video, const std::string& id) { return app.ExtractFaceVideoAudio(video, id); });
  bindMethod(b, "GenerateFaceVideoProxy", {"videoPath", "projectID"},
             [&app](const std::string& video, const std::string& id) { return app.GenerateFaceVideoProxy(video, id); });
  bindMethod(b, "SelectFile", {"title", "pattern"},
             [&app](const std::string& title, const std::string& pattern) { return app.SelectFile(title, pattern); });
  // purpose: "write" (a place to save into; also when left out, as older pages call it) or "read"
  // (a folder of media to bring in).
  bindMethod(b, "SelectDirectory", {"title", "purpose"},
             [&app](const std::string& title, const std::optional<std::string>& purpose) {
               // A missing, empty or "write" purpose keeps this value. Any other word except
               // "read" throws before the dialog opens, so a typing error does not end in the
               // wrong kind of grant.
               FolderUse use = FolderUse::WriteInto;
               if (purpose && *purpose == "read") {
                 use = FolderUse::ReadMedia;
               } else if (purpose && !purpose->empty() && *purpose != "write") {
                 throw Error("invalid argument purpose: " + quoteGo(*purpose));
               }
               return app.SelectDirectory(title, use);
             });
  bindMethod(b, "GenerateTts", {"text", "language", "model", "enableFineDubbing"},
             [&app](const std::string& text, const std::string& lang, const std::string& model, bool fine) {
               return app.GenerateTts(text, lang, model, fine);
             });
  bindMethod(b, "ExtractContentScript", {"videoPath", "serviceMode", "srcLang", "asrProvider", "projectID"},
             [&app](const std::string& video, const std::string& mode, const std::string& lang, const std::string& asr,
                    const std::string& id) { return app.ExtractContentScript(video, mode, lang, asr, id); });
  bindMethod(b, "GenerateDigitalHumanScript", {"extraRequirements", "style", "referenceText", "provider"},
             [&app](const std::string& extra, const std::string& style, const std::string& reference,
                    const std::string& provider) {
               return app.GenerateDigitalHumanScript(extra, style, reference, provider);
             });
  bindMethod(b, "CloneDigitalHumanVoice", {"text", "refAudioPath", "model", "language", "serviceMode", "projectID"},
             [&app](const std::string& text, const std::string& ref, const std::string& model, const std::string& lang,
                    const std::string& mode,
                    const std::string& id) { return app.CloneDigitalHumanVoice(text, ref, model, lang, mode, id); });
  bindMethod(b, "GenerateDigitalHumanSubtitles",
             {"scriptText", "audioPath", "srcLang", "asrProvider", "serviceMode", "projectID"},
             [&app](const std::string& script, const std::string& audio, const std::string& lang,
                    const std::string& asr, const std::string& mode, const std::string& id) {
               return app.GenerateDigitalHumanSubtitles(script, audio, lang, asr, mode, id);
             });
  bindMethod(b, "ExportLipSyncWithTimedSubtitle", {"resultVideo", "subtitlesJSON", "outputPath"},
             [&app](const std::string& video, const std::string& payload, const std::string& output) {
               app.ExportLipSyncWithTimedSubtitle(video, payload, output);
             });
  bindMethod(b, "ExportLipSyncWithSubtitle", {"resultVideo", "scriptText", "outputPath"},
             [&app](const std::string& video, const std::string& script, const std::string& output) {
               app.ExportLipSyncWithSubtitle(video, script, output);
             });
  bindMethod(b, "SelectSaveLocation", {"defaultName"},
             [&app](const std::string& name) { return app.SelectSaveLocation(name); });
  bindMethod(b, "SaveLipSyncResult", {"sourcePath", "targetPath"},
             [&app](const std::string& source, const std::string& target) { app.SaveLipSyncResult(source, target); });
  // OpenFolder is bound with the project commands (app_project.cpp); App::OpenFolder serves the
  // lip-sync project folder.
  bindMethod(b, "OpenLogDirectoryWithPath", {"path"}, [&app](const std::string& path) {
    // The path comes from the page here and is checked before the method runs. App::OpenFolder
    // calls the method directly and does not pass this point.
    checkShownPath(app, path);
    app.OpenLogDirectoryWithPath(path);
  });
}

}  // namespace tarvio
