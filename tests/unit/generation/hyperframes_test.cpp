/*
 * Exercises the way from an HTML scene to an offline render: preparing the document, building the
 * environment, judging the managed runtime folder, and choosing the tool command and a browser
 * that really starts. The tests work on real files in temporary folders and steer the code through
 * HYPERFRAMES_* environment variables, so the settings in force when a call is made decide its
 * result. makeRuntime builds the runtime folder that the status, command and browser tests share,
 * and small shell scripts play the browser. The fetch test runs an installed Node.js and the
 * archive tests run Python.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "generation/generation_source_errors.h"
#include "generation/hyperframes_runtime_manager.h"
#include "generation/hyperframes_wrapper.h"
#include "platform/process.h"
#include "platform/self_info.h"
#include "support/standin_launcher.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace fs = std::filesystem;

namespace tarvio {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFileMakingFolders;

// The expected insertion, compared byte for byte. The policy has to stand before the two script
// tags because a policy in a meta tag does not govern what precedes it. 'unsafe-inline' lets the
// scene's own inline scripts run, while connect-src 'none' stops them from making requests.
constexpr const char* kHeadBlock =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self' data: blob: 'unsafe-inline'; "
    "connect-src 'none'; img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "object-src 'none'; frame-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'\">"
    "<script src=\"vendor/gsap.min.js\"></script><script src=\"vendor/three.min.js\"></script>";

TEST(PrepareHyperframesHTML, DurationsAndTheHeadBlock) {
  // The second attribute is written in capitals, with spaces around "=" and in single quotes. It
  // must still be found, and it comes out in lower case with double quotes.
  const std::string doc =
      "<!doctype html><html><HEAD><title>t</title></HEAD><body>"
      "<main data-duration=\"9\" data-start=\"0\"><div DATA-DURATION = '1.5'></div></main></body></html>";
  // The given duration replaces both old values, 9 and 1.5, and is written with three decimals:
  // 0.1 becomes "0.100". The rest of the document, including the capitals in HEAD, stays as it
  // was.
  const std::string out = prepareHyperframesHTML(doc, 0.1);
  EXPECT_EQ(out, std::string("<!doctype html><html><HEAD>") + kHeadBlock +
                     "<title>t</title></HEAD><body><main data-duration=\"0.100\" data-start=\"0\">"
                     "<div data-duration=\"0.100\"></div></main></body></html>");
  EXPECT_NE(prepareHyperframesHTML(doc, 2.5).find("data-duration=\"2.500\""), std::string::npos);

  // No head tag: the block goes first; no data-duration: none is added.
  const std::string bare = "<html><body><p>x</p></body></html>";
  EXPECT_EQ(prepareHyperframesHTML(bare, 3), kHeadBlock + bare);
  // A "<head>" inside a script is text, not the document's head.
  const std::string scripted = "<html><script>var s = '<head>';</script><head></head></html>";
  EXPECT_EQ(prepareHyperframesHTML(scripted, 1),
            std::string("<html><script>var s = '<head>';</script><head>") + kHeadBlock + "</head></html>");
}

TEST(HyperframesEnvironment, ChoicesConcurrencyAndPath) {
  {
    // The comparison is exact, so "High" does not match "high" and falls back to the default, just
    // as the unlisted "25" does.
    ScopedEnv q("HYPERFRAMES_QUALITY", "High"), f("HYPERFRAMES_FPS", "25");
    EXPECT_EQ(envGenerationChoice("HYPERFRAMES_QUALITY", "draft", {"draft", "standard", "high"}), "draft");
    EXPECT_EQ(envGenerationChoice("HYPERFRAMES_FPS", "24", {"24", "30", "60"}), "24");
  }
  {
    // Blanks and tabs around a value are trimmed before the comparison, and the trimmed form is
    // what comes back.
    ScopedEnv q("HYPERFRAMES_QUALITY", " high\t"), f("HYPERFRAMES_FPS", " 60 ");
    EXPECT_EQ(envGenerationChoice("HYPERFRAMES_QUALITY", "draft", {"draft", "standard", "high"}), "high");
    EXPECT_EQ(envGenerationChoice("HYPERFRAMES_FPS", "24", {"24", "30", "60"}), "60");
  }
  // The processor count is the upper limit, so 100000 is cut down to it. The twenty-digit value
  // does not fit an integer and counts as invalid, which gives 1 and not the limit. "2x" shows
  // that the whole value must be a number.
  const int cpus = availableProcessorCount();
  struct Case {
    std::optional<std::string> value;
    int want;
  } cases[] = {{std::nullopt, 1}, {"0", 1},  {"-3", 1},        {"abc", 1},
               {" 1 ", 1},        {"2x", 1}, {"100000", cpus}, {"99999999999999999999", 1}};
  for (const auto& c : cases) {
    ScopedEnv v("HYPERFRAMES_RENDER_CONCURRENCY", c.value);
    EXPECT_EQ(generationRenderConcurrency(), c.want) << c.value.value_or("(unset)");
  }

  // The first entry whose name matches without regard to case is extended and keeps its spelling,
  // so "Path" receives the folder and the later "PATH" is left alone.
  EXPECT_EQ(prependGenerationPath({"A=1", "Path=/bin", "PATH=/x"}, "/ff"),
            (std::vector<std::string>{"A=1", "Path=/ff:/bin", "PATH=/x"}));
  EXPECT_EQ(prependGenerationPath({"A=1"}, "/ff"), (std::vector<std::string>{"A=1", "PATH=/ff"}));
  // A blank folder must add nothing, since an empty element in PATH means the current folder on
  // Unix.
  EXPECT_EQ(prependGenerationPath({"PATH=/bin"}, "  "), (std::vector<std::string>{"PATH=/bin"}));
  // Unlike the PATH helper, this one replaces the entry in its old position and takes over the
  // spelling of the name it was given.
  EXPECT_EQ(setGenerationEnv({"hyperframes_browser_path=/a", "B=2"}, "HYPERFRAMES_BROWSER_PATH", "/b"),
            (std::vector<std::string>{"HYPERFRAMES_BROWSER_PATH=/b", "B=2"}));
  EXPECT_EQ(setGenerationEnv({"B=2"}, "C", "3"), (std::vector<std::string>{"B=2", "C=3"}));
}

// The tool's own switches are set whatever the environment says, and Node.js (loading a module
// after the options the user gave it) refuses every fetch that is not to loopback before any lookup.
TEST(HyperframesEnvironment, TheRenderStaysOffline) {
  const std::vector<std::string> env = offlineHyperframesEnv(
      {"PATH=/usr/bin:/bin", "HYPERFRAMES_NO_TELEMETRY=0", "NODE_OPTIONS= --max-old-space-size=4096 "});
  // Looks for the name followed by "=", so a longer name with the same beginning does not match.
  // The marker "<unset>" keeps a missing variable apart from an empty one.
  auto value = [&](const std::string& name) -> std::string {
    for (const auto& e : env) {
      if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    }
    return "<unset>";
  };
  for (const char* name :
       {"HYPERFRAMES_NO_TELEMETRY", "DO_NOT_TRACK", "HYPERFRAMES_NO_UPDATE_CHECK", "HYPERFRAMES_NO_AUTO_INSTALL"}) {
    EXPECT_EQ(value(name), "1") << name;
  }
  const std::string options = value("NODE_OPTIONS");
  EXPECT_EQ(options.rfind("--max-old-space-size=4096 --import=data:text/javascript,", 0), 0u) << options;
  // "--max-old-space-size=4096" is 25 characters long and the separating space is at index 25, so
  // the search starts at 26. Node.js splits NODE_OPTIONS at spaces, and a further space inside the
  // data URL would break the module into two options.
  EXPECT_EQ(options.find(' ', 26), std::string::npos) << "one option after the user's";

  TempDir dir;
  // Tries fetch with a string, with a URL object and with a loopback address, and prints one line
  // for each. The wanted text is the message of the error's cause, because fetch wraps a failure
  // in a general error of its own.
  writeFileMakingFolders(dir / "probe.mjs",
                         "for (const url of ['https://registry.npmjs.org/hyperframes/latest', "
                         "new URL('https://fonts.googleapis.com/css2'), 'http://127.0.0.1:9/']) {\n"
                         "  await fetch(url).then(() => console.log('reached'), (e) => console.log(e.cause?.message "
                         "?? e.cause?.code ?? e.message));\n"
                         "}\n");
  // The child starts from a cleared environment and gets the built list, so nothing set in the
  // test's own shell can change the outcome.
  ProcessOptions run{.argv = {findExecutable("node").string(), (dir / "probe.mjs").string()},
                     .clearEnv = true,
                     .captureStdout = true,
                     .captureStderr = true};
  // Splits at the first "=", which keeps the later ones in the NODE_OPTIONS value.
  for (const auto& e : env) run.setEnv[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  ProcessResult r = runProcess(run);
  ASSERT_TRUE(r.ok()) << r.stderrText;
  std::istringstream lines(r.stdoutText);
  std::vector<std::string> outcomes;
  for (std::string line; std::getline(lines, line);) outcomes.push_back(line);
  ASSERT_EQ(outcomes.size(), 3u) << r.stdoutText;
  EXPECT_EQ(outcomes[0], "a local render reaches no outside address");
  EXPECT_EQ(outcomes[1], "a local render reaches no outside address");
  // Any outcome other than the refusal passes, since whether something listens on port 9 depends
  // on the machine.
  EXPECT_NE(outcomes[2], "a local render reaches no outside address") << "loopback stays open";
  // The whole error output is compared: one line for each refused request with the host alone, in
  // request order. An extra warning from Node.js would fail this as well.
  EXPECT_EQ(r.stderrText,
            "offline render: no request to registry.npmjs.org\noffline render: no request to fonts.googleapis.com\n");
}

// A runtime folder as Ensure leaves it.
void makeRuntime(const fs::path& root, const std::string& browser, const std::string& three = "0.160.1") {
  // Empty files are enough for Node.js and the tool, because the status test expects a folder with
  // these to be ready. Nothing here can actually run a render.
  writeFileMakingFolders(root / "node", "");
  writeFileMakingFolders(root / "node_modules/hyperframes/bin/hyperframes.mjs", "");
  writeFileMakingFolders(root / "node_modules/gsap/dist/gsap.min.js", "/*gsap*/");
  writeFileMakingFolders(root / "node_modules/three/build/three.min.js", "/*three*/");
  writeFileMakingFolders(root / "browser/chrome-headless-shell", "#!/bin/sh\n");
  nlohmann::ordered_json m;
  m["nodeVersion"] = "22.14.0";
  m["hyperframesVersion"] = "0.7.71";
  m["gsapVersion"] = "3.14.2";
  m["threeVersion"] = three;
  // The manifest takes whatever path the caller gives, while the browser file is written under
  // root in every case. That lets a test record a browser that is missing or lies elsewhere and
  // leave the rest of the folder intact.
  m["browserPath"] = browser;
  writeFileMakingFolders(root / "runtime.json", jsonio::encodeIndented(m));
}

