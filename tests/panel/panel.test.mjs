// tarsel panel in a real browser: Debian's chromium, headless, driven by puppeteer-core,
// against the default simulated board (four inputs at 100 kS/s: sine 1 kHz, square
// 500 Hz, triangle 250 Hz, noise; range 10 V).
// TARSEL_TOOL names the tool (default build/tools/tarsel/tarsel), TARSEL_PANEL_OUTPUT the
// folder for the screenshots (default build/panel-test), CHROMIUM the browser.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const tool = process.env.TARSEL_TOOL || path.join(root, "build/tools/tarsel/tarsel");
const output = process.env.TARSEL_PANEL_OUTPUT || path.join(root, "build/panel-test");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const wait = { timeout: 60000, polling: 100 };
const voltsPerCount = 10 / 8192;

// The simulator's default board, as sim/README.md gives it.
const signals = [
  { input: "in0", amplitude: 6000, frequency: 1000 },
  { input: "in1", amplitude: 4000, frequency: 500 },
  { input: "in2", amplitude: 5000, frequency: 250 },
];

fs.mkdirSync(output, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tarsel-panel-"));

// Starts tarsel panel on a free port and reads its address from what it prints.
async function startPanel(simConfig) {
  const env = { ...process.env };
  delete env.TARSEL_SIM_CONFIG;
  if (simConfig) env.TARSEL_SIM_CONFIG = simConfig;
  const child = spawn(tool, ["panel", "--port", "0", "--no-open"], { cwd: work, env });
  let printed = "";
  child.stderr.on("data", (d) => process.stderr.write(d));
  const url = await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      printed += d;
      const found = printed.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/);
      if (found) resolve(found[0]);
    });
    child.on("exit", (code) => reject(new Error(`tarsel panel ended (${code}): ${printed}`)));
  });
  const parsed = new URL(url);
  return { child, url, port: Number(parsed.port), token: parsed.searchParams.get("token") };
}

// Ctrl-C, as a user ends it: the panel stops what runs and exits with status 0.
async function stopPanel(panel) {
  const ended = new Promise((resolve) => panel.child.on("exit", resolve));
  panel.child.kill("SIGINT");
  const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r("hung"), 60000))]);
  if (code === "hung") panel.child.kill("SIGKILL");
  assert.equal(code, 0);
}

// A plain HTTP request, with the headers as given: Host and Origin too, which a browser
// would not let a test choose.
function request(panel, method, pathAndQuery, { headers = {}, body } = {}) {
  const all = { Host: `127.0.0.1:${panel.port}`, "X-Tarsel-Token": panel.token,
                "Content-Type": "application/json", ...headers };
  for (const [k, v] of Object.entries(all)) if (v === undefined) delete all[k];
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: panel.port, method, path: pathAndQuery,
                               headers: all }, (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, text }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function status(panel) {
  return JSON.parse((await request(panel, "GET", `/api/status?token=${panel.token}`)).text);
}

let browser;
let panel;
let page;

async function openPage(url) {
  const p = await browser.newPage();
  await p.setViewport({ width: 1500, height: 1100 });
  p.on("pageerror", (e) => { throw e; });
  await p.goto(url);
  await p.waitForFunction(() => window.panel && window.panel.status, wait);
  return p;
}

// The command the page's button sends, sent from the page as it does.
function pageCommand(p, route, body) {
  return p.evaluate(async (r, b) => {
    const response = await fetch(r, { method: "POST", body: JSON.stringify(b),
      headers: { "Content-Type": "application/json", "X-Tarsel-Token": document.body.dataset.token,
                 "X-Tarsel-Page": window.panel.pageId } });
    return { status: response.status, ...(await response.json()) };
  }, route, body);
}

async function stopIfRunning(p) {
  if ((await status(panel)).state !== "idle") await p.click("#stop");
  await p.waitForFunction(() => window.panel.status.state === "idle", wait);
}

async function setView(p, view) {
  const answer = await pageCommand(p, "/api/view", view);
  assert.equal(answer.ok, true, JSON.stringify(answer));
}

