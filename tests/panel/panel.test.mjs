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
async function startPanel(simConfig, moreEnv = {}) {
  const env = { ...process.env, ...moreEnv };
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
  let timer;
  const code = await Promise.race([ended, new Promise((r) => { timer = setTimeout(() => r("hung"), 60000); })]);
  // A pending bound would keep the test process alive for its whole minute.
  clearTimeout(timer);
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
  if (process.env.TARSEL_PANEL_DEBUG) p.on("console", (m) => console.log("page:", m.text()));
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
  if ((await status(panel)).state === "running") await p.click("#stop");
  await p.waitForFunction(() => !["running", "stopping"].includes(window.panel.status.state), wait);
}

async function ensureRunning(p) {
  if ((await status(panel)).state !== "running") await p.click("#run");
  await p.waitForFunction(() => window.panel.status.state === "running", wait);
}

async function setView(p, view) {
  const answer = await pageCommand(p, "/api/view", view);
  assert.equal(answer.ok, true, JSON.stringify(answer));
}

// Views whose windows start at different times, as the page receives them.
async function distinctViews(p, count) {
  const views = [];
  const seen = new Set();
  while (views.length < count) {
    await p.waitForFunction((s) => window.panel.view && !s.includes(window.panel.view.start),
                            wait, [...seen]);
    const v = await p.evaluate(() => window.panel.view);
    seen.add(v.start);
    views.push(v);
  }
  return views;
}

function traces(view) {
  return view.boards.flatMap((b) => b.traces);
}

function trace(view, name) {
  const t = traces(view).find((x) => x.name === name);
  assert.ok(t, `${name} is among ${traces(view).map((x) => x.name)}`);
  return t;
}

// Types the settings fields as a user does, then Run.
async function runWith(p, fields) {
  for (const [name, value] of Object.entries(fields)) {
    await p.$eval(`#settings [name=${name}]`, (e, v) => { e.value = v; }, value);
  }
  await p.click("#run");
  await p.waitForFunction(() => window.panel.status.state === "running", wait);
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

  await page.screenshot({ path: path.join(output, "panel-idle.png") });
  await page.click("#run");
  await page.waitForFunction(() => window.panel.view && window.panel.view.boards[0].traces.length === 4, wait);
  const names = await page.evaluate(() => window.panel.view.boards[0].traces.map((t) => t.name));
  assert.deepEqual(names, ["in0", "in1", "in2", "in3"]);
  // One legend entry per input, in the input's colour, as in the measurements table.
  const legend = await page.$$eval(".legend .entry", (es) => es.map((e) => [e.textContent.trim(), e.querySelector(".swatch").style.background]));
  const rows = await page.$$eval("#measurements tbody th", (es) => es.map((e) => [e.textContent.trim(), e.querySelector(".swatch").style.background]));
  assert.deepEqual(legend, rows);
  assert.equal(new Set(legend.map((l) => l[1])).size, 4);
  // Live: updates keep coming and are drawn.
  const drawn = await page.evaluate(() => window.panel.drawn);
  await page.waitForFunction((n) => window.panel.drawn >= n + 10, wait, drawn);
  const s = await status(panel);
  assert.equal(s.state, "running");
  assert.equal(s.run.lost, 0);
  await page.screenshot({ path: path.join(output, "panel-running.png") });
});

test("the page's measurements agree with the simulated signals within 2 %", async () => {
  await setView(page, { timebase: 0.02, trigger: false });
  await page.waitForFunction(() => Math.abs(window.panel.view.timebase - 0.02) < 1e-9, wait);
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
  // The noise input has no frequency; the sine's mean and RMS are over whole periods.
  assert.equal(await page.$eval('#measurements tr[data-input="in3"]', (r) => r.cells[6].textContent), "–");
  assert.match(await page.$eval('#measurements tr[data-input="in0"]', (r) => r.cells[7].textContent), /^\d+ whole periods$/);
});