TEST(HyperframesRuntime, StatusTable) {
  TempDir dir;
  const fs::path root = dir / "v1";
  HyperframesRuntimeManager m(root.string());

  // The root has not been created yet, which is the state before a first install.
  HyperframesRuntimeStatus none = m.Status();
  EXPECT_FALSE(none.ready);
  EXPECT_TRUE(none.nodePath.empty() && none.cliPath.empty() && none.browserPath.empty());
  EXPECT_EQ(none.message, "首次使用时将下载 HyperFrames 渲染组件");
  // The empty paths are left out of the JSON altogether, and the text comparison fixes the order
  // of the keys too.
  EXPECT_EQ(jsonio::encode(toJson(none)),
            "{\"ready\":false,\"installing\":false,\"runtimeDir\":" + nlohmann::json(root.string()).dump() +
                ",\"message\":\"首次使用时将下载 HyperFrames 渲染组件\"}");

  makeRuntime(root, (root / "browser/chrome-headless-shell").string());
  HyperframesRuntimeStatus ready = m.Status();
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(ready.message, "HyperFrames 渲染环境已准备完成");
  EXPECT_EQ(ready.nodePath, (root / "node").string());
  EXPECT_EQ(ready.cliPath, (root / "node_modules/hyperframes/bin/hyperframes.mjs").string());

  writeFileMakingFolders(dir / "elsewhere/chrome-headless-shell", "");
  // Each round spoils one thing: a Three.js version of 0.160.0 where 0.160.1 is wanted, a browser
  // that exists but outside the root, and a path inside the root with no file. All three give the
  // message for an incomplete runtime, which differs from the one for a missing folder.
  for (auto [browser, three] :
       {std::pair<std::string, std::string>{(root / "browser/chrome-headless-shell").string(), "0.160.0"},
        {(dir / "elsewhere/chrome-headless-shell").string(), "0.160.1"},
        {(root / "browser/missing").string(), "0.160.1"}}) {
    makeRuntime(root, browser, three);
    HyperframesRuntimeStatus st = m.Status();
    EXPECT_FALSE(st.ready) << browser << " " << three;
    EXPECT_EQ(st.message, "检测到渲染环境不完整，将自动修复缺失组件");
  }
}

