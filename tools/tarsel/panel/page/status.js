// The status as the page shows it: the banner at the top (a failed run, a recording), the
// boards, the stream's health per board and the driver's reports. Text goes in with
// textContent only.
import { kWriteTooSlow } from "./messages.js?token=@TOKEN@";

// What a driver's text says went wrong: what follows the name of its call and " - ",
// its closing blank kept, as the driver writes it.
const whatOf = (text) => text.slice(text.indexOf(" - ") + 3);
const number = (n) => Math.round(n).toLocaleString("en");
const megabytes = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// Replaces a table body's rows, each from a list of cells ([text, class] or text).
function fillRows(tbody, rows) {
  tbody.replaceChildren();
  for (const cells of rows) {
    const row = tbody.insertRow();
    for (const c of cells) {
      if (Array.isArray(c)) cell(row, c[0], c[1]);
      else cell(row, c);
    }
  }
}

export function showBoards(tbody, boards) {
  fillRows(tbody, boards.map((b) => [String(b.number), String(b.bus), String(b.slot),
    `0x${b.subsystem_id.toString(16).toUpperCase()}`, b.model]));
}

// The banner: what needs the eye now. A failed run says so in words and colour, with
// what to do; a recording says where it writes, for how long, how much, and how far the
// writer is behind.
export function showBanner(banner, s) {
  const title = banner.querySelector(".title");
  const detail = banner.querySelector(".detail");
  const todo = banner.querySelector(".todo");
  const recording = s.run && s.run.live && s.run.recording;
  let kind = "";
  if (s.state === "failed") {
    kind = "failed";
    title.textContent = `Run ${s.run ? s.run.id : ""} failed`;
    detail.textContent = s.failure.what;
    todo.textContent = s.failure.todo;
  } else if (recording) {
    kind = "recording";
    const r = s.run.recording;
    title.textContent = "Recording";
    detail.textContent = `${r.path}: ${r.seconds.toFixed(1)} s, ${megabytes(r.bytes)}, ` +
      `writer queue ${r.queueHalves} half${r.queueHalves === 1 ? "" : "s"} (${megabytes(r.queueBytes)})`;
    todo.textContent = r.tooSlowIn === null ? "" : writerText(r);
  } else {
    title.textContent = "";
    detail.textContent = "";
    todo.textContent = "";
  }
  banner.className = kind;
  banner.hidden = kind === "";
}

// One row per board: words moved, words lost with the frame check's verdict, the FIFO's
// overflow flag.
export function showHealth(tbody, run) {
  const rows = (run ? run.frameCheck : []).map((b) => [
    String(b.board), number(b.words),
    [number(b.lost), b.lost > 0 ? "bad" : ""],
    [b.verdict, b.lost > 0 || b.overflows > 0 ? "bad" : ""],
    [b.overflows > 0 ? `set after ${b.overflows} block${b.overflows === 1 ? "" : "s"}` : "clear",
     b.overflows > 0 ? "bad" : ""],
  ]);
  fillRows(tbody, rows);
}

// The writer's queue while recording: how full, how fast it fills, and the time until the
// driver reports that its queue is full (kWriteTooSlow) at that rate.
export function writerText(recording) {
  const r = recording;
  const fill = `${megabytes(r.queueBytes)} of ${megabytes(r.queueCapacity)}`;
  if (r.tooSlowIn === null) return `writer queue ${fill}: the disk keeps up`;
  return `writer queue ${fill}, filling at ${megabytes(r.queueFilling)}/s: ` +
    `"${whatOf(kWriteTooSlow)}" in ${r.tooSlowIn.toFixed(1)} s at this rate`;
}

export function showWriter(element, run) {
  const r = run && run.live && run.recording;
  element.textContent = r ? writerText(r) : "";
  element.className = r && r.tooSlowIn !== null ? "bad" : "";
}

export function showList(list, items) {
  list.replaceChildren(...items.map((t) => Object.assign(document.createElement("li"), { textContent: t })));
}
