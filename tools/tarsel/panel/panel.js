// tarsel panel's page: the settings and commands sent to the tool, the status and the live
// view it streams back, drawn with uPlot.
"use strict";

const token = document.body.dataset.token;
const pageId = Array.from(crypto.getRandomValues(new Uint8Array(12)),
                          (b) => b.toString(36).padStart(2, "0")).join("").slice(0, 20);
const colours = ["#1d6fb8", "#d1495b", "#2a9d8f", "#8d5fd3", "#e09f3e", "#3d5a80", "#6a994e", "#9c6644"];
const $ = (id) => document.getElementById(id);

// What the page knows, for people and for the browser tests.
const panel = window.panel = {
  pageId, status: null, view: null, updates: 0, drawn: 0, hold: false, lastError: null,
};

function say(text) { $("message").textContent = text || ""; }

async function command(path, body) {
  let answer;
  try {
    const response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tarsel-Token": token, "X-Tarsel-Page": pageId },
      body: JSON.stringify(body || {}),
    });
    answer = await response.json();
  } catch (e) {
    answer = { ok: false, field: "", error: "the panel does not answer: " + e.message };
  }
  document.querySelectorAll("[aria-invalid]").forEach((e) => e.removeAttribute("aria-invalid"));
  if (!answer.ok) {
    panel.lastError = answer;
    say(answer.error);
    const field = answer.field && document.querySelector(`[name="${CSS.escape(answer.field)}"], #${CSS.escape(answer.field)}`);
    if (field) field.setAttribute("aria-invalid", "true");
  } else {
    panel.lastError = null;
    say("");
  }
  return answer;
}

// Settings: every field the user filled in, as text; empty ones keep the stream's default.
function settingsBody() {
  const form = $("settings");
  const body = { autocal: form.autocal.checked };
  for (const name of ["boards", "channels", "range", "block", "inputMode", "dataMode", "rate"]) {
    const value = form[name].value.trim();
    if (value !== "" && !(name === "rate" && form[name].closest("label").hidden)) body[name] = value;
  }
  return body;
}

$("settings").addEventListener("submit", (e) => { e.preventDefault(); command("/api/settings", settingsBody()); });
$("autocal").addEventListener("click", async () => {
  const boards = $("settings").boards.value.trim().split(",")[0] || "1";
  await command("/api/autocal", { board: boards });
});
$("record").addEventListener("submit", async (e) => {
  e.preventDefault();
  const form = $("record");
  if ((await command("/api/settings", settingsBody())).ok) {
    await command("/api/record", { path: form.path.value.trim(), overwrite: form.overwrite.checked });
  }
});
$("run").addEventListener("click", async () => {
  if ((await command("/api/settings", settingsBody())).ok) await command("/api/run");
});
$("stop").addEventListener("click", () => command("/api/stop"));
$("quit").addEventListener("click", () => command("/api/quit"));
$("hold").addEventListener("click", () => {
  panel.hold = !panel.hold;
  $("hold").setAttribute("aria-pressed", String(panel.hold));
});

function viewBody() {
  return {
    timebase: Number($("timebase").value),
    trigger: $("trigger").checked,
    triggerInput: $("triggerInput").value,
    level: Number($("level").value),
    slope: $("slope").value,
    mode: $("mode").value,
    spectrumInput: $("spectrumInput").value,
    columns: Math.max(50, Math.min(4000, Math.round($("traces").clientWidth || 1000))),
  };
}
for (const id of ["timebase", "trigger", "triggerInput", "level", "slope", "mode", "spectrumInput"]) {
  $(id).addEventListener("change", () => command("/api/view", viewBody()));
}