test("the trigger point sits where it is placed, with the samples before it, and holds still", async () => {
  const amplitude = signals[0].amplitude * voltsPerCount;
  const quarter = 0.00025;  // s: a quarter period of 1 kHz
  for (const [slope, peak, position] of [["rising", amplitude, 0.5], ["falling", -amplitude, 0.2]]) {
    await setView(page, { timebase: 0.005, trigger: true, triggerInput: "in0", level: 0, slope, mode: "normal", position });
    await page.waitForFunction((sl, p) => window.panel.view.trigger.on && window.panel.view.trigger.slope === sl &&
                               Math.abs(window.panel.view.trigger.at - p * 0.005) < 2e-5, wait, slope, position);
    await distinctViews(page, 1);
    const views = await distinctViews(page, 8);
    for (const v of views) {
      assert.equal(v.trigger.edge, true);
      const t = trace(v, "in0");
      const part = v.boards[0];
      const column = (seconds) => Math.round((seconds / part.seconds) * t.max.length);
      const at = column(v.trigger.at);
      // The trace crosses the level at the trigger point: within one sample's step
      // (0.46 V here); a quarter period on it is at its peak, a quarter before at the other.
      assert.ok(Math.abs(t.max[at]) <= 0.5, `${slope}: ${t.max[at]} V at the trigger point`);
      const later = t.max[column(v.trigger.at + quarter)];
      const earlier = t.max[column(v.trigger.at - quarter)];
      assert.ok(Math.abs(later - peak) <= 0.02 * amplitude, `${slope}: a quarter period on ${later} V, not ${peak}`);
      assert.ok(Math.abs(earlier + peak) <= 0.02 * amplitude, `${slope}: a quarter period before ${earlier} V, not ${-peak}`);
    }
    // On the screen: the chart's time 0 is the trigger point, placed at its fraction.
    const [x0, x1] = await page.evaluate(() => { const u = window.panel.scopes.get(1).u; return [u.scales.x.min, u.scales.x.max]; });
    assert.ok(Math.abs(-x0 / (x1 - x0) - position) < 0.01, `time 0 at ${-x0 / (x1 - x0)} of the screen, not ${position}`);
  }
  await page.screenshot({ path: path.join(output, "panel-triggered.png") });
  // Single: one window, then the picture holds until armed again.
  await setView(page, { mode: "single", position: 0.5, slope: "rising" });
  await page.waitForFunction(() => window.panel.status.view.mode === "single" && !window.panel.status.view.armed, wait);
  const held = await page.evaluate(() => window.panel.updates);
  // Several status updates later, still no new view, while the stream runs on.
  const statuses = await page.evaluate(() => window.panel.statuses);
  await page.waitForFunction((n) => window.panel.statuses >= n + 5, wait, statuses);
  assert.equal(await page.evaluate(() => window.panel.updates), held);
  assert.equal((await status(panel)).state, "running");
  await setView(page, { mode: "single" });
  await page.waitForFunction((n) => window.panel.updates > n, wait, held);
  await setView(page, { mode: "auto", trigger: false });
});

