// tarsel panel at 120 MB/s: the fast simulated board (7.5 MS/s on four inputs, 30,000,000
// words a second) streamed with a page open in headless chromium, as runs in a row (each
// one's start is where a slow view path or page loses words: the board's FIFO holds about
// 140 ms), beside `tarsel stream` alone on the same board for as long. Prints the words
// lost in each run, the updates a second the page received and drew, the views the panel
// left out, and the CPU time of each process, so that the difference is what the view
// path costs.
// Run: node bench/panel_bench.mjs (after scripts/run-tests.sh panel, or with
// tests/panel's npm ci done). TARSEL_TOOL names the tool (default build/tools/tarsel/tarsel,
// an optimized build), TARSEL_BENCH_PANEL_RUNS the runs (default 20) and
// TARSEL_BENCH_PANEL_SECONDS the length of each (default 3).
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "tests/panel/package.json"));
const puppeteer = require("puppeteer-core");
const tool = process.env.TARSEL_TOOL || path.join(root, "build/tools/tarsel/tarsel");
const runs = Number(process.env.TARSEL_BENCH_PANEL_RUNS || 20);
const seconds = Number(process.env.TARSEL_BENCH_PANEL_SECONDS || 3);
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tarsel-panel-bench-"));
const config = path.join(work, "fast.toml");
// The board of the tool's 120 MB/s test, with a sine on input 0 for the page to trigger on.
fs.writeFileSync(config, `clock = "realtime"
[[board]]
channels = 0xF
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 4 }
fifo_depth = ${4 << 20}
signals = [ { kind = "sine", amplitude = 6000, frequency = 10000 }, { kind = "constant", offset = 2 },
            { kind = "constant", offset = 3 }, { kind = "constant", offset = 4 } ]
`);
const env = { ...process.env, TARSEL_SIM_CONFIG: config };

// The command under bash, whose `times` gives the CPU time its child used.
function timed(args) {
  const child = spawn("bash", ["-c", '"$0" "$@"; status=$?; times >&2; exit $status', tool, ...args],
                      { cwd: work, env });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const ended = new Promise((resolve) => child.on("exit", (code) => {
    const lines = err.trim().split("\n");
    const [user, sys] = lines[lines.length - 1].split(/\s+/).map((t) => {
      const m = t.match(/(\d+)m([\d.]+)s/);
      return Number(m[1]) * 60 + Number(m[2]);
    });
    resolve({ code, out, err, cpu: user + sys, user, sys });
  }));
  return { child, ended, output: () => out };
}

function ms(n) { return new Promise((r) => setTimeout(r, n)); }

async function streamAlone() {
  const run = timed(["stream", "--seconds", String(seconds * runs)]);
  const r = await run.ended;
  const lost = r.out.match(/^lost: (.*)$/m);
  const words = r.out.match(/^words: (\d+) .*, ([\d.]+) MB\/s$/m);
  return { code: r.code, cpu: r.cpu, lost: lost ? lost[1] : "?", words: words ? Number(words[1]) : 0,
           mbps: words ? Number(words[2]) : 0 };
}

async function panelWithPage() {
  const run = timed(["panel", "--port", "0", "--no-open"]);
  let url = null;
  for (let i = 0; i < 600 && !url; i++) {
    const found = run.output().match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
    if (found) url = found[0];
    else await ms(100);
  }
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true,
    args: ["--no-sandbox", "--headless=new", "--disable-gpu", "--disable-dev-shm-usage"] });
  const page = await browser.newPage();
  await page.setViewport({ width: 1500, height: 1100 });
  await page.goto(url);
  await page.waitForFunction(() => window.panel && window.panel.status, { timeout: 60000 });
  const command = (route, body) => page.evaluate(async (r, b) => {
    const response = await fetch(r, { method: "POST", body: JSON.stringify(b || {}),
      headers: { "Content-Type": "application/json", "X-Tarsel-Token": document.body.dataset.token,
                 "X-Tarsel-Page": window.panel.pageId } });
    return response.json();
  }, route, body);
  await command("/api/view", { timebase: 0.0005, trigger: true, triggerInput: "in0", level: 0 });
  const results = [];
  let updates = 0;
  let drawn = 0;
  let span = 0;
  let streamed = 0;
  for (let n = 0; n < runs; n++) {
    const answer = await command("/api/run");
    if (!answer.ok) throw new Error(`Run ${n + 1}: ${answer.error}`);
    await page.waitForFunction((id) => window.panel.view && window.panel.view.run === id, { timeout: 60000 },
                               results.length + 1);
    const first = await page.evaluate(() => ({ updates: window.panel.updates, drawn: window.panel.drawn, at: performance.now() }));
    await ms(seconds * 1000);
    const last = await page.evaluate(() => ({ updates: window.panel.updates, drawn: window.panel.drawn, at: performance.now() }));
    await command("/api/stop");
    await page.waitForFunction(() => ["idle", "failed"].includes(window.panel.status.state), { timeout: 60000 });
    const status = await page.evaluate(() => window.panel.status);
    results.push({ lost: status.run.lost, overflows: status.run.frameCheck.map((b) => b.overflows),
                   words: status.run.words, mbps: status.run.mbPerSecond, result: status.result,
                   dropped: status.run.viewsDropped });
    updates += last.updates - first.updates;
    drawn += last.drawn - first.drawn;
    span += (last.at - first.at) / 1000;
    streamed += status.run.seconds;
  }
  await command("/api/quit");
  const r = await run.ended;
  await browser.close();
  return { code: r.code, cpu: r.cpu, results, updates: updates / span, drawn: drawn / span, seconds: streamed };
}

const alone = await streamAlone();
const panel = await panelWithPage();
const lossy = panel.results.filter((x) => x.lost !== 0 || x.overflows.some((o) => o > 0));
console.log(`panel bench: ${runs} runs of ${seconds} s, ${os.cpus().length} cores, load before ${os.loadavg()[0].toFixed(1)}`);
console.log(`stream alone: exit ${alone.code}, ${alone.words} words, ${alone.mbps} MB/s, lost: ${alone.lost}, CPU ${alone.cpu.toFixed(2)} s (${(100 * alone.cpu / (seconds * runs)).toFixed(1)} % of a core)`);
panel.results.forEach((x, n) => console.log(`panel run ${n + 1}: ${x.words} words, ${x.mbps.toFixed(2)} MB/s, lost ${x.lost}, ` +
  `overflow flagged ${x.overflows.join("/")}, views left out ${x.dropped}, "${x.result}"`));
console.log(`panel + page: ${panel.results.length} runs, ${lossy.length} with words lost, exit ${panel.code}`);
console.log(`page: ${panel.updates.toFixed(1)} updates/s received, ${panel.drawn.toFixed(1)} drawn`);
console.log(`panel CPU ${panel.cpu.toFixed(2)} s (${(100 * panel.cpu / panel.seconds).toFixed(1)} % of a core over ${panel.seconds.toFixed(1)} s streamed); ` +
            `the view path beside stream alone: ${(100 * (panel.cpu / panel.seconds - alone.cpu / (seconds * runs))).toFixed(1)} % of a core`);
fs.rmSync(work, { recursive: true, force: true });
if (alone.code !== 0 || lossy.length !== 0 || panel.code !== 0) process.exit(1);
