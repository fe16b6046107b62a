// The scope's charts, drawn with uPlot (loaded before this module as the global uPlot):
// one chart per board at its own rate, each input a band of its columns' minimum and
// maximum with one legend entry that shows or hides it, the trigger point and level drawn
// and dragged, zoom and pan kept across updates until reset, two time and two level
// cursors. Every quantity arrives in volts and seconds; the time axis is in ms.
const COLOURS = ["#1d6fb8", "#d1495b", "#2a9d8f", "#8d5fd3", "#e09f3e", "#3d5a80", "#6a994e", "#9c6644"];
const colours = new Map();
const GRAB = 6;  // CSS pixels within which a line is taken by the mouse
const HEIGHT = 320;

// An input's colour, the same in every chart and table.
export function colourFor(name) {
  if (!colours.has(name)) colours.set(name, COLOURS[colours.size % COLOURS.length]);
  return colours.get(name);
}

function element(tag, properties = {}) {
  return Object.assign(document.createElement(tag), properties);
}

function si(value, unit) {
  const size = Math.abs(value);
  const [scale, prefix] = size >= 1e6 ? [1e-6, "M"] : size >= 1e3 ? [1e-3, "k"] : size >= 1 || size === 0 ? [1, ""]
    : size >= 1e-3 ? [1e3, "m"] : [1e6, "µ"];
  return `${(value * scale).toPrecision(4)} ${prefix}${unit}`;
}

export class Scope {
  // on.level(volts) and on.position(fraction) are told when the user drops the trigger's
  // level or point.
  constructor(container, board, on) {
    this.board = board;
    this.on = on;
    this.names = [];
    this.hidden = new Set();
    this.zoom = null;  // { x: [min, max], y: [min, max] } the user chose, kept until reset
    this.full = { x: [0, 1], y: [-10, 10] };
    this.trigger = { on: false, mine: false, level: 0 };
    this.cursors = { on: false, t: [null, null], v: [null, null] };
    this.dragging = null;
    this.u = null;

    this.root = element("section", { className: "scope" });
    this.root.setAttribute("aria-label", `Board ${board}`);
    this.title = element("h3");
    this.note = element("span", { className: "note" });
    const head = element("div", { className: "scope-head" });
    this.legend = element("div", { className: "legend" });
    const reset = element("button", { type: "button", textContent: "Reset zoom", className: "reset" });
    reset.addEventListener("click", () => this.resetZoom());
    head.append(this.title, this.note, this.legend, reset);
    this.plot = element("div", { className: "plot" });
    this.plot.setAttribute("role", "img");
    this.readout = element("div", { className: "readout" });
    this.readout.setAttribute("aria-live", "polite");
    this.root.append(head, this.plot, this.readout);
    container.append(this.root);

    // Before uPlot's own handlers: a line near the pointer is dragged, not a zoom box.
    this.plot.addEventListener("mousedown", (e) => this.grab(e), true);
    this.plot.addEventListener("dblclick", () => this.resetZoom());
    this.plot.addEventListener("wheel", (e) => this.wheel(e), { passive: false });
    this.move = (e) => this.drag(e);
    this.drop = (e) => this.release(e);
  }

  remove() {
    if (this.u) this.u.destroy();
    this.root.remove();
  }

  width() {
    return Math.max(300, this.root.clientWidth - 20);
  }

  resize() {
    if (this.u) this.u.setSize({ width: this.width(), height: HEIGHT });
  }

  build(names) {
    if (this.u) this.u.destroy();
    this.names = names;
    const series = [{ label: "ms" }];
    const bands = [];
    names.forEach((name, i) => {
      const stroke = colourFor(name);
      const show = !this.hidden.has(name);
      series.push({ label: `${name} max`, stroke, width: 1, points: { show: false }, show });
      series.push({ label: `${name} min`, stroke, width: 1, points: { show: false }, show });
      bands.push({ series: [1 + 2 * i, 2 + 2 * i], fill: `${stroke}40` });
    });
    this.u = new uPlot({
      width: this.width(), height: HEIGHT, series, bands,
      scales: { x: { time: false, auto: false }, y: { auto: false } },
      axes: [{ label: "ms" }, { label: "V" }],
      legend: { show: false },
      cursor: { drag: { x: true, y: true, setScale: false }, points: { show: false } },
      hooks: { setSelect: [(u) => this.select(u)], draw: [(u) => this.marks(u)] },
    }, [[], ...names.flatMap(() => [[], []])], this.plot);
    this.buildLegend();
  }

  buildLegend() {
    this.legend.replaceChildren();
    this.names.forEach((name, i) => {
      const label = element("label", { className: "entry" });
      const box = element("input", { type: "checkbox", checked: !this.hidden.has(name) });
      box.dataset.input = name;
      box.addEventListener("change", () => {
        if (box.checked) this.hidden.delete(name);
        else this.hidden.add(name);
        this.u.setSeries(1 + 2 * i, { show: box.checked });
        this.u.setSeries(2 + 2 * i, { show: box.checked });
        this.scales();  // uPlot rescales on a series shown; the chosen range stays
      });
      const swatch = element("span", { className: "swatch" });
      swatch.style.background = colourFor(name);
      label.append(box, swatch, ` ${name}`);
      this.legend.append(label);
    });
  }

