// Stand-in for npm inside the Node.js archive that the loopback dist server serves. It checks the
// exact command line of the HTML renderer's runtime install and then "installs" by copying the
// packages the project provisioned (tools/hyperframes) into --prefix: hyperframes, gsap and three
// are copied, their own dependencies linked, so a real render can run from the installed runtime.
// As the real npm does, it then removes the extraneous npm folder from the prefix's node_modules.
//
// Knobs (environment): STANDIN_NPM_PACKAGES  the node_modules folder to take packages from
//                      STANDIN_NPM_FAIL_BYTES  print that many bytes and exit 1
//                      STANDIN_NPM_SLEEP_MS    sleep first, with a child that ignores SIGTERM
"use strict";
const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");

function refuse(message) {
  process.stderr.write("stand-in npm: " + message + "\n");
  process.exit(2);
}

const args = process.argv.slice(2);
const prefix = args[2];
const want = ["install", "--prefix", prefix, "--omit=dev", "--no-audit", "--no-fund", "--save-exact",
              "hyperframes@0.7.71", "gsap@3.14.2", "three@0.160.1"];
if (args.length !== want.length || args.some((a, i) => a !== want[i]) || !path.isAbsolute(prefix || "")) {
  refuse("unexpected command line " + JSON.stringify(args));
}
if (process.env.ONNXRUNTIME_NODE_INSTALL !== "skip") refuse("ONNXRUNTIME_NODE_INSTALL is not skip");

function install() {
  const failBytes = Number(process.env.STANDIN_NPM_FAIL_BYTES || 0);
  if (failBytes > 0) {
    process.stdout.write("x".repeat(failBytes - 1) + "\n");
    process.exit(1);
  }
  const source = process.env.STANDIN_NPM_PACKAGES;
  if (!source) refuse("STANDIN_NPM_PACKAGES is not set");
  const target = path.join(prefix, "node_modules");
  fs.mkdirSync(target, { recursive: true });
  const copied = ["hyperframes", "gsap", "three"];
  for (const name of fs.readdirSync(source)) {
    if (name === ".bin" || name === "npm" || name.startsWith(".")) continue;
    const from = path.join(source, name);
    const to = path.join(target, name);
    if (fs.existsSync(to)) continue;
    if (copied.includes(name)) fs.cpSync(from, to, { recursive: true });
    else fs.symlinkSync(from, to);
  }
  for (const name of copied) {
    if (!fs.existsSync(path.join(target, name))) refuse("package " + name + " is missing in " + source);
  }
  fs.writeFileSync(path.join(prefix, "package.json"),
                   JSON.stringify({ dependencies: { gsap: "3.14.2", hyperframes: "0.7.71", three: "0.160.1" } }, null, 2));
  // Like the real npm, prune what package.json does not list: npm itself, in this layout.
  fs.rmSync(path.join(target, "npm"), { recursive: true, force: true });
  process.stdout.write("added 3 packages\n");
}

const sleepMs = Number(process.env.STANDIN_NPM_SLEEP_MS || 0);
if (sleepMs > 0) {
  // Written before the grandchild exists (a pipe write is synchronous here): a test that waits for
  // the grandchild then knows this line is already in the pipe.
  process.stdout.write("fetching packages\n");
  // A grandchild that shrugs off SIGTERM, as a stuck install script would.
  spawn("sh", ["-c", "trap '' TERM; sleep 600"], { stdio: "ignore" });
  setTimeout(install, sleepMs);
} else {
  install();
}
