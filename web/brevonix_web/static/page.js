// The station page: one row per unit at a glance, its details and writes a click away, kept up
// to date from the server's WebSocket (no polling).
"use strict";
const PORTS = ["PA", "PB", "PC", "PD", "PE", "PF"];
const MODES = ["NON", "ALT", "AND", "OR"];
const RECENT = 8;  // changes per port listed, as the server keeps them
let token = document.querySelector('meta[name="brevonix-token"]').content;
let renewing = Promise.resolve();  // the fetch of a new token, while one is under way
const units = new Map();  // unit number -> its last description
let socket = null;
let nextId = 1;
let writes = false;
// What the tests and the latency bench read: hits applied, and when each port was last updated.
window.brevonixStats = { hits: 0, lost: 0, last: {} };

const hex = (value) => "0x" + value.toString(16).toUpperCase().padStart(2, "0");
const el = (tag, attributes = {}, text = "") => {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text) node.textContent = text;
  return node;
};
const id = (unit, rest) => `unit-${unit}-${rest}`;

let driverRunning = true;
const pending = new Map();  // request id -> where its answer is shown and what it did

// A message beside the control it answers (the port's line, or the watchdog's, in the unit's
// details), repeated on the unit's row so that a click on a lamp is answered where it was made.
function where(unit, port) {
  const line = unit === undefined ? null
    : document.getElementById(port === undefined ? id(unit, "message") : id(unit, PORTS[port] + "-message"));
  return line || document.getElementById("message");
}

function say(text, error, unit, port) {
  const lines = [where(unit, port)];
  const note = unit === undefined ? null : document.getElementById(id(unit, "note"));
  if (note) lines.push(note);
  for (const line of lines) {
    line.textContent = text;
    line.className = "message" + (error ? " error" : "");
  }
}

function clearMessages() {
  document.querySelectorAll(".message, #message").forEach((line) => { line.textContent = ""; });
  document.getElementById("lost").textContent = "";
}

function send(request) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    say("not connected: nothing was sent", true, request.unit, request.port);
    return;
  }
  const sending = socket;
  const number = nextId++;
  pending.set(number, request);
  // After the token this connection fetched: a server started again refuses the old one.
  renewing.then(() => sending.send(JSON.stringify({ ...request, id: number, token })));
}

const condition = ([mode, mask, data]) => `${MODES[mode] || mode} mask ${hex(mask)} data ${hex(data)}`;
const cycleText = (c) => `${126 * 2 ** (c - 1)} ms`;

// Names: the operator's (from the server's names file) and, once the units can tell them, the
// units' own pin names (a unit's description would then carry pin_names: per port, 8 names).
const unitName = (unit) => {
  const name = units.get(unit) && units.get(unit).name;
  return name ? `unit ${unit} (${name})` : `unit ${unit}`;
};
const portName = (unit, port) => {
  const name = units.get(unit) && units.get(unit).port_names && units.get(unit).port_names[port];
  return name ? `${PORTS[port]} (${name})` : PORTS[port];
};
const pinName = (unit, port, bit) => {
  const pins = units.get(unit) && units.get(unit).pin_names;
  return (pins && pins[port] && pins[port][bit]) || null;
};

