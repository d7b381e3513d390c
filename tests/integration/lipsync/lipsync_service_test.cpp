// The lip-sync service client against the digital-human stand-in: what is sent, in which order,
// and what each kind of reply becomes.
#include <gtest/gtest.h>

#include "integration/lipsync/lipsync_services.h"
#include "lipsync/lipsync_service.h"
#include "support/media_support.h"
#include "support/store_fixtures.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::errorOf;
using test::LipSyncServices;
using test::TempDir;

struct Client : LipSyncServices {
  using LipSyncServices::LipSyncServices;
  TempDir media;
  // make() reads the server address and the log function from the base, which is built before the
  // members, so both exist here.
  LipSyncService service = make();
  LipSyncRequest request;

  Client(std::pair<double, double> vram = {48, 40}) : LipSyncServices(vram) {
    fs::create_directories(media / "project");
    // Real media: the client hands the service only what the confined probe reads as such.
    test::makeToneWav(media / "voice.wav", 0.3);
    test::makeColourClip(media / "video.mp4", 0.3, false);
    request.ProjectPath = (media / "project").string();
    request.AudioPath = (media / "voice.wav").string();
    request.VideoPath = (media / "video.mp4").string();
  }
  LipSyncService make() {
    LipSyncService s;
    s.BaseURL = dh->baseURL();
    s.client = NewLocalAIHTTPClient(std::chrono::seconds(30));
    // The log function writes into this fixture through a captured pointer, so the service must
    // not outlive it.
    s.logFn = logFunc();
    return s;
  }
  // Counted on the server's side, so an unchanged count proves that a refused request was not
  // sent.
  size_t submissions() { return dh->requestsTo("/api/lipsync").size(); }
};

TEST(LipSyncClient, SubmissionRepliesAndRefusals) {
  Client c;
  struct Case {
    const char* name;
    int status;
    json body;         // a text is sent as it is
    std::string want;  // "" : accepted
  };
  // Success needs a good HTTP status and a body code of 0 or 200; code 500 under HTTP 200 is an
  // error. For a failing status the text is taken from "message" first, then "detail", then the
  // raw body. An object in "detail" is printed with sorted keys, so b and a come out as "map[a:no
  // face b:2]". A reply without a task id passes here; the project run is what refuses it.
  const std::vector<Case> cases = {
      {"code 0", 200, {{"code", 0}, {"task_id", "t1"}, {"status", "processing"}}, ""},
      {"code 200", 200, {{"code", 200}, {"task_id", "t2"}, {"status", "queued"}}, ""},
      {"no task id", 200, {{"code", 0}, {"status", "processing"}}, ""},
      {"code 500 under 200", 200, {{"code", 500}, {"message", "worker died"}}, "API error code 500: worker died"},
      {"detail object", 422, {{"detail", {{"b", 2}, {"a", "no face"}}}}, "HTTP error 422: map[a:no face b:2]"},
      {"detail text", 400, {{"detail", "bad video"}}, "HTTP error 400: bad video"},
      {"message first", 500, {{"message", "boom"}, {"detail", "ignored"}}, "HTTP error 500: boom"},
      {"not JSON", 503, "upstream down", "HTTP error 503: upstream down"},
      {"empty object", 500, json::object(), "HTTP error 500: {}"},
  };
  for (const Case& k : cases) {
    c.knobs({{"lipsync_reply", {{"status", k.status}, {"body", k.body}}}});
    // errorOf gives an empty text when nothing is thrown, which is how an accepted row matches its
    // empty want.
    const std::string err = errorOf([&] { c.service.StartLipSync(c.request); });
    EXPECT_EQ(err, k.want) << k.name;
  }
  // The same kind of unreadable body fails differently under status 200: it becomes a parse error,
  // while under 503 it was quoted as the server's message. The logged length 8 is that of "not
  // json".
  c.knobs({{"lipsync_reply", {{"status", 200}, {"body", "not json"}}}});
  const std::string parse = errorOf([&] { c.service.StartLipSync(c.request); });
  EXPECT_EQ(parse.rfind("failed to parse response: ", 0), 0u) << parse;
  EXPECT_TRUE(c.logged("[LipSyncService] Start response status: 200, bodyLen: 8, body: not json"));

  // Drops the fixed reply, so the next submission creates a real task with an id.
  c.knobs({{"reset", true}});
  c.service.workflowToken = "wf-1";
  LipSyncResponse accepted = c.service.StartLipSync(c.request);
  EXPECT_EQ(accepted.Code, 0);
  EXPECT_EQ(accepted.Status, "processing");
  EXPECT_FALSE(accepted.TaskID.empty());
  json sent = c.dh->lastRequestTo("/api/lipsync");
  EXPECT_EQ(sent["headers"]["X-Local-GPU-Workflow"], "wf-1");
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");
  EXPECT_TRUE(c.logged("[LipSyncService] Starting lip sync task: POST " + c.dh->baseURL() +
                       "/api/lipsync with req: {ProjectPath:" + c.request.ProjectPath +
                       " AudioPath:" + c.request.AudioPath + " VideoPath:" + c.request.VideoPath +
                       " FineTune:false TargetFaceID:0 LowVRAM:false}"));
  EXPECT_TRUE(
      c.logged("[LipSyncService] Task submitted successfully: taskID=" + accepted.TaskID + ", status=processing"));
}

