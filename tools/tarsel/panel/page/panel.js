// tarsel panel's page: the settings and commands sent to the tool, the status and the live
// view it streams back.
import { command, listen, pageId } from "./api.js?token=@TOKEN@";
import { buildFields, fillFields, readFields } from "./settings.js?token=@TOKEN@";
import { showBanner, showBoards, showHealth, showList, showWriter } from "./status.js?token=@TOKEN@";
import { colourFor, Scope, SpectrumChart } from "./charts.js?token=@TOKEN@";

const $ = (id) => document.getElementById(id);

// What the page knows, for people and for the browser tests.
const panel = window.panel = {
  pageId, status: null, statuses: 0, view: null, updates: 0, drawn: 0, hold: false, lastError: null, scopes: new Map(),
};

// A command's answer: a refusal is said at the top and its field marked.
async function send(path, body) {
  const answer = await command(path, body);
  document.querySelectorAll("[aria-invalid]").forEach((e) => e.removeAttribute("aria-invalid"));
  panel.lastError = answer.ok ? null : answer;
  $("message").textContent = answer.ok ? "" : answer.error;
  if (!answer.ok && answer.field) {
    const field = document.querySelector(`[name="${CSS.escape(answer.field)}"], #${CSS.escape(answer.field)}`);
    if (field) field.setAttribute("aria-invalid", "true");
  }
  return answer;
}

// Settings.
const settingsForm = $("settings");
buildFields(settingsForm.querySelector(".fields"));
let formFilled = false;  // from the panel's settings, once, unless the user typed first
settingsForm.addEventListener("input", () => { formFilled = true; });
const applySettings = () => send("/api/settings", readFields(settingsForm));
settingsForm.addEventListener("submit", (e) => { e.preventDefault(); applySettings(); });
$("autocal").addEventListener("click", () => {
  const board = settingsForm.elements.boards.value.trim().split(",")[0] || "1";
  send("/api/autocal", { board });
});
$("record").addEventListener("submit", async (e) => {
  e.preventDefault();
  const form = $("record");
  if ((await applySettings()).ok) {
    await send("/api/record", { path: form.elements.path.value.trim(), overwrite: form.elements.overwrite.checked });
  }
});
async function run() {
  if ((await applySettings()).ok) await send("/api/run");
}
$("run").addEventListener("click", run);
$("stop").addEventListener("click", () => send("/api/stop"));
$("quit").addEventListener("click", () => send("/api/quit"));
function toggleHold() {
  panel.hold = !panel.hold;
  $("hold").setAttribute("aria-pressed", String(panel.hold));
}
$("hold").addEventListener("click", toggleHold);

// The view's controls.
function viewBody() {
  return {
    timebase: Number($("timebase").value),
    trigger: $("trigger").checked,
    triggerInput: $("triggerInput").value,
    level: Number($("level").value),
    slope: $("slope").value,
    mode: $("mode").value,
    position: Number($("position").value) / 100,
    spectrumInput: $("spectrumInput").value,
    columns: Math.max(50, Math.min(4000, Math.round($("scopes").clientWidth || 1000))),
  };
}
const sendView = (changes) => send("/api/view", changes || viewBody());
for (const id of ["timebase", "trigger", "triggerInput", "level", "slope", "mode", "position", "spectrumInput"]) {
  $(id).addEventListener("change", () => sendView());
}
$("cursors").addEventListener("change", () => {
  for (const scope of panel.scopes.values()) scope.showCursors($("cursors").checked);
});

// Keyboard: Space runs or stops, H holds, T steps the trigger's mode; not while typing.
document.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey || e.target.closest("input, select, textarea")) return;
  const s = panel.status;
  if (e.code === "Space" && e.target.tagName !== "BUTTON") {
    e.preventDefault();
    if (s && s.state === "running") $("stop").click();
    else if (s && !$("run").disabled) $("run").click();
  } else if (e.key === "h" || e.key === "H") {
    toggleHold();
  } else if (e.key === "t" || e.key === "T") {
    const modes = ["auto", "normal", "single"];
    $("mode").value = modes[(modes.indexOf($("mode").value) + 1) % modes.length];
    $("trigger").checked = true;
    sendView();
  }
});

// The status.
let viewSent = false;
let runShown = null;  // the run whose pictures are on the screen

function fillInputs(select, names, chosen) {
  if (Array.from(select.options, (o) => o.value).join() !== names.join()) {
    select.replaceChildren(...names.map((n) => Object.assign(document.createElement("option"), { value: n, textContent: n })));
  }
  if (chosen && names.includes(chosen) && select.value !== chosen && document.activeElement !== select) select.value = chosen;
}

// The view's controls as the panel has them (another page, or this one, set them); a
// control the user is in is left alone.
function showViewSettings(v) {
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
  set("position", Math.round(v.position * 100));
}

function clearPictures() {
  for (const scope of panel.scopes.values()) scope.remove();
  panel.scopes.clear();
  $("measurements").tBodies[0].replaceChildren();
  $("peak").textContent = "";
  panel.view = null;
}