TEST(HyperframesRuntime, ManagedFolderFromTheEnvironment) {
  {
    // The value is trimmed and then normalised as text: "/srv/x/.." cancels out and the final
    // slash goes, which leaves "/srv/hf".
    ScopedEnv e("HYPERFRAMES_RUNTIME_DIR", "  /srv/x/../hf/  ");
    EXPECT_EQ(ManagedHyperframesRuntimeDir(), "/srv/hf");
    HyperframesRuntimeManager m(ManagedHyperframesRuntimeDir());
    EXPECT_THROW(m.removeRuntime("/srv/other"), Error);
  }
  {
    ScopedEnv e("HYPERFRAMES_RUNTIME_DIR", std::nullopt), x("XDG_CACHE_HOME", "/c/cache");
    EXPECT_EQ(ManagedHyperframesRuntimeDir(), "/c/cache/kestrivo-tool/hyperframes/linux-amd64/v1");
  }
}

// The removal guard takes only the root and its staging folder, and only when they hold what this
// manager put there: a runtime folder setting that names some other folder never empties it.
TEST(HyperframesRuntime, RemovalGuard) {
  TempDir dir;
  const fs::path root = dir / "v1";
  HyperframesRuntimeManager m(root.string());
  const std::string refusal = "refusing to remove unmanaged runtime path";

  writeFileMakingFolders(dir / "keep.txt", "x");
  // The candidates are the root's parent, a folder inside the root and a file beside it. Being
  // near the root or below it is not enough to be removed.
  for (const std::string& other : {dir.path().string(), (dir / "v1/sub").string(), (dir / "keep.txt").string()}) {
    try {
      m.removeRuntime(other);
      ADD_FAILURE() << other;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), refusal);
    }
  }
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));

  EXPECT_NO_THROW(m.removeRuntime(root.string()));  // missing: nothing to do
  // The path is now the right one, but the folder holds a stranger's file and no manifest, so the
  // contents alone cause the refusal.
  writeFileMakingFolders(root / "notes.txt", "the user's");
  try {
    m.removeRuntime(root.string() + "/");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), refusal);
  }
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  // A manifest with another tool version, 0.7.70 here, still marks the folder as the manager's
  // own, so an outdated runtime can be replaced. The whole folder then goes, including notes.txt.
  writeFileMakingFolders(root / "runtime.json", "{\"hyperframesVersion\":\"0.7.70\"}");
  EXPECT_NO_THROW(m.removeRuntime(root.string()));
  EXPECT_FALSE(fs::exists(root));

  // The staging folder is the root's name with ".installing" appended. With an unknown file in it
  // the removal is refused, and once it is empty it may go.
  const fs::path staging = dir / "v1.installing";
  writeFileMakingFolders(staging / "work.txt", "x");
  EXPECT_THROW(m.removeRuntime(staging.string()), Error);
  EXPECT_TRUE(fs::exists(staging / "work.txt"));
  fs::remove(staging / "work.txt");
  EXPECT_NO_THROW(m.removeRuntime(staging.string()));  // empty
  EXPECT_FALSE(fs::exists(staging));
}