TEST(LipSyncClient, RenderProfileGatesEverySubmission) {
  Client c;
  const std::string refusal = kLipSyncProfileRefusal;
  struct Case {
    const char* name;
    json knobs;
    bool lowVRAM;
    std::string want;
  };
  // The profile must match exactly: "wenet-minus120-v1/force8gb" is refused although it begins
  // with the current label. The low-VRAM flag counts just when low VRAM is asked for, and then a
  // missing flag is as bad as a false one.
  const std::vector<Case> cases = {
      {"current profile", json::object(), false, ""},
      {"low VRAM supported", json::object(), true, ""},
      {"flag absent, low VRAM off", {{"low_vram_supported", nullptr}}, false, ""},
      {"flag absent, low VRAM on", {{"low_vram_supported", nullptr}}, true, refusal},
      {"flag false, low VRAM on", {{"low_vram_supported", false}}, true, refusal},
      {"force8gb label", {{"render_profile", "wenet-minus120-v1/force8gb"}}, false, refusal},
      {"old profile", {{"render_profile", "wenet-v0"}}, false, refusal},
  };
  for (const Case& k : cases) {
    // Without the reset, a row would inherit the profile or flag of the row before.
    c.knobs({{"reset", true}});
    if (!k.knobs.empty()) c.knobs(k.knobs);
    EXPECT_EQ(errorOf([&] { c.service.checkRenderProfile(k.lowVRAM); }), k.want) << k.name;
    if (k.want.empty()) continue;
    // A refused profile sends nothing.
    const size_t before = c.submissions();
    LipSyncRequest req = c.request;
    req.LowVRAM = k.lowVRAM;
    // The refused rows run again through StartLipSync, to show that a submission passes the same
    // gate and stops before its request.
    EXPECT_EQ(errorOf([&] { c.service.StartLipSync(req); }), k.want) << k.name;
    EXPECT_EQ(c.submissions(), before) << k.name;
  }
  // The body alone would pass, so the refusal comes from the status.
  c.dh->canned("GET", "/api/ready", 503, R"({"ready":true,"render_profile":"wenet-minus120-v1"})");
  EXPECT_EQ(errorOf([&] { c.service.checkRenderProfile(false); }), refusal) << "a status other than 200";
  c.dh->canned("GET", "/api/ready", 200, R"({"ready":"yes"})");
  EXPECT_NE(errorOf([&] { c.service.checkRenderProfile(false); }), refusal) << "a decoding error comes as it is";
  // The profile is the current one here, so "ready" is required on its own account.
  c.dh->canned("GET", "/api/ready", 200, R"({"ready":false,"render_profile":"wenet-minus120-v1"})");
  EXPECT_EQ(errorOf([&] { c.service.checkRenderProfile(false); }), refusal);
}

TEST(LipSyncClient, LowVRAMIsAskedForOnlyWhenOn) {
  struct Case {
    const char* name;
    std::pair<double, double> vram;
    bool asked;
    bool forced;
    bool want;
  };
  // Any one of three causes turns the flag on: a small GPU, the request itself or the forced
  // build. A reading of {0, 0} means unknown, not tiny, and leaves it off.
  for (const Case& k :
       {Case{"large GPU", {48, 40}, false, false, false}, Case{"unknown GPU", {0, 0}, false, false, false},
        Case{"8 GB", {8, 6}, false, false, true}, Case{"asked", {48, 40}, true, false, true},
        Case{"force8GB build", {48, 40}, false, true, true}}) {
    // A new fixture for each row: its constructor installs the VRAM reading and its destructor
    // clears the forced build, so neither leaks into the next row.
    Client c(k.vram);
    if (k.forced) overrideForce8GBTestBuild("true");
    LipSyncRequest req = c.request;
    req.LowVRAM = k.asked;
    c.service.StartLipSync(req);
    json body = c.dh->lastRequestTo("/api/lipsync")["body"];
    // When low VRAM is off the key is left out of the body, not sent as false.
    EXPECT_EQ(body.contains("low_vram"), k.want) << k.name;
    if (k.want) EXPECT_EQ(body["low_vram"], true) << k.name;
    EXPECT_EQ(c.logged("[GPU] FORCE 8GB TEST BUILD: serial handoff + low-VRAM renderer; not a hardware allocation cap"),
              k.forced)
        << k.name;
  }
}