  // One board's part of a view: its traces, on a time axis whose 0 is the trigger point
  // (the window's start without a trigger).
  update(part, view) {
    const names = part.traces.map((t) => t.name);
    if (!this.u || names.join() !== this.names.join()) this.build(names);
    this.title.textContent = `Board ${part.board}: ${si(part.rate, "S/s")}`;
    this.plot.setAttribute("aria-label", `Board ${part.board}'s inputs ${names.join(", ")} against time`);
    const zero = view.trigger.on ? view.start + view.trigger.at : view.start;
    const n = part.traces.length ? part.traces[0].max.length : 0;
    const x = new Array(n);
    for (let k = 0; k < n; k++) x[k] = (part.start + (k * part.seconds) / n - zero) * 1000;
    this.full = { x: [(part.start - zero) * 1000, (part.start + part.seconds - zero) * 1000],
                  y: [-part.range, part.range] };
    this.trigger = { on: view.trigger.on, mine: names.includes(view.trigger.input),
                     level: this.dragging === "level" ? this.trigger.level : view.trigger.level };
    const data = [x];
    for (const t of part.traces) data.push(t.max, t.min);
    this.u.setData(data, false);
    this.scales();
    this.showReadout();
  }

  scales() {
    const range = this.zoom || this.full;
    this.u.batch(() => {
      this.u.setScale("x", { min: range.x[0], max: range.x[1] });
      this.u.setScale("y", { min: range.y[0], max: range.y[1] });
    });
  }

  setLive(live, text) {
    this.root.classList.toggle("stale", !live);
    this.note.textContent = live ? "" : text;
  }

  resetZoom() {
    this.zoom = null;
    if (this.u) this.scales();
  }

  select(u) {
    const s = u.select;
    if (s.width < 4 && s.height < 4) return;
    const now = this.zoom || this.full;
    this.zoom = {
      x: s.width >= 4 ? [u.posToVal(s.left, "x"), u.posToVal(s.left + s.width, "x")] : now.x,
      y: s.height >= 4 ? [u.posToVal(s.top + s.height, "y"), u.posToVal(s.top, "y")] : now.y,
    };
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    this.scales();
  }

  // The wheel zooms the time axis about the pointer; with Shift it pans.
  wheel(e) {
    if (!this.u) return;
    e.preventDefault();
    const now = this.zoom || this.full;
    const span = now.x[1] - now.x[0];
    const at = this.u.posToVal(e.offsetX, "x");
    let x;
    if (e.shiftKey) {
      const shift = span * 0.1 * Math.sign(e.deltaY || e.deltaX);
      x = [now.x[0] + shift, now.x[1] + shift];
    } else {
      const factor = e.deltaY < 0 ? 0.8 : 1.25;
      x = [at - (at - now.x[0]) * factor, at + (now.x[1] - at) * factor];
    }
    this.zoom = { x, y: now.y };
    this.scales();
  }

  showCursors(on) {
    const range = this.zoom || this.full;
    if (on && this.cursors.t[0] === null) {
      const [x0, x1] = range.x;
      const [y0, y1] = range.y;
      this.cursors = { on, t: [x0 + (x1 - x0) / 3, x0 + (2 * (x1 - x0)) / 3], v: [y0 + (y1 - y0) / 3, y0 + (2 * (y1 - y0)) / 3] };
    }
    this.cursors.on = on;
    if (this.u) this.u.redraw(false);
    this.showReadout();
  }

  // Cursors in the chart's units: t in ms, v in volts.
  setCursors(t, v) {
    this.cursors = { on: true, t, v };
    if (this.u) this.u.redraw(false);
    this.showReadout();
  }

  showReadout() {
    const c = this.cursors;
    if (!c.on) {
      this.readout.textContent = "";
      return;
    }
    const dt = (c.t[1] - c.t[0]) / 1000;
    const dv = c.v[1] - c.v[0];
    this.readout.textContent = `t1 ${si(c.t[0] / 1000, "s")}, t2 ${si(c.t[1] / 1000, "s")}, Δt ${si(dt, "s")}, ` +
      `1/Δt ${dt === 0 ? "–" : si(1 / Math.abs(dt), "Hz")}; V1 ${si(c.v[0], "V")}, V2 ${si(c.v[1], "V")}, ΔV ${si(dv, "V")}`;
  }

  // The lines the mouse can take: [name, axis, value].
  handles() {
    const list = [];
    if (this.trigger.on && this.trigger.mine) list.push(["level", "y", this.trigger.level]);
    if (this.trigger.on) list.push(["position", "x", 0]);
    if (this.cursors.on) {
      list.push(["t0", "x", this.cursors.t[0]], ["t1", "x", this.cursors.t[1]]);
      list.push(["v0", "y", this.cursors.v[0]], ["v1", "y", this.cursors.v[1]]);
    }
    return list;
  }

