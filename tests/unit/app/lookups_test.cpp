/*
 * Pins down the small lookup tables and patterns the application shares: project modes, engine
 * codes, language names, clone capabilities, the embedded version and feature records, and regular
 * expressions. Most tests run a list of inputs against the answers expected, including what comes
 * back for an unknown name, which differs from table to table. Counts, sizes and first or last
 * entries are fixed here on purpose, so a change to a table or an embedded resource has to be
 * repeated in these tests. The language registry is state kept between calls, so the order of
 * steps in its test matters.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "app/version_info.h"
#include "config/engine_table.h"
#include "config/feature_flags.h"
#include "config/language_names.h"
#include "config/shared_values.h"
#include "models/service_mode.h"
#include "platform/embedded_files.h"
#include "util/errors.h"

using namespace tarvio;

namespace {
// Gives an empty string when the mode is accepted, which the case table uses as its "no refusal"
// value. Other exception types than Error are not caught and fail the test.
std::string refusal(const std::string& mode) {
  try {
    RequireLocalProjectMode(mode);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(ServiceMode, NormaliseAndRequireLocal) {
  struct Case {
    std::string in, normalised, refusal;
  } cases[] = {
      {" Local ", "local", ""},
      {"", "local", ""},
      {"  \t\n", "local", ""},
      {"LOCAL", "local", ""},
      {"\u3000local\u00a0", "local", ""},  // Unicode blanks are trimmed too
      {"REMOTE", "remote", "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理"},
      {"Remote", "remote", "云端项目处理暂未开放，可查看已有结果；请新建本地项目进行处理"},
      {"cloud", "cloud", "无效的项目处理方式: \"cloud\""},
      {" Cloud\n", "cloud", "无效的项目处理方式: \" Cloud\\n\""},  // quoted as passed
  };
  for (const auto& c : cases) {
    // Normalising never rejects: "cloud" comes back as it is. The refusal is left to
    // RequireLocalProjectMode, which has one message for the known mode "remote" and another for
    // unknown words.
    EXPECT_EQ(NormalizeProjectMode(c.in), c.normalised) << c.in;
    EXPECT_EQ(refusal(c.in), c.refusal) << c.in;
  }
}

TEST(EngineTable, CanonicalCodes) {
  struct Case {
    std::string name, kind, want;
  } cases[] = {
      {"  IndexTTS  ", "clone", "qk-v01"},
      {"uvr", "clone", "uvr"},  // kind mismatch: the trimmed input
      {" uvr ", "clone", "uvr"},
      {"qk-s02", "", "qk-s02"},
      {"Tiger", "Separation", "Tiger"},  // kinds compare exactly
      {"Tiger", "separation", "qk-s02"},
      {"TARVIO_02", "", "qk-v02"},
      {"VoxCPM2", "clone", "qk-v03"},
      {"qwen_asr", "asr", "qk-a01"},
      {"PP-OCRv5", "subtitle", "qk-c01"},
      {"sttn-det", "", "qk-c02"},
      {"digital-human-hd", "digital_human", "qk-d02"},
      {"digital-human", "", "qk-d01"},
      {"   ", "clone", ""},
      {"", "", ""},
      {" Unknown Model ", "", "Unknown Model"},
  };
  // An alias counts within its own kind, and an empty kind accepts every kind. "Tiger" with
  // "separation" gives qk-s02; with "Separation" the kind does not match, and the trimmed input
  // comes back instead of an error.
  for (const auto& c : cases) EXPECT_EQ(CanonicalEngineCode(c.name, c.kind), c.want) << c.name << "/" << c.kind;
  ASSERT_EQ(engineTable().size(), 11u);
  EXPECT_EQ(engineTable().front().code, "qk-v01");
  EXPECT_EQ(engineTable().back().code, "qk-d02");
}

TEST(EngineTable, DisplayNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"tarvio_03", "Tarvio·Quorra"}, {"QK-V01", "Tarvio·Orsen"},      {"gfpgan", "Tarvio·Pellix"},
      {"uvr", "Tarvio·Brenn"},        {"Some Engine ", "Some Engine"}, {"", ""},
  };
  // Codes and aliases both lead to a name, in either case. An unknown name is returned trimmed,
  // unlike an unknown language code, which keeps its blanks.
  for (const auto& c : cases) EXPECT_EQ(EngineDisplayName(c.in), c.want) << c.in;
  EXPECT_EQ(cloneEngineDisplayNames().at("qk-v02"), "Tarvio·Velin");
  EXPECT_EQ(cloneEngineDisplayNames().size(), 3u);
}

TEST(LanguageNames, TableAndRegistry) {
  ASSERT_EQ(languageNameTable().size(), 26u);
  EXPECT_EQ(languageNameTable().front().code, "zh");
  EXPECT_EQ(languageNameTable().back().code, "hu");
  EXPECT_EQ(findLanguageName("fil")->zh, "菲律宾语（标准）");
  EXPECT_EQ(findLanguageName("km")->en, "Khmer");

  EXPECT_EQ(LangDisplayName(" JA "), "日语");
  EXPECT_TRUE(HasLanguageDisplayName("Ja"));
  EXPECT_EQ(LangDisplayName(" xx-unknown "), " xx-unknown ") << "unknown codes come back exactly";
  EXPECT_FALSE(HasLanguageDisplayName("xx-unknown"));

  // A name that is only the code is not registered; blank parts are skipped.
  RegisterLanguageDisplayNames({{"EN", "en"}, {"", "Nameless"}, {"sw", "  "}});
  EXPECT_EQ(LangDisplayName("en"), "英语");
  // Has to be checked before the next registration, which adds "sw" for good. Here its name was
  // blank, so the entry was skipped.
  EXPECT_FALSE(HasLanguageDisplayName("sw"));

  // Code and name are trimmed before they are stored, and lookups ignore case, so " yue " is found
  // as "YUE".
  RegisterLanguageDisplayNames({{" yue ", " 广东话 "}, {"sw", "Kiswahili"}, {"sw", "斯瓦希里语"}});
  EXPECT_EQ(LangDisplayName("YUE"), "广东话");
  EXPECT_EQ(LangDisplayName("sw"), "斯瓦希里语") << "a later entry for a code wins";
  EXPECT_TRUE(HasLanguageDisplayName(" SW"));
}

TEST(CloneCapabilities, EmbeddedTableHasTheStatedShape) {
  auto text = embedded::find("resources/languages/clone_language_capabilities.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 9871u);
  const auto& caps = cloneLanguageCapabilities();
  EXPECT_EQ(caps.models.at("qk-v01").size(), 5u);
  EXPECT_EQ(caps.models.at("qk-v02").size(), 655u);
  EXPECT_EQ(caps.models.at("qk-v03").size(), 34u);
  // A set drops duplicates, so the same 655 here proves that each code is listed once.
  EXPECT_EQ(std::set<std::string>(caps.models.at("qk-v02").begin(), caps.models.at("qk-v02").end()).size(), 655u);
  const std::map<std::string, std::string> aliases = {{"cn", "zh"},    {"zh-cn", "zh"}, {"zh-hans", "zh"},
                                                      {"zh-sg", "zh"}, {"zh-tw", "zh"}, {"zh-hant", "zh"},
                                                      {"jp", "ja"},    {"kr", "ko"}};
  EXPECT_EQ(caps.aliases, aliases);

  // The per-language model choice of the cloud path reads both maps: normalise, apply the alias,
  // then look the code up in each engine's list in engine order.
  auto enginesFor = [&](std::string code) {
    // Needs a code with at least one character that is not a space: for a blank one the search
    // gives npos, and substr throws. "  ZH_CN  " becomes "ZH_CN", then "zh-cn", and the alias
    // turns it into "zh".
    code = code.substr(code.find_first_not_of(' '));
    code = code.substr(0, code.find_last_not_of(' ') + 1);
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (auto& ch : code) ch = ch == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto it = caps.aliases.find(code); it != caps.aliases.end()) code = it->second;
    std::vector<std::string> out;
    for (const char* e : {"qk-v01", "qk-v02", "qk-v03"}) {
      const auto& list = caps.models.at(e);
      if (std::find(list.begin(), list.end(), code) != list.end()) out.push_back(e);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(enginesFor("  ZH_CN  "), (V{"qk-v01", "qk-v02", "qk-v03"}));
  EXPECT_EQ(enginesFor("jp"), (V{"qk-v01", "qk-v02", "qk-v03"}));
  EXPECT_EQ(enginesFor("yue"), (V{"qk-v02", "qk-v03"}));
  EXPECT_EQ(enginesFor("ar"), (V{"qk-v01", "qk-v02", "qk-v03"}));
  EXPECT_EQ(enginesFor("zz-none"), V{});
}

TEST(CloneCapabilities, ParseErrors) {
  // Three kinds of bad input are refused: a list entry that is not a string, JSON that breaks off,
  // and a root that is not an object.
  EXPECT_THROW(parseCloneLanguageCapabilities("{\"models\": {\"qk-v01\": [1]}}"), Error);
  EXPECT_THROW(parseCloneLanguageCapabilities("{\"models\":"), Error);
  EXPECT_THROW(parseCloneLanguageCapabilities("[]"), Error);
  // Other oddities are tolerated: "source" is not checked for its type, and a null list keeps its
  // key with no codes.
  auto caps = parseCloneLanguageCapabilities(R"({"source": 42, "models": {"x": null}, "aliases": {}})");
  EXPECT_TRUE(caps.models.at("x").empty());
}

TEST(EmbeddedRecords, VersionRecordAndFallback) {
  const auto& v = embeddedVersionInfo();
  EXPECT_EQ(v.version, "1.2.20");
  EXPECT_EQ(v.buildNumber, 71);
  EXPECT_EQ(v.channel, "stable");
  EXPECT_EQ(v.apiKeyID, "2026-08-v1");
  // 44 characters is the base64 length of a 32-byte key.
  EXPECT_EQ(v.apiServerPublicKey.size(), 44u);

  // Capturing has to begin before the parse, which reports its failure on stderr and does not
  // throw.
  testing::internal::CaptureStderr();
  // The version is a number where a string is expected. One wrong field discards the whole record
  // and all five values fall back together.
  auto broken = parseEmbeddedVersionInfo("{\"version\": 1.2}");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken.version, "0.0.0");
  EXPECT_EQ(broken.buildNumber, 0);
  EXPECT_EQ(broken.channel, "dev");
  EXPECT_EQ(broken.apiKeyID, "invalid-version-json");
  EXPECT_EQ(broken.apiServerPublicKey, "");
  EXPECT_TRUE(RE2::PartialMatch(
      err, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[version\] failed to parse embedded version\.json: .+\n$)"))
      << err;
}

TEST(EmbeddedRecords, CloudFlag) {
  EXPECT_FALSE(featureflags::CloudEnabled());
  // The flag needs a JSON true. The string "true", broken JSON and a missing key all leave the
  // cloud off.
  EXPECT_TRUE(featureflags::parseCloudEnabled("{\"cloudEnabled\": true}"));
  EXPECT_FALSE(featureflags::parseCloudEnabled("{\"cloudEnabled\": \"true\"}"));
  EXPECT_FALSE(featureflags::parseCloudEnabled("{broken"));
  EXPECT_FALSE(featureflags::parseCloudEnabled("{}"));
}

TEST(SharedValues, PatternsAndSets) {
  initSharedValues();
  EXPECT_TRUE(RE2::FullMatch("my-skill-1", agentSkillIDPattern()));
  EXPECT_FALSE(RE2::FullMatch("-skill", agentSkillIDPattern()));
  // Marks the length limit: 65 characters are too many here, and 64 still pass for style skills.
  EXPECT_FALSE(RE2::FullMatch(std::string(65, 'a'), agentSkillIDPattern()));
  EXPECT_TRUE(RE2::FullMatch(std::string(64, 'a'), styleSkillIDPattern()));
  EXPECT_TRUE(RE2::FullMatch("Owner.repo_x-1", repoSourcePattern()));
  EXPECT_FALSE(RE2::FullMatch(".hidden", repoSourcePattern()));
  // Each of the nine reserved characters becomes one underscore; the blank and the Chinese
  // character stay.
  EXPECT_EQ(replaceFileNameChars("a<b>c:d\"e/f\\g|h?i*j 中"), "a_b_c_d_e_f_g_h_i_j 中");

  double ssim = 0;
  // Has to take the figure after "All:", not the earlier "Y:0.98" or the one in brackets.
  EXPECT_TRUE(RE2::PartialMatch("SSIM Y:0.98 All:0.975123 (16.0)", qualityPattern(), &ssim));
  EXPECT_DOUBLE_EQ(ssim, 0.975123);
  EXPECT_TRUE(RE2::PartialMatch("x = Fetch ('/a')", scriptNetworkCallPattern()));
  EXPECT_TRUE(RE2::PartialMatch("window . open(", scriptNetworkCallPattern()));
  EXPECT_TRUE(RE2::PartialMatch("new WebSocket(u)", scriptNetworkCallPattern()));
  // "fetch" and "import" occur here only inside longer words, which must not count as calls.
  EXPECT_FALSE(RE2::PartialMatch("prefetch(x); const importance = 1;", scriptNetworkCallPattern()));
  std::string line = "\x1b[32mdone\x1b[0m";
  RE2::GlobalReplace(&line, terminalEscapePattern(), "");
  EXPECT_EQ(line, "done");
  std::string pct;
  EXPECT_TRUE(RE2::PartialMatch("rendering 42.5% ok", percentPattern(), &pct));
  EXPECT_EQ(pct, "42.5");
  int anim = 0, done = 0, total = 0;
  // The three captures are the animation number and the two sides of "12/30"; the 40% and the
  // times in between are passed over.
  EXPECT_TRUE(RE2::PartialMatch("Animation 3: Write(Text)  40%|####  | 12/30 [00:01<00:02]", manimProgressPattern(),
                                &anim, &done, &total));
  EXPECT_EQ(anim, 3);
  EXPECT_EQ(done, 12);
  EXPECT_EQ(total, 30);
  int p = 0;
  EXPECT_TRUE(RE2::PartialMatch("  7% 12 - file.bin", archiveProgressPattern(), &p));
  EXPECT_EQ(p, 7);
  // A letter directly before the number rules the match out, while leading blanks are fine.
  EXPECT_FALSE(RE2::PartialMatch("x7%", archiveProgressPattern()));
  EXPECT_TRUE(RE2::PartialMatch("GET /media/" + std::string(64, 'a') + "?v=1", mediaAddressPattern()));
  EXPECT_EQ(rendererCapabilityNames(), (std::set<std::string>{"html", "svg", "canvas", "threejs", "manim"}));
  EXPECT_EQ(sharedArtifactNames(), (std::set<std::string>{"project.json", "translation_data.json"}));
}