TEST(HyperframesRuntime, ChecksumList) {
  TempDir dir;
  writeFileMakingFolders(dir / "a.tar.gz", "abc");
  // The SHA-256 digest of the three bytes "abc" written above. The copy in capitals shows that the
  // comparison ignores case.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string file = (dir / "a.tar.gz").string();
  EXPECT_NO_THROW(verifyNodeArchive("x  b.zip\n" + upper + "  a.tar.gz\n", "a.tar.gz", file));
  // Only lines of exactly two fields count; the first match decides.
  EXPECT_NO_THROW(verifyNodeArchive(digest + " a.tar.gz extra\n" + digest + "\ta.tar.gz", "a.tar.gz", file));
  try {
    // The listed name only begins with the wanted one. Names must match in full, so the list
    // counts as having no entry for the file.
    verifyNodeArchive(digest + "  a.tar.gz.asc\n", "a.tar.gz", file);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Node checksum list does not contain a.tar.gz");
  }
  try {
    verifyNodeArchive(std::string(64, '0') + "  a.tar.gz\n" + digest + "  a.tar.gz\n", "a.tar.gz", file);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Node download checksum verification failed");
  }
}

// Builds a tar.gz with Python's tarfile: (name, kind, data or link target).
void makeTar(const fs::path& out, const std::string& entries) {
  // The entries are pasted in as a Python list, so each case controls names, kinds and link
  // targets exactly. tarfile stores names such as "top/../../escaped.txt" unchanged, which the
  // refusal cases rely on. Folders are stored with mode 0700, programs with 0755 and plain files
  // with 0644.
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz')\n"
      "for name, kind, data in " +
      entries +
      ":\n"
      "    i = tarfile.TarInfo(name)\n"
      "    if kind == 'dir': i.type = tarfile.DIRTYPE; i.mode = 0o700; t.addfile(i); continue\n"
      "    if kind == 'link': i.type = tarfile.SYMTYPE; i.linkname = data; t.addfile(i); continue\n"
      "    if kind == 'hard': i.type = tarfile.LNKTYPE; i.linkname = data; t.addfile(i); continue\n"
      "    b = data.encode(); i.size = len(b); i.mode = 0o755 if kind == 'exe' else 0o644\n"
      "    t.addfile(i, io.BytesIO(b))\n"
      "t.close()\n";
  // The output path travels as an argument and is not pasted into the script, so it needs no
  // quoting.
  ProcessResult r = runProcess({.argv = {test::standinPython(), "-c", script, out.string()}, .captureStderr = true});
  ASSERT_TRUE(r.ok()) << r.stderrText;
}