TEST(LipSyncClient, ProgressAndALostTask) {
  Client c;
  c.knobs({{"steps", 1}, {"progress_values", {35.5}}});
  const std::string task = c.service.StartLipSync(c.request).TaskID;
  LipSyncProgressResponse running = c.service.GetProgress(task);
  EXPECT_EQ(running.Status, "processing");
  // 35.5 is exact in binary, so a plain comparison holds.
  EXPECT_EQ(running.Progress, 35.5);
  EXPECT_EQ(running.TaskID, task);

  // One query fails and the next is answered again. GetProgress quotes the body as it came,
  // whereas StartLipSync picks the message out of it.
  c.knobs({{"fail_queries", 1}});
  EXPECT_EQ(errorOf([&] { c.service.GetProgress(task); }),
            R"(HTTP error 500: {"code": 500, "message": "stand-in query failure"})");

  // The restart makes the server forget its tasks. The 404 must become this particular error,
  // because the project run tells a lost task from a passing query failure by it.
  c.knobs({{"restart", true}});
  try {
    c.service.GetProgress(task);
    ADD_FAILURE() << "a forgotten task answers 404";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(errLipSyncTaskNotFound));
    EXPECT_EQ(e.message(), errLipSyncTaskNotFound.text);
    const Error wrapped = wrap("polling", e);
    EXPECT_TRUE(isError(wrapped, errLipSyncTaskNotFound)) << "recognised through a wrap";
  }
}

TEST(LipSyncClient, ReleaseOnlyOnASmallGPU) {
  struct Case {
    const char* name;
    std::pair<double, double> vram;
    bool sent;
  };
  // An unknown GPU is treated like a large one: no request is sent and nothing is thrown.
  for (const Case& k : {Case{"12 GB", {12, 10}, false}, Case{"unknown", {0, 0}, false}, Case{"8 GB", {8, 6}, true}}) {
    Client c(k.vram);
    EXPECT_NO_THROW(c.service.releaseAfterTimeline()) << k.name;
    auto releases = c.dh->requestsTo("/api/release");
    ASSERT_EQ(releases.size(), k.sent ? 1u : 0u) << k.name;
    if (!k.sent) continue;
    EXPECT_TRUE(releases[0]["query"].empty()) << "the bare form";
    EXPECT_TRUE(c.logged("[WholeLipSync] 数字人模型已确认释放"));
    // HTTP 200 is not enough, the body must confirm the release; the canned reply below is the
    // reverse, a confirmed release under status 500, and it fails too.
    c.knobs({{"release_confirmed", false}});
    EXPECT_EQ(errorOf([&] { c.service.releaseAfterTimeline(); }), "数字人模型释放未确认: HTTP 200 worker busy");
    c.dh->canned("POST", "/api/release", 500, R"({"code":500,"message":"crashed","released":true})");
    EXPECT_EQ(errorOf([&] { c.service.releaseAfterTimeline(); }), "数字人模型释放未确认: HTTP 500 crashed");
  }
}

TEST(LipSyncClient, ReadinessAndStopStatuses) {
  auto ai = test::Standin::localAI();
  auto dh = test::Standin::digitalHuman(ai->profilePath());
  // Set before the service is used, because its requests are signed with the key from this
  // profile.
  test::ScopedEnv key("SHARED_PROFILE_PATH", ai->profilePath().string());
  LipSyncService service;
  service.BaseURL = dh->baseURL();
  std::vector<std::string> lines;
  service.logFn = [&](const std::string& m) { lines.push_back(m); };
  EXPECT_TRUE(service.CheckReady());

  // Readiness has three outcomes: another status or an unreadable body throws, while a readable
  // "not ready" returns false. A caller has to handle both the exception and the value.
  dh->canned("GET", "/api/ready", 503, "loading");
  try {
    service.CheckReady();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "HTTP error 503: loading");
  }
  dh->canned("GET", "/api/ready", 200, "not json");
  EXPECT_THROW(service.CheckReady(), Error);
  dh->canned("GET", "/api/ready", 200, R"({"code":200,"ready":false,"service":"dh"})");
  EXPECT_FALSE(service.CheckReady());

  // 204 and 299 lie inside the accepted 2xx range and 300 is the first status past it. An empty
  // body is fine, since the status decides.
  for (int status : {204, 299}) {
    dh->canned("POST", "/api/stop", status, "");
    EXPECT_NO_THROW(service.StopService()) << status;
  }
  dh->canned("POST", "/api/stop", 300, "");
  try {
    service.StopService();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "停止数字人服务失败: HTTP 300");
  }
  // Being first in the list also shows that the readiness checks above logged nothing.
  EXPECT_EQ(lines.front(), "[LipSyncService] Stopping service: POST " + dh->baseURL() + "/api/stop");
}

}  // namespace
}  // namespace tarvio