function onStatus(s) {
  panel.status = s;
  panel.statuses++;
  showBoards($("boards").tBodies[0], s.boards || []);
  $("state").textContent = s.state;
  $("state").className = `state ${s.state}`;
  const mine = s.controller === null || s.controller === pageId;
  $("control").textContent = mine ? (s.pages > 1 ? `in control (${s.pages} pages open)` : "in control")
    : `page ${s.controller} controls; this one watches`;
  for (const b of document.querySelectorAll("form button, .toolbar button:not(#hold), #quit")) b.disabled = !mine;
  const busy = s.state === "running" || s.state === "stopping";
  $("run").disabled = !mine || busy;
  $("recordButton").disabled = !mine || busy;
  $("stop").disabled = !mine || s.state !== "running";
  if (!formFilled && s.settings) {
    formFilled = true;
    fillFields(settingsForm, s.settings);
  }
  if (mine && !viewSent) {
    viewSent = true;
    sendView();
  }
  showBanner($("banner"), s);
  const r = s.run;
  if (r) {
    if (runShown !== null && runShown !== r.id) clearPictures();
    runShown = r.id;
    $("words").textContent = r.words.toLocaleString("en");
    $("mbps").textContent = `${r.mbPerSecond.toFixed(2)} MB/s`;
    $("lost").textContent = r.lost.toLocaleString("en");
    $("lost").className = r.lost > 0 ? "bad" : "";
    $("dropped").textContent = String(r.viewsDropped);
    const names = [];
    for (const b of r.boards) for (const i of b.inputs) names.push((r.boards.length > 1 ? `b${b.number}` : "") + `in${i}`);
    fillInputs($("triggerInput"), names, s.view.triggerInput);
    fillInputs($("spectrumInput"), names, s.view.spectrumInput);
    // Pictures of a run that no longer streams are marked so.
    const note = s.state === "failed" ? `Not live: run ${r.id} failed` : `Not live: run ${r.id} has ended`;
    for (const scope of panel.scopes.values()) scope.setLive(r.live, note);
    $("measurements").classList.toggle("stale", !r.live);
    $("spectrum").classList.toggle("stale", !r.live);
  }
  showHealth($("health").tBodies[0], r);
  showWriter($("writer"), r);
  showViewSettings(s.view);
  $("result").textContent = s.result + (s.sidecar ? ` (sidecar ${s.sidecar})` : "");
  $("autocalResult").textContent = s.autocal === "running" ? "autocalibrating…" : s.autocal;
  showList($("reports"), s.reports);
}

// The view.
const spectrum = new SpectrumChart($("spectrum"));
const fixed = (x) => x.toFixed(3);

function drawMeasurements(v) {
  const body = $("measurements").tBodies[0];
  body.replaceChildren();
  for (const part of v.boards) {
    for (const t of part.traces) {
      const m = t.measure;
      const row = body.insertRow();
      row.dataset.input = t.name;
      const head = document.createElement("th");
      const swatch = Object.assign(document.createElement("span"), { className: "swatch" });
      swatch.style.background = colourFor(t.name);
      head.append(swatch, t.name);
      row.append(head);
      for (const value of [m.min, m.max, m.mean, m.rms, m.pp]) row.insertCell().textContent = fixed(value);
      row.insertCell().textContent = m.frequency > 0 ? m.frequency.toFixed(1) : "–";
      row.insertCell().textContent = m.periods > 0 ? `${m.periods} whole period${m.periods === 1 ? "" : "s"}` : "the window";
    }
  }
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
  if (runShown !== null && v.run !== runShown) {
    clearPictures();
    runShown = v.run;
  }
  panel.view = v;
  panel.drawn++;
  const boards = new Set(v.boards.map((b) => b.board));
  for (const [board, scope] of panel.scopes) {
    if (!boards.has(board)) {
      scope.remove();
      panel.scopes.delete(board);
    }
  }
  for (const part of v.boards) {
    let scope = panel.scopes.get(part.board);
    if (!scope) {
      scope = new Scope($("scopes"), part.board, {
        level: (level) => { $("level").value = String(level); sendView({ level }); },
        position: (position) => { $("position").value = String(Math.round(position * 100)); sendView({ position }); },
      });
      if ($("cursors").checked) scope.showCursors(true);
      panel.scopes.set(part.board, scope);
    }
    scope.update(part, v);
    scope.setLive(true, "");
  }
  drawMeasurements(v);
  $("measurements").classList.remove("stale");
  if (v.spectrum) {
    spectrum.update(v.spectrum);
    $("spectrum").classList.remove("stale");
    $("peak").textContent = `peak ${v.spectrum.peakHz.toFixed(1)} Hz`;
  }
}

window.addEventListener("resize", () => {
  for (const scope of panel.scopes.values()) scope.resize();
  spectrum.resize();
});

listen({
  open: () => { $("connection").textContent = "connected"; },
  error: () => { $("connection").textContent = "not connected"; },
  status: onStatus,
  view: onView,
});