TEST(HyperframesRuntime, ArchiveExtractionRefusesWhatLeavesTheFolder) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  makeTar(dir / "good.tar.gz",
          "[('top', 'dir', ''), ('top/bin/node', 'exe', 'ELF'), ('top/bin/npm', 'link', '../lib/npm-cli.js'),"
          " ('top/lib/npm-cli.js', 'file', 'js'), ('top/lib/same.js', 'hard', 'top/lib/npm-cli.js')]");
  extractHyperframesZip((dir / "good.tar.gz").string(), dest.string());
  EXPECT_EQ(readFile(dest / "top/bin/node"), "ELF");
  EXPECT_NE(fs::status(dest / "top/bin/node").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dest / "top/lib/npm-cli.js").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The link's target "../lib/npm-cli.js" is resolved from top/bin and stays inside the folder, so
  // it is allowed. A hard link's target is named from the archive's top instead, as
  // "top/lib/npm-cli.js".
  EXPECT_EQ(readFile(dest / "top/bin/npm"), "js");
  EXPECT_EQ(readFile(dest / "top/lib/same.js"), "js");
  // The archive stores this folder with mode 0700, but it comes out as 0755: folder modes are not
  // taken from the archive, while the executable bit of files is.
  EXPECT_EQ(fs::status(dest / "top").permissions() & fs::perms::all, fs::perms(0755));

  // mustNotExist is the place where the entry would land if it were extracted. In the last case
  // that place is still inside the destination, yet writing through a link that came from the
  // archive is refused all the same.
  struct Case {
    const char* name;
    std::string entries;
    fs::path mustNotExist;
  } cases[] = {
      {"dot-dot entry", "[('top/a', 'file', 'a'), ('top/../../escaped.txt', 'file', 'x')]", dir / "escaped.txt"},
      {"absolute link", "[('top/etc', 'link', '/etc')]", dest / "top/etc"},
      {"outward link", "[('top/up', 'link', '../../..')]", dest / "top/up"},
      {"outward hard link", "[('top/h', 'hard', '../outside.txt')]", dest / "top/h"},
      {"through a link", "[('top/in', 'link', '.'), ('top/in/x.txt', 'file', 'x')]", dest / "top/x.txt"},
  };
  writeFileMakingFolders(dir / "outside.txt", "o");
  for (const auto& c : cases) {
    // Each case starts without a destination folder, so a file left by an earlier case can neither
    // cause nor hide a result.
    fs::remove_all(dest);
    makeTar(dir / "bad.tar.gz", c.entries);
    try {
      extractHyperframesZip((dir / "bad.tar.gz").string(), dest.string());
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "zip contains unsafe path") << c.name;
    }
    // symlink_status looks at the link itself. A plain exists would follow it and overlook a
    // forbidden link whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.mustNotExist))) << c.name;
  }
  EXPECT_EQ(readFile(dir / "outside.txt"), "o");
}

// A copy keeps its source's mode (programs stay runnable, private files private); a link in the
// source is neither followed nor copied.
TEST(HyperframesRuntime, FolderCopyKeepsProgramsRunnable) {
  TempDir dir;
  writeFileMakingFolders(dir / "src/chrome-headless-shell", "#!/bin/sh\necho hi\n");
  // 0700 and 0600 differ from the usual modes of new files, so finding them on the copies shows
  // that they came from the source.
  fs::permissions(dir / "src/chrome-headless-shell", fs::perms(0700));
  writeFileMakingFolders(dir / "src/locales/en.pak", "x");
  fs::permissions(dir / "src/locales/en.pak", fs::perms(0600));
  writeFileMakingFolders(dir / "outside/secret.txt", "secret");
  fs::create_symlink(dir / "outside/secret.txt", dir / "src/linked.pak");
  fs::create_directory_symlink(dir / "outside", dir / "src/linked-folder");
  copyDirectory((dir / "src").string(), (dir / "dst").string());
  EXPECT_EQ(fs::status(dir / "dst/chrome-headless-shell").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "dst/locales/en.pak").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir / "dst/locales").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(readFile(dir / "dst/locales/en.pak"), "x");
  // Checked without following links, so a link copied as a link would be noticed as well as a copy
  // of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/linked.pak")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/linked-folder")));
}