test("zoom, cursors and a hidden input are kept across updates until reset", async () => {
  await setView(page, { timebase: 0.005, trigger: true, triggerInput: "in0", level: 0, slope: "rising", mode: "auto", position: 0.5 });
  await page.waitForFunction(() => window.panel.scopes.get(1) && window.panel.view.trigger.on, wait);
  const box = await page.$eval(".scope .u-over", (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  const scales = () => page.evaluate(() => { const u = window.panel.scopes.get(1).u; return [u.scales.x.min, u.scales.x.max, u.scales.y.min, u.scales.y.max]; });
  const full = await scales();
  // A box drawn with the mouse zooms both axes.
  await page.mouse.move(box.x + box.w * 0.4, box.y + box.h * 0.2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.w * 0.6, box.y + box.h * 0.4, { steps: 5 });
  await page.mouse.up();
  const zoomed = await scales();
  assert.ok(zoomed[1] - zoomed[0] < 0.3 * (full[1] - full[0]), `zoomed to ${zoomed}`);
  assert.ok(zoomed[3] - zoomed[2] < 0.4 * (full[3] - full[2]), `zoomed to ${zoomed}`);
  // An input hidden in the legend.
  await page.click('.legend input[data-input="in1"]');
  // Cursors: Δt, 1/Δt and ΔV read out.
  await page.click("#cursors");
  await page.evaluate(() => window.panel.scopes.get(1).setCursors([-0.3, 0.2], [3, 5]));
  const drawn = await page.evaluate(() => window.panel.drawn);
  await page.waitForFunction((n) => window.panel.drawn >= n + 10, wait, drawn);
  assert.deepEqual(await scales(), zoomed);
  assert.deepEqual(await page.evaluate(() => window.panel.scopes.get(1).u.series.map((x) => x.show)),
                   [true, true, true, false, false, true, true, true, true]);
  const readout = await page.$eval(".scope .readout", (e) => e.textContent);
  assert.match(readout, /Δt 500\.0 µs, 1\/Δt 2\.000 kHz; .*ΔV 2\.000 V/);
  await page.screenshot({ path: path.join(output, "panel-zoomed-cursors.png") });
  // Double-click resets the zoom to the whole window; the hidden input stays hidden.
  await page.mouse.click(box.x + box.w * 0.9, box.y + box.h * 0.9, { clickCount: 2 });
  await page.waitForFunction((f) => { const u = window.panel.scopes.get(1).u; return Math.abs(u.scales.y.max - f[3]) < 1e-9 &&
    Math.abs((u.scales.x.max - u.scales.x.min) - (f[1] - f[0])) < 1e-6; }, wait, full);
  assert.equal(await page.evaluate(() => window.panel.scopes.get(1).u.series[3].show), false);
  await page.click('.legend input[data-input="in1"]');
  await page.click("#cursors");

  // The trigger level dragged on the chart is sent to the panel.
  const levelY = await page.evaluate(() => window.panel.scopes.get(1).u.valToPos(0, "y"));
  await page.mouse.move(box.x + box.w * 0.25, box.y + levelY);
  await page.mouse.down();
  await page.mouse.move(box.x + box.w * 0.25, box.y + levelY - box.h * 0.25, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => window.panel.status.view.level > 2, wait);
  await setView(page, { level: 0, trigger: false });
});

test("an emptied field runs at the board's own value again", async () => {
  await stopIfRunning(page);
  await runWith(page, { rate: "50000", channels: "0,1" });
  await page.waitForFunction(() => window.panel.view && window.panel.view.boards[0].rate === 50000 &&
                             window.panel.view.boards[0].traces.length === 2, wait);
  await page.click("#stop");
  await stopIfRunning(page);
  await runWith(page, { rate: "", channels: "" });
  await page.waitForFunction(() => window.panel.view && window.panel.view.boards[0].rate === 100000 &&
                             window.panel.view.boards[0].traces.length === 4, wait);
  // A bad field is refused at Apply, not only at Run.
  await page.click("#stop");
  await stopIfRunning(page);
  await page.$eval("#settings [name=rate]", (e) => { e.value = "1e308"; });
  await page.click("#apply");
  await page.waitForFunction(() => window.panel.lastError && window.panel.lastError.field === "rate", wait);
  assert.match(await page.$eval("#message", (e) => e.textContent), /takes rates from/);
  await page.$eval("#settings [name=rate]", (e) => { e.value = ""; });
  await page.click("#apply");
  await page.waitForFunction(() => window.panel.lastError === null, wait);
});

test("two boards at their own rates each have a chart of their own", async () => {
  const config = path.join(work, "two-rates.toml");
  fs.writeFileSync(config, fs.readFileSync(path.join(root, "sim/examples/two-boards.toml"), "utf8")
    .replace(/(\[\[board\]\]\nbus = 3\nslot = 0x0B[^]*?divisor_b = )300/, "$1600"));
  const two = await startPanel(config);
  try {
    const p = await openPage(two.url);
    await runWith(p, { boards: "1,2" });
    await p.waitForFunction(() => window.panel.view && window.panel.view.boards.length === 2, wait);
    const parts = await p.evaluate(() => window.panel.view.boards.map((b) => [b.board, b.rate, b.traces.map((t) => t.name)]));
    assert.deepEqual(parts, [[1, 100000, ["b1in0", "b1in1", "b1in2", "b1in3"]], [2, 50000, ["b2in0", "b2in1"]]]);
    await p.waitForFunction(() => document.querySelectorAll(".scope").length === 2, wait);
    const legends = await p.$$eval(".scope", (ss) => ss.map((s) => s.querySelectorAll(".legend .entry").length));
    assert.deepEqual(legends, [4, 2]);
    // Both windows span the same time at their own rates.
    const seconds = await p.evaluate(() => window.panel.view.boards.map((b) => b.seconds));
    assert.ok(Math.abs(seconds[0] - seconds[1]) < 1e-4, `windows of ${seconds} s`);
    await p.screenshot({ path: path.join(output, "panel-two-boards.png"), fullPage: true });
    await p.close();
  } finally {
    await stopPanel(two);
  }
});

test("the keyboard runs, holds and steps the trigger's mode; the layout fits 800 px", async () => {
  await stopIfRunning(page);
  // As after a click on the page's background: no control has the focus.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press("Space");
  await page.waitForFunction(() => window.panel.status.state === "running", wait);
  await page.keyboard.press("h");
  assert.equal(await page.$eval("#hold", (b) => b.getAttribute("aria-pressed")), "true");
  await page.keyboard.press("h");
  assert.equal(await page.$eval("#hold", (b) => b.getAttribute("aria-pressed")), "false");
  const mode = await page.$eval("#mode", (e) => e.value);
  await page.keyboard.press("t");
  await page.waitForFunction((m) => window.panel.status.view.mode !== m, wait, mode);
  await setView(page, { mode: "auto", trigger: false });
  await page.keyboard.press("Space");
  await page.waitForFunction(() => window.panel.status.state === "idle", wait);
  // Every control can be named by a screen reader.
  const unnamed = await page.$$eval("input, select, button", (es) => es.filter((e) =>
    !(e.labels && e.labels.length) && !e.getAttribute("aria-label") && !e.textContent.trim()).map((e) => e.outerHTML));
  assert.deepEqual(unnamed, []);
  // The charts follow the window once it has told them of its new width.
  await page.setViewport({ width: 800, height: 1000 });
  await page.waitForFunction(() => document.documentElement.scrollWidth <= window.innerWidth, wait);
  await page.setViewport({ width: 1500, height: 1100 });
});

test("the spectrum's peak is at the signal's frequency", async () => {
  await ensureRunning(page);
  for (const s of signals.slice(0, 2)) {
    await setView(page, { spectrumInput: s.input, trigger: false });
    await page.waitForFunction((i) => window.panel.view && window.panel.view.spectrum && window.panel.view.spectrum.input === i, wait, s.input)
      .catch(async (e) => {
        const seen = await page.evaluate(() => JSON.stringify({ hold: window.panel.hold, updates: window.panel.updates,
          spectrum: window.panel.view && window.panel.view.spectrum && window.panel.view.spectrum.input,
          state: window.panel.status.state, view: window.panel.status.view }));
        throw new Error(`${e.message}: ${seen}`);
      });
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
    ["/api/settings", { rate: "1e308" }, "rate", /takes rates from/],
    ["/api/settings", { boards: "4" }, "boards", /no board 4/],
    ["/api/view", { position: 1.5 }, "position", /must be 0 to 1/],
    ["/api/view", { mode: "once" }, "mode", /auto, normal or single/],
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
  // Where the eye is: the banner at the top names the file, the time, the size and the queue.
  const banner = await page.$eval("#banner", (e) => ({ text: e.textContent, kind: e.className, top: e.getBoundingClientRect().top }));
  assert.equal(banner.kind, "recording");
  assert.match(banner.text, /Recording .*recorded\.tlog: \d+\.\d s, \d+\.\d MB, writer queue \d+ half/);
  assert.ok(banner.top < 200, `the banner is at ${banner.top} px`);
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
  await second.waitForFunction(() => window.panel.view && window.panel.view.boards[0].traces.length === 4, wait);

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
    // At the top, in words and colour: failed, the report, what to do; the pictures of
    // the run are marked as no longer live.
    await p.waitForFunction(() => window.panel.status.state === "failed", wait);
    const banner = await p.$eval("#banner", (e) => ({ text: e.textContent, kind: e.className, hidden: e.hidden,
                                                    colour: getComputedStyle(e).backgroundColor }));
    assert.equal(banner.kind, "failed");
    assert.equal(banner.hidden, false);
    assert.match(banner.text, /Run 1 failed .*\(code 519\).*Run again/);
    assert.notEqual(banner.colour, "rgba(0, 0, 0, 0)");
    assert.equal(await p.$eval("#state", (e) => e.textContent), "failed");
    if (await p.$(".scope")) {
      assert.match(await p.$eval(".scope .note", (e) => e.textContent), /Not live: run 1 failed/);
      assert.equal(await p.$eval("#measurements", (e) => e.classList.contains("stale")), true);
    }
    await p.setViewport({ width: 1280, height: 800 });
    await p.screenshot({ path: path.join(output, "panel-failed.png") });
    await p.close();
  } finally {
    await stopPanel(faulty);
  }
});

test("a disk stall shows the writer's queue filling and the time until File Write too Slow", async () => {
  const lib = process.env.TARSEL_STALL_WRITES || path.join(root, "build/tests/tool/libtarsel_stall_writes.so");
  const file = path.join(work, "stalled.tlog");
  const thawed = path.join(work, "thawed");
  const stalled = await startPanel(undefined, { LD_PRELOAD: lib, TARSEL_STALL_FILE: file, TARSEL_STALL_UNTIL: thawed });
  try {
    const p = await openPage(stalled.url);
    await p.$eval("#record [name=path]", (e, f) => { e.value = f; }, file);
    await p.click("#recordButton");
    // The disk holds every write: the queue fills at the stream's rate, 1.6 MB/s here.
    await p.waitForFunction(() => { const r = window.panel.status.run && window.panel.status.run.recording;
      return r && r.tooSlowIn !== null && r.queueBytes > 2e6; }, wait);
    const r = await p.evaluate(() => window.panel.status.run.recording);
    assert.ok(r.tooSlowIn > 0 && r.tooSlowIn < 15, `${r.tooSlowIn} s until too slow`);
    assert.ok(r.queueFilling > 0.8e6 && r.queueFilling < 3.2e6, `filling at ${r.queueFilling} B/s`);
    assert.match(await p.$eval("#writer", (e) => e.textContent), /filling at \d+\.\d MB\/s: "File Write too Slow " in \d+\.\d s/);
    assert.match(await p.$eval("#banner", (e) => e.textContent), /File Write too Slow/);
    // The disk answers again: the queue drains and the recording loses nothing.
    fs.writeFileSync(thawed, "");
    await p.waitForFunction(() => window.panel.status.run.recording.tooSlowIn === null &&
                            window.panel.status.run.recording.queueBytes < 1e6, wait);
    await p.click("#stop");
    await p.waitForFunction(() => window.panel.status.state === "idle" && window.panel.status.sidecar, wait);
    assert.equal((await status(stalled)).run.lost, 0);
    await p.close();
  } finally {
    await stopPanel(stalled);
  }
});

// The time until "File Write too Slow " is only right when the panel's idea of the queue is
// the queue the driver makes.
test("a recording shows the writer's queue as large as the driver makes it", async () => {
  const external = path.join(work, "external.toml");
  fs.writeFileSync(external, fs.readFileSync(path.join(root, "sim/examples/one-board.toml"), "utf8")
    .replace("[[board]]\n", "[[board]]\nexternal_clock = true\n"));
  const twoRates = path.join(work, "queue-two-rates.toml");
  fs.writeFileSync(twoRates, fs.readFileSync(path.join(root, "sim/examples/two-boards.toml"), "utf8")
    .replace(/(\[\[board\]\]\nbus = 3\nslot = 0x0B[^]*?divisor_b = )300/, "$1600"));
  const cases = [
    // 4 x 100 kS/s: 16 MB in 10 s, in four slots of 62 x 64 KiB.
    { name: "default board", config: undefined, boards: "", capacity: 16252928 },
    // A rate the driver cannot know: the largest queue, 48 slots of 4 MiB.
    { name: "external clock", config: external, boards: "", capacity: 201326592 },
    // The primary board's 1.6 MB/s with the second board's share of each block (32768 and
    // 8192 words): 2.0 MB/s, in five slots of 62 x 64 KiB.
    { name: "two boards at their own rates", config: twoRates, boards: "1,2", capacity: 20316160 },
  ];
  for (const c of cases) {
    const p = await startPanel(c.config);
    try {
      const file = path.join(work, `queue-${cases.indexOf(c)}.tlog`);
      const applied = await request(p, "POST", "/api/settings", { body: JSON.stringify({ boards: c.boards }) });
      assert.equal(applied.status, 200, applied.text);
      const answer = await request(p, "POST", "/api/record", { body: JSON.stringify({ path: file }) });
      assert.equal(answer.status, 200, answer.text);
      let s;
      const since = Date.now();
      do {
        s = await status(p);
        if (s.run && s.run.boards.length > 0 && s.run.recording) break;
        await new Promise((r) => setTimeout(r, 100));
      } while (Date.now() - since < 60000);
      assert.equal(s.run.recording.queueCapacity, c.capacity, `${c.name}: ${JSON.stringify(s.run)}`);
      assert.equal((await request(p, "POST", "/api/stop", { body: "{}" })).status, 200);
    } finally {
      await stopPanel(p);
    }
  }
});

test("a port in use is a clear error", () => {
  const taken = spawnSync(tool, ["panel", "--port", String(panel.port), "--no-open"], { encoding: "utf8", timeout: 60000 });
  assert.equal(taken.status, 1);
  assert.match(taken.stderr, new RegExp(`tarsel panel: cannot listen on 127\\.0\\.0\\.1:${panel.port}`));
});
