// Repository URLs, paths, package paths and the archive cache: the pure parts of skill packages.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_github_repository.h"
#include "agent/agent_skill_manager.h"
#include "support/test_support.h"

using namespace tarvio;
using namespace tarvio::test;

// A row with an error text stops after the message is matched in full. A row with an empty one
// requires that nothing was thrown and then compares all four parts, so the empty ref and path of
// a bare repository URL are checked too.
TEST(GitHubSource, ParseTable) {
  const GitHubOrigins gh;
  // The rows split the two refusals by cause. This text answers a URL of the wrong form: plain
  // http, a query, user info or no scheme. The other one answers a well-formed HTTPS URL that
  // leads to another host, port or kind of page, or whose tree or raw path ends at the ref, as in
  // tree/main.
  const std::string first = "provide an HTTPS GitHub repository or file URL without query parameters";
  const std::string unsupported = "only GitHub repository, blob, tree, and raw URLs are supported";
  struct Case {
    std::string url, owner, repo, ref, path, error;
  } cases[] = {
      {"https://github.com/octo/tools", "octo", "tools", "", "", ""},
      {"  https://github.com/octo/tools.git/ ", "octo", "tools", "", "", ""},
      {"https://GitHub.com:443/octo/tools", "octo", "tools", "", "", ""},
      {"https://github.com/octo/tools/tree/main", "", "", "", "", unsupported},
      {"https://github.com/octo/tools/tree/main/skills", "octo", "tools", "main", "skills", ""},
      {"https://github.com/octo/tools/blob/v1/skills//a/./SKILL.md", "octo", "tools", "v1", "skills/a/SKILL.md", ""},
      {"https://raw.githubusercontent.com/octo/tools/main/a/SKILL.md", "octo", "tools", "main", "a/SKILL.md", ""},
      {"https://raw.githubusercontent.com/octo/tools/main", "", "", "", "", unsupported},
      {"https://github.com/octo/tools/issues/1/x", "", "", "", "", unsupported},
      {"https://gitlab.com/octo/tools", "", "", "", "", unsupported},
      {"https://github.com:8443/octo/tools", "", "", "", "", unsupported},
      {"http://github.com/octo/tools", "", "", "", "", first},
      {"https://github.com/octo/tools?tab=readme", "", "", "", "", first},
      {"https://user@github.com/octo/tools", "", "", "", "", first},
      {"github.com/octo/tools", "", "", "", "", first},
      {"https://github.com/octo", "", "", "", "", "GitHub URL must include an owner and repository"},
      {"https://github.com/-octo/tools", "", "", "", "", "invalid GitHub owner or repository"},
      {"https://github.com/octo/to%20ols", "", "", "", "", "invalid GitHub owner or repository"},
      {"https://github.com/octo/tools/blob/main/a/../b", "", "", "", "",
       "repository path cannot contain parent traversal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    GitHubRepositorySource s;
    EXPECT_EQ(errorOf([&] { s = parseGitHubRepositorySource(c.url, gh); }), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(s.owner, c.owner);
    EXPECT_EQ(s.repo, c.repo);
    EXPECT_EQ(s.ref, c.ref);
    EXPECT_EQ(s.path, c.path);
  }
}

TEST(GitHubSource, OriginsCompareSchemeHostAndPort) {
  const GitHubOrigins gh;
  ParsedURL u;
  // The second address has capitals in the host and spells out :443, so it passes only when the
  // origin is compared with the host's case folded and the scheme's default port filled in.
  for (const char* ok : {"https://codeload.github.com/o/r/zip/main", "https://API.github.com:443/repos"}) {
    ASSERT_TRUE(parseAbsoluteURL(ok, u));
    EXPECT_TRUE(gh.allowed(u.origin())) << ok;
  }
  // Each address breaks one part: the scheme, the port, a host that merely begins with github.com,
  // and a foreign host with github.com in its path.
  for (const char* bad : {"http://codeload.github.com/o/r", "https://codeload.github.com:8443/x",
                          "https://github.com.evil.example/x", "https://evil.example/github.com"}) {
    // Parsing has to succeed first. Otherwise the refusal could be about what u held from the
    // address before and not about this one.
    ASSERT_TRUE(parseAbsoluteURL(bad, u));
    EXPECT_FALSE(gh.allowed(u.origin())) << bad;
  }
  // The list is split at commas with white space around the items ignored, and the third item
  // becomes the archive origin. With such a list a plain http repository URL parses, though the
  // default origins refuse http.
  const GitHubOrigins local =
      GitHubOrigins::parse("http://127.0.0.1:1001, http://127.0.0.1:1002,http://127.0.0.1:1003,http://127.0.0.1:1004");
  EXPECT_EQ(local.archive.port, 1003);
  EXPECT_EQ(parseGitHubRepositorySource("http://127.0.0.1:1001/o/r", local).repo, "r");
  // Both a list with too few items and a list of four items that are not URLs must throw.
  EXPECT_THROW(GitHubOrigins::parse("https://github.com"), Error);
  EXPECT_THROW(GitHubOrigins::parse("a,b,c,d"), Error);
}

TEST(GitHubPaths, NormalizeAndSafePackagePath) {
  struct Case {
    std::string in, out, error;
  } normal[] = {
      {"", "", ""},
      {"  /skills//a/./b/ ", "skills/a/b", ""},
      {"skills\\a\\SKILL.md", "skills/a/SKILL.md", ""},
      {"a/../b", "", "repository path cannot contain parent traversal"},
      {"..\\x", "", "repository path cannot contain parent traversal"},
      {"a/..b/c", "a/..b/c", ""},
      // White space at the ends of the cleaned path goes as the first trim would take it.
      {"slls./c/ / ", "slls./c", ""},
      {" / a/b", "a/b", ""},
      {"a/ b /c", "a/ b /c", ""},
      {"a/.. /", "", "repository path cannot contain parent traversal"},
      {"\t. /a", ". /a", ""},
  };
  // A refused row expects an empty result because the throw comes before the assignment, so got
  // keeps its initial value.
  for (const auto& c : normal) {
    SCOPED_TRACE(c.in);
    std::string got;
    EXPECT_EQ(errorOf([&] { got = normalizeGitHubPath(c.in); }), c.error);
    EXPECT_EQ(got, c.out);
    // The result must be a fixed point. For "slls./c/ / " the outer trim leaves "slls./c/ /",
    // whose blank last segment would vanish only on a second call, so a single call already has to
    // give "slls./c". In the same way "a/.. /" must be refused at once, as its last segment turns
    // into ".." when trimmed.
    if (c.error.empty()) {
      EXPECT_EQ(normalizeGitHubPath(got), got) << "normalising again changed it";
    }
  }
  TempDir dir;
  // The folders skills/a are not created here, so the check has to work for a base that does not
  // exist yet.
  const auto base = dir / "skills" / "a";
  // "../ab/x" leads to a sibling whose name begins with the base's own name, which a comparison
  // without the closing slash would take for inside. "x/../../y" goes down one level and up two,
  // ending at skills/y. The row with a zero byte passes its length, since the string would
  // otherwise end after "a".
  struct Safe {
    std::string rel, error;
  } safe[] = {
      {"refs/x.md", ""},
      {"/abs/x.md", ""},  // leading slashes are dropped: still inside
      {"../ab/x", "invalid package path \"../ab/x\""},
      {"x/../../y", "invalid package path \"x/../../y\""},
      {"", "invalid package path \"\""},
      {"./.", "invalid package path \"./.\""},
      {std::string("a\0b", 3), "invalid package path \"a\\x00b\""},
  };
  for (const auto& c : safe) {
    SCOPED_TRACE(c.rel);
    std::filesystem::path got;
    EXPECT_EQ(errorOf([&] { got = safePackagePath(base, c.rel); }), c.error);
    if (c.error.empty()) {
      // A rfind that starts at 0 can match only at the beginning, so this is a prefix test. The
      // added slash means the base folder itself does not count as a path inside it.
      EXPECT_EQ(got.string().rfind(base.string() + "/", 0), 0u);
    }
  }
  // The first segment, the archive's top folder, is dropped along with the outer slashes. A path
  // that is only that folder becomes empty.
  EXPECT_EQ(archiveRelativePath("/repo-main/skills/a/"), "skills/a");
  EXPECT_EQ(archiveRelativePath("repo-main"), "");
}

TEST(GitHubArchiveCache, LeastRecentlyUsedGoFirst) {
  // Each blob is 100 bytes, so two fit in 250 and a third makes 300. Dropping one entry brings the
  // sum back to 200, the figure checked below.
  GitHubArchiveCache cache(250);
  auto blob = [](char c) { return std::make_shared<const std::string>(100, c); };
  cache.put("a", blob('a'));
  cache.put("b", blob('b'));
  ASSERT_TRUE(cache.get("a"));  // a is now the most recent
  cache.put("c", blob('c'));    // over 250 bytes: b goes
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  EXPECT_EQ(cache.bytes(), 200u);
  // An entry of 300 bytes cannot fit even in an empty cache. It is not kept, and it must not push
  // out a and c on the way, hence the size of 2.
  cache.put("huge", std::make_shared<const std::string>(300, 'h'));  // larger than the whole cache
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_EQ(cache.size(), 2u);
}

// A commit's tree is held once per repository and commit, within a bound of path bytes.
TEST(GitHubTreeCache, BoundedLeastRecentlyUsedGoFirst) {
  auto tree = [](size_t paths) {
    GitHubTree t;
    for (size_t i = 0; i < paths; ++i) t.Entries.push_back({std::string(100, 'p'), "blob", 1});
    return std::make_shared<const GitHubTree>(std::move(t));
  };
  const size_t entry = sizeof(GitHubTreeEntry) + 100 + 4;  // one entry as above: its record, path and type
  // There is room for 25 entries and each tree has 10: two trees take 20, a third would make 30,
  // so one has to go. The tree of 30 further down exceeds the bound alone and must leave the two
  // held trees in place.
  GitHubTreeCache cache(25 * entry);
  cache.put("o/r@a", tree(10));
  cache.put("o/r@b", tree(10));
  ASSERT_TRUE(cache.get("o/r@a"));
  cache.put("o/r@c", tree(10));  // over the bound: b goes
  EXPECT_TRUE(cache.get("o/r@a"));
  EXPECT_FALSE(cache.get("o/r@b"));
  EXPECT_TRUE(cache.get("o/r@c"));
  EXPECT_LE(cache.bytes(), 25 * entry);
  cache.put("o/r@huge", tree(30));  // larger than the whole cache
  EXPECT_FALSE(cache.get("o/r@huge"));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(GitHubReplies, TreeDecodingAndThePackageItLists) {
  const GitHubTree tree = decodeGitHubTreeReply(R"({"sha":"t","tree":[
      {"path":"skills","mode":"040000","type":"tree","sha":"1"},
      {"path":"skills/Cut/SKILL.md","mode":"100644","type":"blob","sha":"2","size":9},
      {"path":"skills/cut/scripts/run.py","mode":"100644","type":"blob","sha":"3","size":4},
      {"path":"skills/cut/./docs/a.md","mode":"100644","type":"blob","sha":"4","size":4},
      {"path":"skills/cut/vendor","mode":"160000","type":"commit","sha":"5"},
      {"path":"skills/cutx/other.py","mode":"100644","type":"blob","sha":"6","size":4}],"truncated":false})");
  EXPECT_FALSE(tree.Truncated);
  // Decoding keeps folders and submodules as entries. It is skillPackageFiles that picks from
  // them: it leaves out SKILL.md itself, resolves the "./" in a path, gives names relative to the
  // skill's folder and returns them sorted.
  ASSERT_EQ(tree.Entries.size(), 6u);
  EXPECT_EQ(tree.Entries[1].Size, 9);
  // The folder matches whatever its letter case, whole segments only; submodules bring no files.
  EXPECT_EQ(skillPackageFiles(tree, "skills/cut/SKILL.md"), (std::vector<std::string>{"docs/a.md", "scripts/run.py"}));
  EXPECT_EQ(skillPackageFiles(tree, "SKILL.md"), std::vector<std::string>{});
  // A truncated listing is not a decoding error. The flag is handed on for the caller to act on.
  EXPECT_TRUE(decodeGitHubTreeReply(R"({"tree":[],"truncated":true})").Truncated);
  // Wrong shapes and broken JSON alike must surface under the same prefix. Only the prefix is
  // compared, because the rest of the text depends on the fault.
  for (const char* bad : {"[]", R"({"truncated":false})", R"({"tree":[{"type":"blob"}]})", R"({"tree":[{"path":1}]})",
                          R"({"tree":[],"truncated":"no"})", "{"}) {
    EXPECT_EQ(errorOf([&] { decodeGitHubTreeReply(bad); }).rfind("decode GitHub tree: ", 0), 0u) << bad;
  }
  // The reply is plain text, and its trailing newline is not part of the commit name. Capitals, a
  // shortened name and a JSON body are all refused below.
  EXPECT_EQ(decodeGitHubCommitReply("e83c5163316f89bfbde7d9ab23ca2e25604af290\n"),
            "e83c5163316f89bfbde7d9ab23ca2e25604af290");
  for (const char* bad : {"", "E83C5163316F89BFBDE7D9AB23CA2E25604AF290", "e83c516", "{\"sha\":\"e83c\"}"})
    EXPECT_EQ(errorOf([&] { decodeGitHubCommitReply(bad); }), "GitHub did not name a commit") << bad;
}

TEST(GitHubReplies, ContentsDecoding) {
  const auto dir = decodeGitHubContentsReply(
      R"([{"name":"a","path":"s/a","type":"dir","size":0},{"name":"f.md","path":"s/f.md","type":"file","size":3}])",
      "s");
  EXPECT_EQ(dir.Type, "directory");
  ASSERT_EQ(dir.Entries.size(), 2u);
  EXPECT_EQ(dir.Entries[1].Size, 3);
  // The content is base64 broken by newlines, which the decoder must skip: "aGVs" gives "hel" and
  // "bG8=" gives "lo". The path in the reply wins over the "x" that was asked for.
  const auto file =
      decodeGitHubContentsReply(R"({"type":"file","encoding":"base64","path":"s/f.md","content":"aGVs\nbG8=\n"})", "x");
  EXPECT_EQ(file.Content, "hello");
  EXPECT_EQ(file.Path, "s/f.md");
  // The first character of the body decides the wording: "[1]" fails as a directory and "{" as a
  // file. "AAE=" is valid base64 for the bytes 0 and 1, so it is refused as binary and not as
  // undecodable.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"type":"dir","encoding":"base64"})", "GitHub path \"p\" is not a readable file"},
      {R"({"type":"file","encoding":"base64","content":"AAE="})", "binary GitHub files cannot be inspected as text"},
      {R"({"type":"file","encoding":"base64","content":"*"})", "decode GitHub file content: "},
      {"[1]", "decode GitHub directory: "},
      {"{", "decode GitHub file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Only as much of the message as the row gives is compared, since the decode errors continue
    // with details of their own.
    EXPECT_EQ(errorOf([&] { decodeGitHubContentsReply(c.body, "p"); }).substr(0, c.error.size()), c.error);
  }
  std::string many = "[";
  // The comma goes before every item but the first, which keeps the list valid JSON, so the
  // refusal is about the count of 501 and not the syntax.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + R"({"name":"n","path":"n","type":"file"})";
  EXPECT_EQ(errorOf([&] { decodeGitHubContentsReply(many + "]", ""); }), "GitHub directory has too many entries");
}

namespace {

// A zip archive in memory with the given files, in order.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
  // libarchive writes into this block and cannot enlarge it, so the finished archive has to fit in
  // 4 MiB. The count of bytes written arrives in used.
  std::string buf(size_t(4) << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory and so still adds to used. The buffer may be cut to
  // that length only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

}  // namespace

// One entry nested thousands of folders deep, or with a very long name, is refused with the
// package before anything is written; entries at the limits install.
TEST(GitHubPackages, EntryDepthAndLengthAreBounded) {
  const std::string refused = "技能包中的文件路径过深或过长（最多 32 层、1024 字节），无法安装";
  // The file counts as a level: nested(32) is 31 folders and x.md. nested(33) is only 68 bytes
  // long, so its depth alone can be the reason for refusing it.
  auto nested = [](int depth) {
    std::string p;
    for (int i = 1; i < depth; ++i) p += "d/";
    return p + "x.md";
  };
  const std::string seg(250, 's');
  // Four segments of 250 with their slashes make 1004 bytes, and 20 more give exactly 1024. At
  // five levels deep, only the length can decide these rows.
  const std::string long1024 = seg + "/" + seg + "/" + seg + "/" + seg + "/" + std::string(20, 'f');
  struct Case {
    std::string name, rel;
    bool installs;
  } cases[] = {
      {"32 levels", nested(32), true}, {"33 levels", nested(33), false},      {"2000 levels", nested(2000), false},
      {"1024 bytes", long1024, true},  {"1025 bytes", long1024 + "g", false},
  };
  TempDir dir;
  AgentSkill skill;
  skill.ID = "deep";
  skill.Name = "深";
  skill.Description = "说明";
  skill.Content = "步骤";
  auto m = AgentSkillManager::NewAgentSkillManager(dir / "store");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This checks the table itself: the rows named for bytes must be 1024 or 1025 long, and the
    // others must not be.
    ASSERT_EQ(c.rel.size() == 1024 || c.rel.size() == 1025, c.name.find("bytes") != std::string::npos);
    // The limits apply to the path below the skill's folder. With the 19 bytes of
    // "repo-main/skills/a/" in front, the longest accepted name in the archive is 1043 bytes.
    const std::string zip = zipOf({{"repo-main/skills/a/SKILL.md", "---"}, {"repo-main/skills/a/" + c.rel, "x"}});
    std::map<std::string, std::string> files;
    EXPECT_EQ(errorOf([&] { files = collectSkillPackage(zip, "skills/a/SKILL.md", 3); }), c.installs ? "" : refused);
    // The store refuses such a package however it was put together.
    files = {{"SKILL.md", "---"}, {c.rel, "x"}};
    // The store chooses the ID. The same skill is installed by two rows, so the file is looked up
    // under the returned ID and not under skill.ID.
    AgentSkill installed;
    EXPECT_EQ(errorOf([&] { installed = m->installSkillPackage(skill, files); }), c.installs ? "" : refused);
    if (c.installs) {
      EXPECT_EQ(readFile(dir / "store" / installed.ID / c.rel), "x");
    }
  }
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir / "store")) top.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  // The two accepted rows yield "deep" and "deep-2", and the three refused ones must add nothing.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"deep", "deep-2"}));  // no staging folder stayed
}
