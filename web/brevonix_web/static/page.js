// The station page: one card per unit, kept up to date from the server's WebSocket (no polling).
"use strict";
const PORTS = ["PA", "PB", "PC", "PD", "PE", "PF"];
const MODES = ["NON", "ALT", "AND", "OR"];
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

// A message beside the control it answers: the port's line, the unit's, or the page's.
function where(unit, port) {
  const line = unit === undefined ? null
    : document.getElementById(port === undefined ? id(unit, "message") : id(unit, PORTS[port] + "-message"));
  return line || document.getElementById("message");
}

function say(text, error, unit, port) {
  const message = where(unit, port);
  message.textContent = text;
  message.className = "message" + (error ? " error" : "");
}

function clearMessages() {
  document.querySelectorAll(".message, #message").forEach((line) => { line.textContent = ""; });
  document.getElementById("lost").textContent = "";
}

// What a request did, in the words of the page (`PB4 set to 1`).
function doneText(request) {
  const port = PORTS[request.port];
  switch (request.op) {
    case "bit": return `${port}${request.bit} set to ${request.value ? 1 : 0}`;
    case "direction": return `${port} set to ${request.input ? "input" : "output"}`;
    case "trigger": return `${port} trigger set to ${condition([request.mode, request.mask, request.data])}`;
    case "watchdog": return request.cycle ? `watchdog started (${cycleText(request.cycle)})` : "watchdog stopped";
    case "watchdog_reset": return "watchdog reset";
    default: return "done";
  }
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
  document.querySelectorAll("main button, main select, main input").forEach((control) => {
    control.disabled = !live;
  });
}

function portRow(unit, port) {
  const name = PORTS[port];
  const of = `unit ${unit} ${name}`;
  const row = el("tr", { id: id(unit, name) });
  row.append(el("th", { scope: "row" }, name));
  const dir = el("td", { id: id(unit, name + "-dir") });
  row.append(dir, el("td", { id: id(unit, name + "-value"), class: "value" }));
  const lamps = el("td", { class: "lamps" });
  for (let bit = 7; bit >= 0; bit--) {
    const lamp = el("button", { id: id(unit, `${name}-bit-${bit}`), class: "lamp new", type: "button" });
    lamp.addEventListener("click", () => clickBit(unit, port, bit));
    lamps.append(lamp);
  }
  lamps.append(el("span", { id: id(unit, name + "-time-over"), class: "time-over-mark" }));
  row.append(lamps, el("td", { id: id(unit, name + "-trigger"), class: "value" }));
  row.append(el("td", { id: id(unit, name + "-hits") }));
  const edit = el("td", { class: "controls" });
  const mode = el("select", { id: id(unit, name + "-mode"), "aria-label": `${of} trigger mode` });
  MODES.forEach((text, value) => mode.append(el("option", { value }, text)));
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
  row.append(el("td").appendChild(download).parentNode, edit);
  row.append(el("td", { id: id(unit, name + "-message"), class: "message", role: "status" }));
  return row;
}

function card(unit) {
  const box = el("section", { id: `unit-${unit}`, class: "unit", "aria-labelledby": id(unit, "title") });
  box.append(el("h2", { id: id(unit, "title") }, `Unit ${unit} `), el("div", { id: id(unit, "presence"), class: "facts" }));
  box.append(el("div", { id: id(unit, "stale"), class: "stale-note" },
    "stale: not connected to the server, values as last seen"));
  box.append(el("div", { id: id(unit, "info"), class: "facts" }));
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
  ["port", "dir", "value", "pins 7..0", "trigger", "hits", "history"].forEach((t) => head.append(el("th", { scope: "col" }, t)));
  table.append(head);
  for (let port = 0; port < PORTS.length; port++) table.append(portRow(unit, port));
  box.append(watchdog, table, el("div", { id: id(unit, "openers"), class: "openers" }));
  document.getElementById("units").append(box);
  return box;
}

// A lamp tells its state by its digit (1 or 0) and its name as well as by its colour.
function showPort(unit, port, value, known) {
  const name = PORTS[port];
  const output = !(known.directions >> port & 1);
  const timeOver = output && known.time_over && known.time_over[port];
  document.getElementById(id(unit, name + "-value")).textContent = hex(value);
  for (let bit = 0; bit < 8; bit++) {
    const lamp = document.getElementById(id(unit, `${name}-bit-${bit}`));
    const on = value >> bit & 1;
    const look = "lamp" + (on ? " on" : "") + (output && writes ? " writable" : "") + (timeOver ? " time-over" : "");
    if (lamp.className === look) continue;
    lamp.className = look;
    lamp.textContent = on ? "1" : "0";
    const label = `unit ${unit} ${name} bit ${bit}, ${output ? "output" : "input"}, ${on ? "on" : "off"}` +
      (timeOver ? ", time-over value" : "");
    lamp.setAttribute("aria-label", label);
    lamp.title = label;
  }
  document.getElementById(id(unit, name + "-time-over")).textContent =
    timeOver ? "time-over: the watchdog ran out, this port drives its time-over value" : "";
  document.getElementById(id(unit, name + "-hits")).textContent = known.hits[port];
}

function showUnit(state) {
  const unit = state.unit;
  units.set(unit, state);
  const box = document.getElementById(`unit-${unit}`) || card(unit);
  box.className = "unit" + (state.open ? "" : " absent");
  const presence = state.open ? "present, open" : state.present
    ? "present, cannot be opened: " + (state.error || "opening")
    : driverRunning ? "not present" : "not present: the driver is not running";
  document.getElementById(id(unit, "presence")).textContent = presence;
  for (const part of ["ports", "wdt-row", "info"])
    document.getElementById(id(unit, part)).style.display = state.open ? "" : "none";
  const openers = (state.openers || []).map((o) =>
    `pid ${o.pid} ${o.program || "?"} (uid ${o.uid})${o.self ? " (this server)" : ""}`);
  document.getElementById(id(unit, "openers")).textContent = "Open by: " + (openers.join(", ") || "nobody");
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
    const [mode, mask, data] = state.triggers[port];
    document.getElementById(id(unit, name)).classList.toggle("input", Boolean(input));
    document.getElementById(id(unit, name + "-trigger")).textContent = condition([mode, mask, data]);
    showEditor(unit, port, state.triggers[port]);
    showPort(unit, port, state.ports[port], state);
  }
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
    message.units.forEach(showUnit);
  } else if (message.t === "unit") {
    showUnit(message);
  } else if (message.t === "hit") {
    const known = units.get(message.unit);
    if (!known || !known.open) return;
    known.ports[message.port] = message.data;
    known.hits[message.port] = message.hits;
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
    say(message.ok ? doneText(request) : message.error, !message.ok, request.unit, request.port);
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

window.brevonixSend = send;  // for scripted sessions
setLive(false);
connect();