// The tool, Node.js and the browser: a configured launcher script stands for its package's script,
// run with the runtime's own Node.js.
TEST(HyperframesWrapper, ResolvesCommandsAndBrowser) {
  TempDir dir;
  const fs::path runtime = dir / "runtime";
  // The runtime folder is named but does not exist yet, so the first half of the test sees no
  // managed runtime. makeRuntime creates it further down.
  ScopedEnv rt("HYPERFRAMES_RUNTIME_DIR", runtime.string()), node("HYPERFRAMES_NODE_PATH", std::nullopt);
  const fs::path pkg = dir / "proj/node_modules";
  writeFileMakingFolders(pkg / "hyperframes/bin/hyperframes.mjs", "");
  writeFileMakingFolders(pkg / ".bin/hyperframes", "#!/bin/sh\n");
  writeFileMakingFolders(pkg / ".bin/hyperframes.cmd", "@echo off\n");
  writeFileMakingFolders(dir / "proj/node", "");

  // From node_modules/.bin/hyperframes the lookup goes to the package's own script in the same
  // node_modules, and to the node file beside that folder. The launcher for Windows must lead to
  // the same script.
  HyperframesCommand viaLauncher = HyperframesWrapper((pkg / ".bin/hyperframes").string()).resolveCommand();
  EXPECT_EQ(viaLauncher.executable, (dir / "proj/node").string());
  EXPECT_EQ(viaLauncher.preceding, (std::vector<std::string>{(pkg / "hyperframes/bin/hyperframes.mjs").string()}));
  HyperframesCommand viaCmd = HyperframesWrapper((pkg / ".bin/hyperframes.cmd").string()).resolveCommand();
  EXPECT_EQ(viaCmd.preceding, viaLauncher.preceding);

  {
    // The setting is trimmed and wins over the node file found beside node_modules.
    ScopedEnv n("HYPERFRAMES_NODE_PATH", " /opt/node22/bin/node ");
    EXPECT_EQ(HyperframesWrapper((pkg / "hyperframes/bin/hyperframes.mjs").string()).resolveCommand().executable,
              "/opt/node22/bin/node");
  }
  // A program that is no script runs by itself.
  writeFileMakingFolders(dir / "tool/hyperframes-bin", "");
  HyperframesCommand direct = HyperframesWrapper((dir / "tool/hyperframes-bin").string()).resolveCommand();
  EXPECT_EQ(direct.executable, (dir / "tool/hyperframes-bin").string());
  EXPECT_TRUE(direct.preceding.empty());

  // The managed runtime comes first when nothing is configured, with its own Node.js and browser.
  makeRuntime(runtime, (runtime / "browser/chrome-headless-shell").string());
  // The empty string means that no tool path was configured.
  HyperframesCommand managed = HyperframesWrapper("").resolveCommand();
  EXPECT_EQ(managed.executable, (runtime / "node").string());
  EXPECT_EQ(managed.preceding,
            (std::vector<std::string>{(runtime / "node_modules/hyperframes/bin/hyperframes.mjs").string()}));
  EXPECT_EQ(packagedHyperframesBrowser(managed.executable), (runtime / "browser/chrome-headless-shell").string());
  // The given Node.js path leads nowhere, but the complete managed runtime still supplies its
  // browser.
  EXPECT_EQ(packagedHyperframesBrowser("/nowhere/node"), (runtime / "browser/chrome-headless-shell").string());
  // Without its manifest the managed runtime no longer counts, although its browser file is still
  // there. The search then falls to a browser folder beside the given Node.js, and yields an empty
  // string when there is none.
  fs::remove(runtime / "runtime.json");
  writeFileMakingFolders(dir / "other/browser/chrome-headless-shell", "");
  EXPECT_EQ(packagedHyperframesBrowser((dir / "other/node").string()),
            (dir / "other/browser/chrome-headless-shell").string());
  EXPECT_EQ(packagedHyperframesBrowser("/nowhere/node"), "");
}

TEST(HyperframesWrapper, SceneDependenciesComeFromThePinnedPackages) {
  TempDir dir;
  // Points at a folder that does not exist, so that the packages have to come from the
  // node_modules folder holding the tool.
  ScopedEnv rt("HYPERFRAMES_RUNTIME_DIR", (dir / "empty-runtime").string());
  fs::create_directories(dir / "render");
  const fs::path tool = dir / "proj/node_modules/hyperframes/bin/hyperframes.mjs";
  writeFileMakingFolders(tool, "");
  try {
    installHyperframesSceneDependencies("/usr/bin/node", {tool.string()}, (dir / "render").string());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "HyperFrames 受管运行时缺少固定版本的 GSAP 或 Three.js，请修复运行环境后重试");
  }
  writeFileMakingFolders(dir / "proj/node_modules/gsap/dist/gsap.min.js", "G");
  writeFileMakingFolders(dir / "proj/node_modules/three/build/three.min.js", "T");
  // The copies land in vendor under the names that the script tags in kHeadBlock refer to.
  // Changing one side without the other would leave the scene without its libraries.
  installHyperframesSceneDependencies("/usr/bin/node", {tool.string()}, (dir / "render").string());
  EXPECT_EQ(readFile(dir / "render/vendor/gsap.min.js"), "G");
  EXPECT_EQ(readFile(dir / "render/vendor/three.min.js"), "T");
}