// Wall-clock times as the server's clock gives them: the page's clock may differ.
let clockOffset = 0;  // server's clock - page's clock, in ms
const serverNow = () => Date.now() + clockOffset;
const clockTime = (seconds) => {
  const at = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}.` +
    String(at.getMilliseconds()).padStart(3, "0");
};
const ago = (seconds) => {
  const passed = Math.max(0, Math.floor((serverNow() / 1000 - seconds)));
  return passed < 120 ? `changed ${passed} s ago` : passed < 7200
    ? `changed ${Math.floor(passed / 60)} min ago` : `changed ${Math.floor(passed / 3600)} h ago`;
};

// A byte as the page shows them, in hexadecimal: `FF` or `0xFF`. Anything else (decimal-looking
// `255`, `0d10`, empty) is refused with the form wanted, never guessed.
function parseByte(text, what) {
  const written = text.trim();
  if (!written) throw new Error(`${what} is empty: write a byte in hexadecimal, as FF or 0xFF`);
  const match = /^(?:0x)?([0-9a-f]{1,2})$/i.exec(written);
  if (!match) throw new Error(`${what} '${written}' is not a byte in hexadecimal: write it as FF or 0xFF (00 to FF)`);
  return parseInt(match[1], 16);
}

function setTrigger(unit, port, mode, mask, data) {
  const name = PORTS[port];
  const known = units.get(unit);
  if (!known || !known.open) return;
  let wanted;
  try {
    wanted = [Number(mode.value), parseByte(mask.value, `${name} mask`), parseByte(data.value, `${name} data`)];
  } catch (error) {
    say(error.message, true, unit, port);
    return;
  }
  const current = known.triggers[port];
  if (wanted.every((value, i) => value === current[i])) {
    say(`${name} trigger unchanged (${condition(current)}): nothing sent`, false, unit, port);
    [mode, mask, data].forEach((field) => delete field.dataset.edited);
    return;
  }
  send({ op: "trigger", unit, port, mode: wanted[0], mask: wanted[1], data: wanted[2] });
}

// The editor shows the port's condition until the user changes a field.
function showEditor(unit, port, current) {
  const name = PORTS[port];
  const fields = ["mode", "mask", "data"].map((part) => document.getElementById(id(unit, `${name}-${part}`)));
  if (fields.some((field) => field.dataset.edited)) return;
  const [mode, mask, data] = fields;
  mode.value = String(current[0]);
  mask.value = hex(current[1]);
  data.value = hex(current[2]);
}

// Stale while the page has no connection: every card says so and no control can be used.
function setLive(live) {
  if (!live) window.brevonixStats.staleAt = Date.now();  // wall clock, for the tests
  document.body.classList.toggle("stale", !live);
  // Opening and closing details changes nothing: they stay usable, to read what was last seen.
  document.querySelectorAll("main button:not(.opener):not(.closer), main select, main input").forEach((control) => {
    control.disabled = !live;
  });
}

// The station at a glance: one row per unit, in the order of their numbers, each the same height
// whether the unit is there or not, so that no row moves when another unit comes or goes.
function bitsHeader() {
  const bits = document.getElementById("bits");
  if (bits.childElementCount) return;
  bits.append(el("div", { class: "who" }, "unit"));
  PORTS.forEach((name) => {
    const group = el("div", { class: "port" });
    group.append(el("span", { class: "port-label" }, name));
    for (let bit = 7; bit >= 0; bit--) group.append(el("span", { class: "bit" }, String(bit)));
    bits.append(group);
  });
}

function row(unit) {
  const line = el("div", { id: `unit-${unit}`, class: "unit-row", role: "group", "aria-labelledby": id(unit, "title") });
  const who = el("div", { class: "who" });
  const opener = el("button", { id: id(unit, "open"), class: "opener", type: "button", "aria-expanded": "false",
    "aria-controls": id(unit, "details") });
  opener.append(el("span", { id: id(unit, "title") }, `Unit ${unit}`), el("span", { class: "chevron", "aria-hidden": "true" }, " ▸"));
  opener.addEventListener("click", () => toggleDetails(unit));
  who.append(opener, el("span", { id: id(unit, "presence"), class: "presence" }));
  line.append(who);
  PORTS.forEach((name, port) => {
    const group = el("div", { id: id(unit, name + "-lamps"), class: "port" });
    group.append(el("span", { class: "port-label", "aria-hidden": "true" }, name));
    for (let bit = 7; bit >= 0; bit--) {
      const lamp = el("button", { id: id(unit, `${name}-bit-${bit}`), class: "lamp new", type: "button" });
      lamp.addEventListener("click", () => clickBit(unit, port, bit));
      group.append(lamp);
    }
    line.append(group);
  });
  const status = el("div", { class: "status" });
  status.append(el("span", { id: id(unit, "stale"), class: "stale-note" },
    "stale: not connected to the server, values as last seen"),
  el("span", { id: id(unit, "summary") }), " ",
  el("span", { id: id(unit, "note"), class: "message", role: "status" }));
  line.append(status);
  const rows = document.getElementById("units");
  const after = [...rows.children].find((other) => Number(other.dataset.unit) > unit);
  line.dataset.unit = unit;
  rows.insertBefore(line, after || null);
  return line;
}

// Details and writes, a click away: a panel per unit under the overview (the rows stay put).
function toggleDetails(unit, open) {
  const panel = document.getElementById(id(unit, "details"));
  const opener = document.getElementById(id(unit, "open"));
  const opening = open === undefined ? panel.hidden : open;
  panel.hidden = !opening;
  opener.setAttribute("aria-expanded", String(opening));
  opener.querySelector(".chevron").textContent = opening ? " ▾" : " ▸";
  if (opening) {
    const title = document.getElementById(id(unit, "details-title"));
    title.focus();
    title.scrollIntoView({ block: "nearest" });
    if (units.has(unit)) showUnit(units.get(unit));
  } else {
    opener.focus();
  }
}

function portRow(unit, port) {
  const name = PORTS[port];
  const of = `unit ${unit} ${name}`;
  const line = el("tr", { id: id(unit, name) });
  line.append(el("th", { scope: "row", id: id(unit, name + "-name") }, name));
  line.append(el("td", { id: id(unit, name + "-dir") }));
  const value = el("td", { class: "value" });
  value.append(el("span", { id: id(unit, name + "-value") }), " ",
    el("span", { id: id(unit, name + "-time-over"), class: "time-over-mark" }));
  line.append(value, el("td", { id: id(unit, name + "-trigger"), class: "value" }));
  line.append(el("td", { id: id(unit, name + "-hits") }));
  const history = el("td", { class: "history" });
  history.append(el("div", { id: id(unit, name + "-changed") }),
    el("ol", { id: id(unit, name + "-recent"), class: "recent", "aria-label": `${of} last changes` }));
  line.append(history);
  const edit = el("td", { class: "controls" });
  const mode = el("select", { id: id(unit, name + "-mode"), "aria-label": `${of} trigger mode` });
  MODES.forEach((text, code) => mode.append(el("option", { value: code }, text)));
  const mask = el("input", { id: id(unit, name + "-mask"), class: "byte", value: "0xFF",
    "aria-label": `${of} trigger mask (hexadecimal)` });
  const data = el("input", { id: id(unit, name + "-data"), class: "byte", value: "0x00",
    "aria-label": `${of} trigger data (hexadecimal)` });
  for (const field of [mode, mask, data])
    for (const happening of ["input", "change"]) field.addEventListener(happening, () => { field.dataset.edited = "1"; });
  const set = el("button", { id: id(unit, name + "-set-trigger"), type: "button",
    "aria-label": `${of} Set trigger` }, "Set");
  set.addEventListener("click", () => setTrigger(unit, port, mode, mask, data));
  const flip = el("button", { id: id(unit, name + "-flip"), type: "button",
    "aria-label": `${of} In/Out (flip direction)` }, "In/Out");
  flip.addEventListener("click", () => {
    const known = units.get(unit);
    if (known && known.open) send({ op: "direction", unit, port, input: !(known.directions >> port & 1) });
  });
  edit.append(flip, " ", mode, mask, data, set);
  const download = el("a", { href: `/vcd/${unit}/${name}.vcd`, id: id(unit, name + "-vcd"),
    "aria-label": `${of} VCD download` }, "VCD");
  line.append(el("td").appendChild(download).parentNode, edit);
  line.append(el("td", { id: id(unit, name + "-message"), class: "message", role: "status" }));
  return line;
}

function detailsPanel(unit) {
  const box = el("section", { id: id(unit, "details"), class: "unit", "aria-labelledby": id(unit, "details-title") });
  box.hidden = true;
  const heading = el("div", { class: "heading" });
  heading.append(el("h2", { id: id(unit, "details-title"), tabindex: "-1" }, `Unit ${unit}`));
  const closer = el("button", { id: id(unit, "close"), class: "closer", type: "button",
    "aria-label": `unit ${unit} close details` }, "Close");
  closer.addEventListener("click", () => toggleDetails(unit, false));
  heading.append(closer);
  box.addEventListener("keydown", (event) => { if (event.key === "Escape") toggleDetails(unit, false); });
  box.append(heading, el("div", { id: id(unit, "info"), class: "facts" }));
  // The controls come before the state, whose text grows when the watchdog runs out: a click on
  // Stop at that moment must not land on Start.
  const watchdog = el("div", { id: id(unit, "wdt-row"), class: "facts" });
  watchdog.append("Watchdog:");
  const controls = el("span", { class: "controls" });
  const cycle = el("select", { id: id(unit, "wdt-cycle"), "aria-label": `unit ${unit} watchdog cycle` });
  [1, 2, 3, 4, 5].forEach((c) => cycle.append(el("option", { value: c }, cycleText(c))));
  const button = (part, text) => el("button", { id: id(unit, part), type: "button",
    "aria-label": `unit ${unit} watchdog ${text}` }, text);
  const start = button("wdt-start", "Start");
  start.addEventListener("click", () => send({ op: "watchdog", unit, cycle: Number(cycle.value) }));
  const stop = button("wdt-stop", "Stop");
  stop.addEventListener("click", () => send({ op: "watchdog", unit, cycle: 0 }));
  const reset = button("wdt-reset", "Reset");
  reset.addEventListener("click", () => send({ op: "watchdog_reset", unit }));
  controls.append(" ", cycle, start, stop, reset);
  watchdog.append(controls, " ", el("span", { id: id(unit, "watchdog") }), " ",
    el("span", { id: id(unit, "message"), class: "message", role: "status" }));
  const table = el("table", { id: id(unit, "ports") });
  const head = el("tr");
  ["port", "dir", "value", "trigger", "hits", "last changes", "history"].forEach((t) => head.append(el("th", { scope: "col" }, t)));
  table.append(head);
  for (let port = 0; port < PORTS.length; port++) table.append(portRow(unit, port));
  box.append(watchdog, table, el("div", { id: id(unit, "openers"), class: "openers" }));
  document.getElementById("details").append(box);
  return box;
}

// A lamp tells its state by its digit (1 or 0) and its name as well as by its colour; an input's
// lamp is square, an output's round.
function showPort(unit, port, value, known) {
  const name = PORTS[port];
  const output = !(known.directions >> port & 1);
  const timeOver = output && known.time_over && known.time_over[port];
  document.getElementById(id(unit, name + "-value")).textContent = hex(value);
  for (let bit = 0; bit < 8; bit++) {
    const lamp = document.getElementById(id(unit, `${name}-bit-${bit}`));
    const on = value >> bit & 1;
    const pin = pinName(unit, port, bit);
    const label = `${unitName(unit)} ${portName(unit, port)} bit ${bit}${pin ? ` (${pin})` : ""}, ` +
      `${output ? "output" : "input"}, ${on ? "on" : "off"}` + (timeOver ? ", time-over value" : "");
    const look = "lamp" + (on ? " on" : "") + (output ? " output" : " input") +
      (output && writes ? " writable" : "") + (timeOver ? " time-over" : "");
    if (lamp.className === look && lamp.getAttribute("aria-label") === label) continue;
    lamp.className = look;
    lamp.textContent = on ? "1" : "0";
    lamp.setAttribute("aria-label", label);
    lamp.title = label;
  }
  document.getElementById(id(unit, name + "-time-over")).textContent =
    timeOver ? "time-over: the watchdog ran out, this port drives its time-over value" : "";
  document.getElementById(id(unit, name + "-hits")).textContent = known.hits[port];
}

// A port's last changes, newest first, with their wall-clock times; "changed N s ago" is kept
// current while the details are open (see showAges).
function showRecent(unit, port, known) {
  const list = document.getElementById(id(unit, PORTS[port] + "-recent"));
  list.replaceChildren(...known.recent[port].slice().reverse().map(([at, value]) =>
    el("li", {}, `${clockTime(at)} ${hex(value)}`)));
  showAge(unit, port, known);
}

function showAge(unit, port, known) {
  const changes = known.recent[port];
  document.getElementById(id(unit, PORTS[port] + "-changed")).textContent =
    changes.length ? ago(changes[changes.length - 1][0]) : "no change seen";
}

function showAges(unit) {
  const known = units.get(unit);
  if (!known || !known.open) return;
  for (let port = 0; port < PORTS.length; port++) showAge(unit, port, known);
}

function summaryText(state) {
  if (!state.open) return "";
  const wdt = state.watchdog;
  const over = PORTS.filter((_, port) => state.time_over && state.time_over[port]);
  return "watchdog " + (wdt.running ? "running" : "stopped") + (wdt.timed_out ? ", timed out" : "") +
    (over.length ? `; ${over.join(", ")} drive their time-over values` : "");
}

function showUnit(state) {
  const unit = state.unit;
  units.set(unit, state);
  const line = document.getElementById(`unit-${unit}`) || row(unit);
  if (!document.getElementById(id(unit, "details"))) detailsPanel(unit);
  line.className = "unit-row" + (state.open ? "" : " absent");
  const title = `Unit ${unit}` + (state.name ? ` ${state.name}` : "");
  document.getElementById(id(unit, "title")).textContent = title;
  document.getElementById(id(unit, "details-title")).textContent = title;
  const presence = state.open ? "present, open" : state.present
    ? "present, cannot be opened: " + (state.error || "opening")
    : driverRunning ? "not present" : "not present: the driver is not running";
  document.getElementById(id(unit, "presence")).textContent = presence;
  document.getElementById(id(unit, "summary")).textContent = summaryText(state);
  for (const part of ["ports", "wdt-row", "info"])
    document.getElementById(id(unit, part)).style.display = state.open ? "" : "none";
  const openers = (state.openers || []).map((o) =>
    `pid ${o.pid} ${o.program || "?"} (uid ${o.uid})${o.self ? " (this server)" : ""}`);
  document.getElementById(id(unit, "openers")).textContent =
    `${presence}. Open by: ` + (openers.join(", ") || "nobody");
  if (!state.open) return;
  const info = state.info;
  document.getElementById(id(unit, "info")).textContent =
    `${info.vendor} ${info.device}, version ${info.version}, type ${hex(info.type)}`;
  const wdt = state.watchdog;
  document.getElementById(id(unit, "watchdog")).textContent =
    (wdt.running ? "running" : "stopped") +
    (wdt.timed_out ? ", timed out (outputs not written since drive their time-over values)" : "");
  for (let port = 0; port < PORTS.length; port++) {
    const name = PORTS[port];
    const input = state.directions >> port & 1;
    document.getElementById(id(unit, name + "-dir")).textContent = input ? "in" : "out";
    document.getElementById(id(unit, name + "-name")).textContent = portName(unit, port);
    const [mode, mask, data] = state.triggers[port];
    document.getElementById(id(unit, name)).classList.toggle("input", Boolean(input));
    document.getElementById(id(unit, name + "-trigger")).textContent = condition([mode, mask, data]);
    showEditor(unit, port, state.triggers[port]);
    showPort(unit, port, state.ports[port], state);
    if (!document.getElementById(id(unit, "details")).hidden) showRecent(unit, port, state);
  }
}

// The station's change log, newest first.
function logEntry(entry) {
  const list = document.getElementById("log");
  const item = el("li");
  item.append(el("time", {}, clockTime(entry.at)), " ", entry.text);
  list.prepend(item);
  while (list.childElementCount > 100) list.lastElementChild.remove();
}

function clickBit(unit, port, bit) {
  const known = units.get(unit);
  if (!known || !known.open) return;
  if (known.directions >> port & 1) {
    say(`${PORTS[port]} of unit ${unit} is an input: its lamps show its pins, a click sets nothing`, true, unit, port);
    return;
  }
  send({ op: "bit", unit, port, bit, value: !(known.ports[port] >> bit & 1) });
}

// Hits of the batch being applied, by port: each port is drawn once per batch, with its last
// value, so that a page that falls behind catches up instead of drawing every step.
const drawn = new Map();

function draw() {
  const now = performance.timeOrigin + performance.now();
  for (const [key, [unit, port]] of drawn) {
    const known = units.get(unit);
    if (!known || !known.open) continue;
    showPort(unit, port, known.ports[port], known);
    if (!document.getElementById(id(unit, "details")).hidden) showRecent(unit, port, known);
    window.brevonixStats.last[key] = { data: known.ports[port], at: now };
  }
  drawn.clear();
}

function apply(message) {
  if (message.t !== "hit") draw();  // what came before it, in order
  if (message.t === "snapshot") {
    writes = message.writes;
    showDriver(message.driver);
    document.body.classList.toggle("writes", writes);
    document.getElementById("mode").textContent = writes ? "writes allowed" : "read-only";
    if (message.now) clockOffset = message.now * 1000 - Date.now();
    bitsHeader();
    message.units.forEach(showUnit);
    document.getElementById("log").replaceChildren();
    (message.log || []).forEach(logEntry);
  } else if (message.t === "log") {
    logEntry(message);
  } else if (message.t === "unit") {
    showUnit(message);
  } else if (message.t === "hit") {
    const known = units.get(message.unit);
    if (!known || !known.open) return;
    known.ports[message.port] = message.data;
    known.hits[message.port] = message.hits;
    if (message.changed) {
      const recent = known.recent[message.port];
      recent.push([message.at, message.data]);
      if (recent.length > RECENT) recent.shift();
    }
    drawn.set(`${message.unit}.${message.port}`, [message.unit, message.port]);
    window.brevonixStats.hits++;
    if (message.lost) say(`unit ${message.unit}: the library's event queue lost ${message.lost} events`, true);
  } else if (message.t === "lost") {
    window.brevonixStats.lost += message.count;
    document.getElementById("lost").textContent =
      `${window.brevonixStats.lost} events lost (this page read too slowly); the state shown is current again`;
  } else if (message.t === "driver") {
    showDriver(message.running);
    units.forEach((state) => showUnit(state));
  } else if (message.t === "result") {
    const request = pending.get(message.id) || {};
    pending.delete(message.id);
    say(message.ok ? message.done : message.error, !message.ok, request.unit, request.port);
    if (message.ok && request.op === "trigger") {  // the editor follows the condition again
      for (const part of ["mode", "mask", "data"])
        delete document.getElementById(id(request.unit, `${PORTS[request.port]}-${part}`)).dataset.edited;
      showUnit(units.get(request.unit));
    }
  }
}