// The status: boards, state, counters, reports, who controls.
function fillBoards(boards) {
  const body = $("boards").tBodies[0];
  const rows = boards.map((b) => `<tr><td>${b.number}</td><td>${b.bus}</td><td>${b.slot}</td>` +
    `<td>0x${b.subsystem_id.toString(16).toUpperCase()}</td><td>${escapeHtml(b.model)}</td></tr>`).join("");
  if (body.innerHTML !== rows) body.innerHTML = rows;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function fillList(list, items) {
  const html = items.map((t) => `<li>${escapeHtml(t)}</li>`).join("");
  if (list.innerHTML !== html) list.innerHTML = html;
}

// The view's settings are sent once this page is in control: the columns follow its width.
let viewSent = false;

function onStatus(s) {
  panel.status = s;
  fillBoards(s.boards || []);
  $("state").textContent = s.state;
  const mine = s.controller === null || s.controller === pageId;
  $("control").textContent = mine ? (s.pages > 1 ? `in control (${s.pages} pages open)` : "in control")
                                  : `page ${s.controller} controls; this one watches`;
  for (const b of document.querySelectorAll("form button, .toolbar button:not(#hold), #quit")) b.disabled = !mine;
  $("run").disabled = !mine || s.state !== "idle";
  $("stop").disabled = !mine || s.state !== "running";
  if (mine && !viewSent) {
    viewSent = true;
    command("/api/view", viewBody());
  }
  const r = s.run;
  if (r) {
    $("words").textContent = r.words.toLocaleString("en");
    $("mbps").textContent = `${r.mbPerSecond.toFixed(2)} MB/s`;
    $("lost").textContent = r.lost.toLocaleString("en");
    $("lost").className = r.lost > 0 ? "lost" : "";
    $("frameCheck").textContent = r.frameCheck.map((b) => `board ${b.board}: ` +
      (!b.counters ? "no frame counters" : b.lost === 0 && b.overflows === 0 ? "no gap"
        : `${b.lost} words lost` + (b.overflows ? `, overflow flagged ${b.overflows}x` : ""))).join("; ");
    $("dropped").textContent = r.viewsDropped;
    $("recording").textContent = r.recording
      ? `${r.recording.path}: ${(r.recording.bytes / 1e6).toFixed(2)} MB, writer queue ${r.recording.queueHalves} halves (${(r.recording.queueBytes / 1e6).toFixed(2)} MB)`
      : "no";
    const names = [];
    for (const b of r.boards) for (const i of b.inputs) names.push((r.boards.length > 1 ? `b${b.number}` : "") + `in${i}`);
    fillInputs($("triggerInput"), names, s.view.triggerInput);
    fillInputs($("spectrumInput"), names, s.view.spectrumInput);
  }
  showView(s.view);
  $("result").textContent = s.result + (s.sidecar ? ` (sidecar ${s.sidecar})` : "");
  $("autocalResult").textContent = s.autocal === "running" ? "autocalibrating…" : s.autocal;
  fillList($("reports"), s.reports);
}

// The view's controls as the panel has them (another page, or this one, set them); a
// control the user is in is left alone.
function showView(v) {
  const set = (id, value) => {
    const e = $(id);
    if (document.activeElement === e) return;
    if (e.type === "checkbox") e.checked = value;
    else if (String(e.value) !== String(value) && (e.tagName !== "SELECT" || Array.from(e.options).some((o) => o.value === String(value)))) e.value = value;
  };
  set("timebase", v.timebase);
  set("trigger", v.trigger);
  set("level", v.level);
  set("slope", v.slope);
  set("mode", v.mode);
}

function fillInputs(select, names, chosen) {
  const now = Array.from(select.options, (o) => o.value).join();
  if (now !== names.join()) {
    select.innerHTML = names.map((n) => `<option>${n}</option>`).join("");
  }
  if (chosen && names.includes(chosen) && select.value !== chosen) select.value = chosen;
}

// The view: traces (the minimum and maximum of each column, as a band), measurements and
// the spectrum. A held page keeps its last picture; updates still count.
let traceChart = null;
let traceNames = "";
let spectrumChart = null;

function chartSize(element, height) {
  return { width: Math.max(300, element.clientWidth), height };
}

function drawTraces(v) {
  const names = v.traces.map((t) => t.name).join();
  const element = $("traces");
  if (!traceChart || names !== traceNames) {
    if (traceChart) traceChart.destroy();
    traceNames = names;
    const series = [{ label: "ms" }];
    const bands = [];
    v.traces.forEach((t, i) => {
      const stroke = colours[i % colours.length];
      series.push({ label: `${t.name} max`, stroke, width: 1, points: { show: false } });
      series.push({ label: `${t.name} min`, stroke, width: 1, points: { show: false } });
      bands.push({ series: [1 + 2 * i, 2 + 2 * i], fill: stroke + "55" });
    });
    traceChart = new uPlot({
      ...chartSize(element, 380), series, bands,
      scales: { x: { time: false } },
      axes: [{ label: "time from the window's start (ms)" }, { label: "V" }],
      legend: { show: true },
    }, [[]], element);
  }
  const n = v.traces.length ? v.traces[0].max.length : 0;
  const x = new Array(n);
  for (let k = 0; k < n; k++) x[k] = (k * v.frames / n) / v.rate * 1000;
  const data = [x];
  for (const t of v.traces) {
    data.push(t.max.map((c) => c * t.voltsPerCount));
    data.push(t.min.map((c) => c * t.voltsPerCount));
  }
  traceChart.setData(data);
}

function drawMeasurements(v) {
  const f = (x) => x.toFixed(3);
  const rows = v.traces.map((t) => {
    const m = t.measure;
    return `<tr data-input="${t.name}"><th>${t.name}</th><td>${f(m.min)}</td><td>${f(m.max)}</td><td>${f(m.mean)}</td>` +
      `<td>${f(m.rms)}</td><td>${f(m.pp)}</td><td>${m.frequency > 0 ? m.frequency.toFixed(1) : "–"}</td></tr>`;
  }).join("");
  $("measurements").tBodies[0].innerHTML = rows;
}

function drawSpectrum(s) {
  const element = $("spectrum");
  if (!spectrumChart) {
    spectrumChart = new uPlot({
      ...chartSize(element, 260),
      series: [{ label: "Hz" }, { label: "dBV (RMS)", stroke: "#3d5a80", width: 1, points: { show: false } }],
      scales: { x: { time: false } },
      axes: [{ label: "frequency (Hz)" }, { label: "dBV" }],
    }, [[]], element);
  }
  spectrumChart.setData([s.db.map((_, k) => k * s.binHz), s.db]);
  $("peak").textContent = `peak ${s.peakHz.toFixed(1)} Hz`;
}

let counted = 0;
let countedAt = performance.now();
function onView(v) {
  panel.updates++;
  counted++;
  const now = performance.now();
  if (now - countedAt >= 1000) {
    $("updates").textContent = `${(counted * 1000 / (now - countedAt)).toFixed(1)} updates/s`;
    counted = 0;
    countedAt = now;
  }
  if (panel.hold) return;
  panel.view = v;
  panel.drawn++;
  drawTraces(v);
  drawMeasurements(v);
  if (v.spectrum) drawSpectrum(v.spectrum);
}

window.addEventListener("resize", () => {
  if (traceChart) traceChart.setSize(chartSize($("traces"), 380));
  if (spectrumChart) spectrumChart.setSize(chartSize($("spectrum"), 260));
});

const events = new EventSource(`/api/events?token=${encodeURIComponent(token)}&page=${pageId}`);
events.addEventListener("open", () => { $("connection").textContent = "connected"; });
events.addEventListener("error", () => { $("connection").textContent = "not connected"; });
events.addEventListener("status", (e) => onStatus(JSON.parse(e.data)));
events.addEventListener("view", (e) => onView(JSON.parse(e.data)));