TEST(HyperFramesSceneRenderer, CapabilityAndRuntime) {
  TempDir dir;
  auto runtime = std::make_shared<HyperframesRuntimeManager>((dir / "v1").string());
  auto wrapper = std::make_shared<HyperframesWrapper>("");
  {
    ScopedEnv p("HYPERFRAMES_PATH", std::nullopt);
    HyperFramesSceneRenderer r(wrapper, runtime);
    // The runtime folder does not exist yet, and the renderer still reports itself as available: a
    // pending download is told through requiresDownload and does not make it unavailable.
    RendererCapability c = r.Capability();
    EXPECT_EQ(c.type, "hyperframes");
    EXPECT_EQ(c.name, "网页动画");
    EXPECT_TRUE(c.available);
    EXPECT_TRUE(c.requiresDownload);
    EXPECT_EQ(c.capabilities, (std::vector<std::string>{"html", "svg", "canvas", "threejs"}));
    EXPECT_EQ(r.RuntimeVersion(), "hyperframes@0.7.71;gsap@3.14.2;three@0.160.1");
    EXPECT_EQ(r.Type(), "hyperframes");

    // Without a manager the capability promises no download, and the missing piece shows up when
    // EnsureRuntime is called.
    HyperFramesSceneRenderer noRuntime(wrapper, nullptr);
    EXPECT_FALSE(noRuntime.Capability().requiresDownload);
    try {
      noRuntime.EnsureRuntime(Context(), nullptr);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "HyperFrames 运行时管理器未配置");
    }
    HyperFramesSceneRenderer noWrapper(nullptr, runtime);
    EXPECT_FALSE(noWrapper.Capability().available);
    try {
      noWrapper.EnsureRuntime(Context(), nullptr);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "HyperFrames 渲染器未配置");
    }
  }
  {
    // A configured tool needs no managed runtime.
    ScopedEnv p("HYPERFRAMES_PATH", "/opt/hyperframes");
    HyperFramesSceneRenderer r(wrapper, runtime);
    EXPECT_FALSE(r.Capability().requiresDownload);
    // The callback would be called on any progress report. Zero calls and no staging folder show
    // that no installation was begun.
    int calls = 0;
    r.EnsureRuntime(Context(), [&](int, const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(dir / "v1.installing"));
  }
}

// A browser stand-in: a shell script with the given body and mode.
std::string browserScript(const fs::path& file, const std::string& body, fs::perms mode = fs::perms(0755)) {
  // The mode is set after the file is written, because the helper takes none. A mode without the
  // executable bit, such as 0644, gives a browser that cannot be started.
  writeFileMakingFolders(file, "#!/bin/sh\n" + body);
  fs::permissions(file, mode);
  return file.string();
}

// A browser that starts: headless on about:blank it prints the empty page, as Chromium does. Its
// arguments go one a line into `record` when given.
std::string startingBrowser(const fs::path& file, const fs::path& record = {}) {
  // Each start overwrites the record, so it holds the arguments of the latest start and does not
  // grow.
  std::string body = record.empty() ? "" : "printf '%s\\n' \"$@\" > '" + record.string() + "'\n";
  // The page is printed only when --dump-dom is among the arguments. The test in the loop fails
  // for the others, so the explicit exit 0 added afterwards is needed for a clean status.
  body += "for a in \"$@\"; do [ \"$a\" = --dump-dom ] && echo '<html><head></head><body></body></html>'; done\n";
  return browserScript(file, body + "exit 0\n");
}