function showDriver(running) {
  driverRunning = running !== false;
  const badge = document.getElementById("driver");
  badge.textContent = driverRunning ? "driver running" : "driver not running";
  badge.className = "badge" + (driverRunning ? "" : " off");
}

// A token of this run of the server, fetched from the page's own origin at every connection: a
// server started again refuses the old one, and a page another site opened was given none.
async function renewToken() {
  try {
    const answer = await fetch("/token", { cache: "no-store", credentials: "same-origin" });
    if (answer.ok) token = (await answer.json()).token;
  } catch (error) {
    // tried again at the next connection
  }
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(`${scheme}//${location.host}/ws`);
  const link = document.getElementById("link");
  let first = true;
  socket.onopen = () => { renewing = renewToken(); };
  socket.onmessage = (event) => {
    if (first) {  // the snapshot: what was said before the connection no longer holds
      first = false;
      pending.clear();
      clearMessages();
    }
    JSON.parse(event.data).forEach(apply);
    draw();
    if (!document.body.classList.contains("live")) {
      document.body.classList.add("live");
      link.textContent = "live"; link.className = "badge";
      setLive(true);
    }
  };
  socket.onclose = () => {
    document.body.classList.remove("live");
    link.textContent = "not connected: values are stale"; link.className = "badge off";
    setLive(false);
    setTimeout(connect, 1000);
  };
}

// "changed N s ago" in the open details, kept current.
setInterval(() => {
  document.querySelectorAll("#details > section:not([hidden])").forEach((panel) =>
    showAges(Number(panel.id.split("-")[1])));
}, 1000);

window.brevonixSend = send;  // for scripted sessions
setLive(false);
connect();