  grab(e) {
    if (!this.u || e.button !== 0) return;
    const over = this.u.over.getBoundingClientRect();
    const px = e.clientX - over.left;
    const py = e.clientY - over.top;
    let best = null;
    for (const [name, axis, value] of this.handles()) {
      const distance = Math.abs((axis === "x" ? px : py) - this.u.valToPos(value, axis));
      if (distance <= GRAB && (!best || distance < best.distance)) best = { name, distance };
    }
    if (!best) return;
    e.stopPropagation();
    e.preventDefault();
    this.dragging = best.name;
    document.addEventListener("mousemove", this.move);
    document.addEventListener("mouseup", this.drop);
  }

  valueAt(e) {
    const over = this.u.over.getBoundingClientRect();
    const axis = this.dragging === "level" || this.dragging[0] === "v" ? "y" : "x";
    return this.u.posToVal(axis === "x" ? e.clientX - over.left : e.clientY - over.top, axis);
  }

  drag(e) {
    const value = this.valueAt(e);
    if (this.dragging === "level") this.trigger.level = value;
    else if (this.dragging === "position") this.trigger.dragX = value;
    else this.cursors[this.dragging[0]][Number(this.dragging[1])] = value;
    this.u.redraw(false);
    this.showReadout();
  }

  release(e) {
    document.removeEventListener("mousemove", this.move);
    document.removeEventListener("mouseup", this.drop);
    const value = this.valueAt(e);
    const name = this.dragging;
    this.dragging = null;
    this.trigger.dragX = undefined;
    if (name === "level") this.on.level(Number(value.toPrecision(4)));
    if (name === "position") {
      const [x0, x1] = this.full.x;
      this.on.position(Math.min(1, Math.max(0, (value - x0) / (x1 - x0))));
    }
  }

  marks(u) {
    const ctx = u.ctx;
    const { left, top, width, height } = u.bbox;
    const ratio = window.devicePixelRatio || 1;
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    // A line across the plot at `value` on `axis` (x: a time, y: a level), labelled.
    const line = (axis, value, colour, label, dash) => {
      const at = u.valToPos(value, axis, true);
      ctx.strokeStyle = colour;
      ctx.fillStyle = colour;
      ctx.setLineDash(dash);
      ctx.beginPath();
      if (axis === "x") {
        ctx.moveTo(at, top);
        ctx.lineTo(at, top + height);
      } else {
        ctx.moveTo(left, at);
        ctx.lineTo(left + width, at);
      }
      ctx.stroke();
      if (axis === "x") ctx.fillText(label, at + 3 * ratio, top + 12 * ratio);
      else ctx.fillText(label, left + width - 40 * ratio, at - 3 * ratio);
    };
    ctx.lineWidth = ratio;
    ctx.font = `${11 * ratio}px system-ui, sans-serif`;
    if (this.trigger.on) {
      const x = this.trigger.dragX === undefined ? 0 : this.trigger.dragX;
      line("x", x, "#e76f51", "T", [4 * ratio, 3 * ratio]);
      const px = u.valToPos(x, "x", true);
      ctx.setLineDash([]);
      ctx.beginPath();
      ctx.moveTo(px - 6 * ratio, top);
      ctx.lineTo(px + 6 * ratio, top);
      ctx.lineTo(px, top + 8 * ratio);
      ctx.fill();
      if (this.trigger.mine) line("y", this.trigger.level, "#e76f51", "level", [4 * ratio, 3 * ratio]);
    }
    if (this.cursors.on) {
      line("x", this.cursors.t[0], "#333", "t1", []);
      line("x", this.cursors.t[1], "#333", "t2", []);
      line("y", this.cursors.v[0], "#666", "V1", [2 * ratio, 2 * ratio]);
      line("y", this.cursors.v[1], "#666", "V2", [2 * ratio, 2 * ratio]);
    }
    ctx.restore();
  }
}

export class SpectrumChart {
  constructor(container) {
    this.container = container;
    this.u = null;
  }

  update(s) {
    const colour = colourFor(s.input);
    if (!this.u || this.colour !== colour) {
      if (this.u) this.u.destroy();
      this.colour = colour;
      this.u = new uPlot({
        width: Math.max(300, this.container.clientWidth), height: 240,
        series: [{ label: "Hz" }, { label: "dBV (RMS)", stroke: colour, width: 1, points: { show: false } }],
        scales: { x: { time: false } },
        axes: [{ label: "frequency (Hz)" }, { label: "dBV" }],
        legend: { show: false },
      }, [[], []], this.container);
    }
    this.u.setData([s.db.map((_, k) => k * s.binHz), s.db]);
  }

  resize() {
    if (this.u) this.u.setSize({ width: Math.max(300, this.container.clientWidth), height: 240 });
  }
}