// Views whose windows start at different frames, as the page receives them.
async function distinctViews(p, count) {
  const views = [];
  const seen = new Set();
  while (views.length < count) {
    await p.waitForFunction((s) => window.panel.view && !s.includes(window.panel.view.first),
                            wait, [...seen]);
    const v = await p.evaluate(() => window.panel.view);
    seen.add(v.first);
    views.push(v);
  }
  return views;
}

function trace(view, name) {
  const t = view.traces.find((x) => x.name === name);
  assert.ok(t, `${name} is among ${view.traces.map((x) => x.name)}`);
  return t;
}

before(async () => {
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--headless=new", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  panel = await startPanel();
  page = await openPage(panel.url);
});

after(async () => {
  if (panel) await stopPanel(panel);
  if (browser) await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test("the page lists the board and Run shows every input live", async () => {
  await page.waitForFunction(() => window.panel.status.boards.length === 1, wait);
  const row = await page.$eval("#boards tbody tr", (tr) => Array.from(tr.cells, (c) => c.textContent));
  assert.deepEqual(row.slice(0, 4), ["1", "3", "10", "0x3A21"]);
  assert.match(row[4], /\S/);

  await page.click("#run");
  await page.waitForFunction(() => window.panel.view && window.panel.view.traces.length === 4, wait);
  const names = await page.evaluate(() => window.panel.view.traces.map((t) => t.name));
  assert.deepEqual(names, ["in0", "in1", "in2", "in3"]);
  // Live: updates keep coming and are drawn.
  const drawn = await page.evaluate(() => window.panel.drawn);
  await page.waitForFunction((n) => window.panel.drawn >= n + 10, wait, drawn);
  const s = await status(panel);
  assert.equal(s.state, "running");
  assert.equal(s.run.lost, 0);
});

test("the page's measurements agree with the simulated signals within 2 %", async () => {
  await setView(page, { timebase: 0.02, trigger: false });
  await page.waitForFunction(() => window.panel.view.frames === 2000, wait);
  await distinctViews(page, 2);
  // As the page shows them in its table.
  const shown = await page.$$eval("#measurements tbody tr", (rows) => Object.fromEntries(
    rows.map((r) => [r.dataset.input, Array.from(r.cells).slice(1).map((c) => Number(c.textContent))])));
  for (const s of signals) {
    const [min, max, , , pp, frequency] = shown[s.input];
    const amplitude = s.amplitude * voltsPerCount;
    assert.ok(Math.abs(pp / 2 - amplitude) <= 0.02 * amplitude, `${s.input} amplitude ${pp / 2} V, not ${amplitude}`);
    assert.ok(Math.abs(max + min) <= 0.02 * amplitude, `${s.input} centred: ${min}..${max}`);
    assert.ok(Math.abs(frequency - s.frequency) <= 0.02 * s.frequency, `${s.input} at ${frequency} Hz, not ${s.frequency}`);
  }
});

test("with a trigger the sine's phase holds still across updates", async () => {
  const amplitude = signals[0].amplitude * voltsPerCount;
  const quarter = 25;  // frames in a quarter period of 1 kHz at 100 kS/s
  for (const [slope, peak] of [["rising", amplitude], ["falling", -amplitude]]) {
    await setView(page, { timebase: 0.005, trigger: true, triggerInput: "in0", level: 0, slope, mode: "normal" });
    await page.waitForFunction((sl) => window.panel.view.frames === 500 && window.panel.view.triggered &&
                               window.panel.view.slope === sl, wait, slope);
    await distinctViews(page, 1);
    const views = await distinctViews(page, 8);
    for (const v of views) {
      const t = trace(v, "in0");
      const start = t.max[0] * voltsPerCount;
      const later = t.max[quarter] * voltsPerCount;
      // The window starts at the edge: within one sample's step (0.46 V here) of the level.
      assert.ok(Math.abs(start) <= 0.5, `${slope}: starts at ${start} V`);
      assert.ok(Math.abs(later - peak) <= 0.02 * amplitude, `${slope}: a quarter period on ${later} V, not ${peak}`);
    }
  }
  fs.mkdirSync(output, { recursive: true });
  await page.screenshot({ path: path.join(output, "panel-running.png"), fullPage: true });
});

test("the spectrum's peak is at the signal's frequency", async () => {
  for (const s of signals.slice(0, 2)) {
    await setView(page, { spectrumInput: s.input, trigger: false });
    await page.waitForFunction((i) => window.panel.view.spectrum && window.panel.view.spectrum.input === i, wait, s.input);
    const spectrum = await page.evaluate(() => window.panel.view.spectrum);
    assert.ok(Math.abs(spectrum.peakHz - s.frequency) <= 0.01 * s.frequency, `${s.input}: peak at ${spectrum.peakHz} Hz`);
    const best = spectrum.db.indexOf(Math.max(...spectrum.db));
    assert.ok(Math.abs(best * spectrum.binHz - s.frequency) <= spectrum.binHz, `${s.input}: highest point at ${best * spectrum.binHz} Hz`);
  }
  assert.match(await page.$eval("#peak", (e) => e.textContent), /peak \d/);
});

test("a bad field is answered with its name and changes nothing", async () => {
  await stopIfRunning(page);
  const before = await status(panel);
  const cases = [
    ["/api/settings", { block: "6" }, "block", /multiple of 4/],
    ["/api/settings", { inputMode: "9" }, "inputMode", /0 to 7/],
    ["/api/settings", { range: "7" }, "range", /range/],
    ["/api/settings", { channels: "0,0" }, "channels", /named twice/],
    ["/api/settings", { boards: "1", block: "16,16" }, "block", /2 values for 1 board/],
    ["/api/settings", { autocal: "yes" }, "autocal", /true or false/],
    ["/api/settings", { rate: "-5" }, "rate", /more than 0/],
    ["/api/settings", { speed: 1 }, "speed", /not a setting/],
    ["/api/view", { timebase: -1 }, "timebase", /must be/],
    ["/api/view", { slope: "up" }, "slope", /rising or falling/],
    ["/api/record", { path: "" }, "path", /log file/],
    ["/api/record", { path: "no/such/folder/x.tlog" }, "path", /does not exist/],
    ["/api/autocal", { board: 11 }, "board", /1 to 10/],
  ];
  for (const [route, body, field, why] of cases) {
    const answer = await pageCommand(page, route, body);
    assert.equal(answer.ok, false, `${route} ${JSON.stringify(body)}`);
    assert.equal(answer.field, field, `${route} ${JSON.stringify(body)}: ${answer.error}`);
    assert.match(answer.error, why);
  }
  const after = await status(panel);
  assert.deepEqual(after.settings, before.settings);
  assert.deepEqual(after.view, before.view);
  assert.equal(after.state, "idle");

  // The page marks the field it was told of.
  await page.$eval("#settings [name=block]", (e) => { e.value = "6"; });
  await page.click("#apply");
  await page.waitForFunction(() => document.querySelector("#settings [name=block]").getAttribute("aria-invalid") === "true", wait);
  assert.match(await page.$eval("#message", (e) => e.textContent), /block/);
  await page.$eval("#settings [name=block]", (e) => { e.value = ""; });
});

test("a request without the token, or of another site, is refused", async () => {
  const other = `http://evil.example:${panel.port}`;
  const cases = [
    ["GET", "/api/status", { "X-Tarsel-Token": undefined }],
    ["GET", "/api/status?token=0123", { "X-Tarsel-Token": undefined }],
    ["GET", "/", { "X-Tarsel-Token": undefined }],
    ["GET", `/api/status?token=${panel.token}`, { Host: `evil.example:${panel.port}` }],
    ["POST", "/api/run", { Origin: other }],
    ["POST", "/api/run", { Host: `evil.example:${panel.port}` }],
    ["POST", "/api/run", { "X-Tarsel-Token": "f".repeat(32) }],
  ];
  for (const [method, route, headers] of cases) {
    const answer = await request(panel, method, route, { headers, body: method === "POST" ? "{}" : undefined });
    assert.equal(answer.status, 403, `${method} ${route} ${JSON.stringify(headers)}`);
  }
  // A form of another site cannot send JSON.
  const form = await request(panel, "POST", "/api/run", { headers: { "Content-Type": "text/plain" }, body: "{}" });
  assert.equal(form.status, 415);
  assert.equal((await status(panel)).state, "idle");
  // The panel's own names pass.
  for (const headers of [{ Origin: `http://localhost:${panel.port}` }, { Host: `localhost:${panel.port}` }, {}]) {
    assert.equal((await request(panel, "GET", "/api/status", { headers })).status, 200, JSON.stringify(headers));
  }
  assert.equal((await request(panel, "GET", `/?token=${panel.token}`, { headers: { "X-Tarsel-Token": undefined } })).status, 200);
});

test("Record for 2 s writes a log file that tarsel info --check passes, with its sidecar", async () => {
  await stopIfRunning(page);
  const file = path.join(work, "recorded.tlog");
  await page.$eval("#record [name=path]", (e, f) => { e.value = f; }, file);
  await page.click("#recordButton");
  await page.waitForFunction(() => window.panel.status.state === "running" && window.panel.status.run.recording, wait);
  await page.waitForFunction(() => window.panel.status.run.seconds >= 2 && window.panel.status.run.recording.bytes > 0, wait);
  assert.match(await page.$eval("#recording", (e) => e.textContent), /recorded\.tlog: .* MB, writer queue/);
  await page.click("#stop");
  await page.waitForFunction(() => window.panel.status.state === "idle" && window.panel.status.sidecar, wait);
  const s = await status(panel);
  assert.equal(s.run.lost, 0);
  assert.equal(s.sidecar, `${file}.json`);
  const sidecar = JSON.parse(fs.readFileSync(`${file}.json`, "utf8"));
  assert.equal(sidecar.words_delivered, s.run.words);
  assert.equal(sidecar.words_lost, 0);
  const info = spawnSync(tool, ["info", "--check", file], { encoding: "utf8" });
  assert.equal(info.status, 0, info.stdout + info.stderr);

  // The file is there now: refused unless overwrite is ticked.
  await page.click("#recordButton");
  await page.waitForFunction(() => window.panel.lastError && window.panel.lastError.field === "path", wait);
  assert.match(await page.$eval("#message", (e) => e.textContent), /exists/);
  assert.equal((await status(panel)).state, "idle");
});

// Raw sockets to the panel, as any local process can open them: each resolves with what
// the panel sent once it has closed the connection.
function rawConnection(panel, text) {
  const socket = net.connect({ host: "127.0.0.1", port: panel.port });
  let received = "";
  socket.on("data", (d) => { received += d; });
  const closed = new Promise((resolve) => {
    socket.on("close", () => resolve(received));
    socket.on("error", () => {});
  });
  socket.on("connect", () => { if (text) socket.write(text); });
  return { socket, closed };
}

test("idle and half-sent connections and oversized requests do not lock the page out", async () => {
  await stopIfRunning(page);
  const file = path.join(work, "flooded.tlog");
  await page.$eval("#record [name=path]", (e, f) => { e.value = f; }, file);
  await page.click("#recordButton");
  await page.waitForFunction(() => window.panel.status.state === "running", wait);

  const host = `Host: 127.0.0.1:${panel.port}\r\n`;
  const idle = Array.from({ length: 2000 }, () => rawConnection(panel, ""));
  const halfSent = Array.from({ length: 60 }, (_, i) => rawConnection(panel, i % 2
    ? `GET /api/status HTTP/1.1\r\n${host}X-Slow: `
    : `POST /api/run HTTP/1.1\r\n${host}Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{`));
  const bigHeader = rawConnection(panel, `GET / HTTP/1.1\r\n${host}X-Big: ${"a".repeat(20000)}\r\n\r\n`);
  const bigBody = rawConnection(panel, `POST /api/view?token=${panel.token} HTTP/1.1\r\n${host}` +
    `Content-Type: application/json\r\nContent-Length: ${1 << 20}\r\n\r\n{`);
  assert.match(await bigHeader.closed, /^HTTP\/1\.1 431 /);
  assert.match(await bigBody.closed, /^HTTP\/1\.1 413 /);

  // While they are held: the open page commands, and a new page loads and streams.
  await setView(page, { timebase: 0.005 });
  const other = await openPage(panel.url);
  await other.waitForFunction(() => window.panel.status.run && window.panel.status.run.recording, wait);
  await other.close();
  // Every connection that never sent a whole request is closed by the panel.
  const answers = await Promise.all([...idle, ...halfSent].map((c) => c.closed));
  assert.equal(answers.filter((a) => /^HTTP/.test(a)).length, 0, "a half-sent request was answered");
  await page.click("#stop");
  await page.waitForFunction(() => window.panel.status.state === "idle" && window.panel.status.sidecar, wait);
  const s = await status(panel);
  assert.equal(s.run.lost, 0);
  const info = spawnSync(tool, ["info", "--check", file], { encoding: "utf8" });
  assert.equal(info.status, 0, info.stdout + info.stderr);
});

test("Autocalibrate shows its result", async () => {
  await page.click("#autocal");
  await page.waitForFunction(() => /autocalibration done, status bit 1/.test(document.querySelector("#autocalResult").textContent), wait);
});

test("a second page is told who controls, and the last page gone stops the stream after 10 s", async () => {
  await page.click("#run");
  await page.waitForFunction(() => window.panel.status.state === "running", wait);
  const second = await openPage(panel.url);
  const first = await page.evaluate(() => window.panel.pageId);
  await second.waitForFunction((id) => document.querySelector("#control").textContent.includes(`page ${id} controls`), wait, first);
  const refused = await pageCommand(second, "/api/stop", {});
  assert.equal(refused.status, 409);
  assert.match(refused.error, /controls the panel/);
  assert.equal(await second.$eval("#stop", (b) => b.disabled), true);
  // Both see the one acquisition.
  await second.waitForFunction(() => window.panel.view && window.panel.view.traces.length === 4, wait);

  await page.close();
  // The second page takes over once the first has gone.
  await second.waitForFunction(() => window.panel.status.controller === window.panel.pageId, wait);
  await second.close();
  const closed = Date.now();
  let s;
  for (;;) {
    s = await status(panel);
    if (s.state === "idle" || Date.now() - closed > 120000) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal(s.state, "idle");
  assert.ok(Date.now() - closed >= 9500, `stopped ${Date.now() - closed} ms after the last page closed: ${JSON.stringify(s)}`);
  assert.equal(s.run.lost, 0);
  page = await openPage(panel.url);
});

test("a device fault injected through the simulator shows its report on the page", async () => {
  const config = path.join(work, "fault.toml");
  fs.writeFileSync(config, fs.readFileSync(path.join(root, "sim/examples/one-board.toml"), "utf8") +
    '\n[[fault]]\nfunction = "dma_transfer"\nstatus = 0x207\nnth = 10\n');
  const faulty = await startPanel(config);
  try {
    const p = await openPage(faulty.url);
    await p.click("#run");
    await p.waitForFunction(() => document.querySelector("#reports").textContent.includes("(code 519)"), wait);
    const report = await p.$eval("#reports li", (e) => e.textContent);
    assert.match(report, /^streaming: \S.* \(code 519\)/);
    await p.waitForFunction(() => window.panel.status.state === "idle", wait);
    await p.close();
  } finally {
    await stopPanel(faulty);
  }
});

test("a port in use is a clear error", () => {
  const taken = spawnSync(tool, ["panel", "--port", String(panel.port), "--no-open"], { encoding: "utf8", timeout: 60000 });
  assert.equal(taken.status, 1);
  assert.match(taken.stderr, new RegExp(`tarsel panel: cannot listen on 127\\.0\\.0\\.1:${panel.port}`));
});