TEST(HyperFramesSceneRenderer, TheEnvironmentCheckWantsABrowserThatStarts) {
  TempDir dir;
  // With a configured tool no managed runtime is needed, so the null manager below does no harm
  // and the browser alone decides the result.
  ScopedEnv tool("HYPERFRAMES_PATH", "/opt/hyperframes"), rt("HYPERFRAMES_RUNTIME_DIR", (dir / "runtime").string());
  fs::create_directories(dir / "folder");
  // The words name the browser and what to do; the setting's name stays in the detail.
  const auto told = [](const std::string& path) {
    return "为网页动画指定的渲染浏览器 " + path +
           " 无法启动。请改为指定可以运行的浏览器，或取消这项指定并安装 Chromium 浏览器（Debian 的 "
           "chromium-headless-shell 或 chromium 软件包）后重试";
  };
  // why is the technical cause expected at the end of the error. The cases run from a path that
  // cannot be started to a program that exits with 0 but prints no page. Colour codes and the CR
  // in the browser's output must be gone from the cause.
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {(dir / "missing/chrome").string(), "not found: No such file or directory"},
      {(dir / "folder").string(), "is a folder"},
      {browserScript(dir / "plain/chrome", "echo 'Chromium 1'\n", fs::perms(0644)), "not executable"},
      // Debian's package missing behind the wrapper the development tree provides.
      {browserScript(dir / "wrapper/chrome",
                     "printf '\\033[31mchromium-headless-shell is not installed\\033[0m\\r\\n' >&2\nexit 127\n"),
       "headless start: exit status 127: chromium-headless-shell is not installed"},
      // It tells its version, but a start needs what is not there.
      {browserScript(dir / "version-only/chrome",
                     "[ \"$1\" = --version ] && echo 'Chromium 156.0' && exit 0\n"
                     "echo 'chrome: error while loading shared libraries: libnss3.so' >&2\nexit 127\n"),
       "headless start: exit status 127: chrome: error while loading shared libraries: libnss3.so"},
      {browserScript(dir / "silent/chrome", "echo 'Chromium 156.0'\n"),
       "headless start: no page came out: Chromium 156.0"},
  };
  HyperFramesSceneRenderer r(std::make_shared<HyperframesWrapper>(""), nullptr);
  for (const auto& c : cases) {
    ScopedEnv b("HYPERFRAMES_BROWSER_PATH", c.path);
    const RendererCapability cap = r.Capability();
    EXPECT_FALSE(cap.available) << c.path;
    // The capability carries the user's words without the cause. The thrown error has the same
    // words, then kGenerationFailureDetail, the setting with its value and the cause.
    EXPECT_EQ(cap.unavailableReason, told(c.path));
    try {
      r.EnsureRuntime(Context(), nullptr);
      ADD_FAILURE() << c.path;
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrGenerationToldFailure));
      EXPECT_EQ(e.message(),
                told(c.path) + kGenerationFailureDetail + "HYPERFRAMES_BROWSER_PATH=" + c.path + ": " + c.why);
    }
  }

  // One that starts is ready, and it is the one the tool gets. It was started headless once, as the
  // renderer starts it, in a profile folder that is gone again.
  const std::string good = startingBrowser(dir / "good/chrome", dir / "arguments");
  // The blanks around the path must be trimmed, since the resolved path is compared with the bare
  // one below.
  ScopedEnv b("HYPERFRAMES_BROWSER_PATH", " " + good + " ");
  const RendererCapability cap = r.Capability();
  EXPECT_TRUE(cap.available);
  EXPECT_EQ(cap.unavailableReason, "");
  EXPECT_NO_THROW(r.EnsureRuntime(Context(), nullptr));
  EXPECT_EQ(resolveHyperframesBrowser(""), good);
  std::vector<std::string> args;
  std::istringstream lines(readFile(dir / "arguments"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // The count is exact, so adding or dropping a browser switch means changing this number. The
  // profile folder has to stay third from the end, just before the two arguments that ask for the
  // page.
  ASSERT_EQ(args.size(), 13u) << readFile(dir / "arguments");
  for (const char* a : {"--headless", "--no-sandbox", "--no-zygote", "--disable-background-networking", "--no-pings"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), a), args.end()) << a;
  }
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--dump-dom", "about:blank"}));
  const std::string profile = args[args.size() - 3];
  ASSERT_EQ(profile.rfind("--user-data-dir=", 0), 0u) << profile;
  // "--user-data-dir=" is 16 characters long, so the rest is the folder's path.
  EXPECT_FALSE(fs::exists(profile.substr(16)));
}

TEST(HyperframesWrapper, WithoutASettingThePackagedBrowserThenDebians) {
  TempDir dir;
  const fs::path runtime = dir / "runtime";
  ScopedEnv b("HYPERFRAMES_BROWSER_PATH", std::nullopt), rt("HYPERFRAMES_RUNTIME_DIR", runtime.string());
  const std::string packaged = (runtime / "browser/chrome-headless-shell").string();
  makeRuntime(runtime, packaged);
  // The file makeRuntime wrote is a script that prints nothing and would fail the start check, so
  // it is replaced by one that prints a page.
  startingBrowser(packaged);
  EXPECT_EQ(resolveHyperframesBrowser((runtime / "node").string()), packaged);
  // A packaged browser that does not start gives way to Debian's, which scripts/setup installs.
  browserScript(packaged, "exit 1\n");
  // The path is the same as in the call above and only the file's contents changed, so a verdict
  // remembered by path alone would fail here.
  EXPECT_EQ(resolveHyperframesBrowser((runtime / "node").string()), "/usr/bin/chromium-headless-shell");
}

TEST(HyperFramesSceneRenderer, ValidateSourceReadsTheFile) {
  TempDir dir;
  HyperFramesSceneRenderer r(std::make_shared<HyperframesWrapper>(""), nullptr);
  SceneRenderRequest req;
  req.SourcePath = (dir / "missing.html").string();
  try {
    r.ValidateSource(Context(), req);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The message carries the path and the system's reason, so the user can see which file could
    // not be read.
    EXPECT_EQ(e.message(), "读取网页场景源码失败: open " + req.SourcePath + ": no such file or directory");
  }
  writeFileMakingFolders(dir / "bad.html", "not a document");
  req.SourcePath = (dir / "bad.html").string();
  // The file can be read, so this refusal comes from its contents and not from opening it.
  EXPECT_THROW(r.ValidateSource(Context(), req), Error);
}

}  // namespace
}  // namespace tarvio
