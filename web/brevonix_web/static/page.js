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

function say(text, error) {
  const message = document.getElementById("message");
  message.textContent = text;
  message.className = error ? "error" : "";
}

function send(request) {
  if (!socket || socket.readyState !== WebSocket.OPEN) { say("not connected", true); return; }
  const sending = socket;
  // After the token this connection fetched: a server started again refuses the old one.
  renewing.then(() => sending.send(JSON.stringify({ ...request, id: nextId++, token })));
}

function portRow(unit, port) {
  const name = PORTS[port];
  const row = el("tr", { id: id(unit, name) });
  row.append(el("th", {}, name));
  const dir = el("td", { id: id(unit, name + "-dir") });
  row.append(dir, el("td", { id: id(unit, name + "-value"), class: "value" }));
  const lamps = el("td");
  for (let bit = 7; bit >= 0; bit--) {
    const lamp = el("span", { id: id(unit, `${name}-bit-${bit}`), class: "lamp", title: `${name}${bit}` });
    lamp.addEventListener("click", () => clickBit(unit, port, bit));
    lamps.append(lamp);
  }
  row.append(lamps, el("td", { id: id(unit, name + "-trigger"), class: "value" }));
  row.append(el("td", { id: id(unit, name + "-hits") }));
  const edit = el("td", { class: "controls" });
  const mode = el("select", { id: id(unit, name + "-mode") });
  MODES.forEach((text, value) => mode.append(el("option", { value }, text)));
  const mask = el("input", { id: id(unit, name + "-mask"), class: "byte", value: "0xFF" });
  const data = el("input", { id: id(unit, name + "-data"), class: "byte", value: "0x00" });
  const set = el("button", { id: id(unit, name + "-set-trigger") }, "Set");
  set.addEventListener("click", () => send({ op: "trigger", unit, port, mode: Number(mode.value),
    mask: Number(mask.value), data: Number(data.value) }));
  const flip = el("button", { id: id(unit, name + "-flip") }, "In/Out");
  flip.addEventListener("click", () => {
    const known = units.get(unit);
    send({ op: "direction", unit, port, input: !(known.directions >> port & 1) });
  });
  edit.append(flip, " ", mode, mask, data, set);
  const download = el("a", { href: `/vcd/${unit}/${name}.vcd`, id: id(unit, name + "-vcd") }, "VCD");
  row.append(el("td").appendChild(download).parentNode, edit);
  return row;
}

function card(unit) {
  const box = el("section", { id: `unit-${unit}`, class: "unit" });
  box.append(el("h2", {}, `Unit ${unit} `), el("div", { id: id(unit, "presence"), class: "facts" }));
  box.append(el("div", { id: id(unit, "info"), class: "facts" }));
  const watchdog = el("div", { id: id(unit, "wdt-row"), class: "facts" });
  watchdog.append("Watchdog: ", el("span", { id: id(unit, "watchdog") }));
  const controls = el("span", { class: "controls" });
  const cycle = el("select", { id: id(unit, "wdt-cycle") });
  [1, 2, 3, 4, 5].forEach((c) => cycle.append(el("option", { value: c }, `${126 * 2 ** (c - 1)} ms`)));
  const start = el("button", { id: id(unit, "wdt-start") }, "Start");
  start.addEventListener("click", () => send({ op: "watchdog", unit, cycle: Number(cycle.value) }));
  const stop = el("button", { id: id(unit, "wdt-stop") }, "Stop");
  stop.addEventListener("click", () => send({ op: "watchdog", unit, cycle: 0 }));
  const reset = el("button", { id: id(unit, "wdt-reset") }, "Reset");
  reset.addEventListener("click", () => send({ op: "watchdog_reset", unit }));
  controls.append(" ", cycle, start, stop, reset);
  watchdog.append(controls);
  const table = el("table", { id: id(unit, "ports") });
  const head = el("tr");
  ["port", "dir", "value", "pins 7..0", "trigger", "hits", "history"].forEach((t) => head.append(el("th", {}, t)));
  table.append(head);
  for (let port = 0; port < PORTS.length; port++) table.append(portRow(unit, port));
  box.append(watchdog, table, el("div", { id: id(unit, "openers"), class: "openers" }));
  document.getElementById("units").append(box);
  return box;
}

function showPort(unit, port, value, known) {
  const name = PORTS[port];
  const output = !(known.directions >> port & 1);
  document.getElementById(id(unit, name + "-value")).textContent = hex(value);
  for (let bit = 0; bit < 8; bit++) {
    const lamp = document.getElementById(id(unit, `${name}-bit-${bit}`));
    const look = "lamp" + (value >> bit & 1 ? " on" : "") + (output && writes ? " writable" : "");
    if (lamp.className !== look) lamp.className = look;
  }
  document.getElementById(id(unit, name + "-hits")).textContent = known.hits[port];
}

function showUnit(state) {
  const unit = state.unit;
  units.set(unit, state);
  const box = document.getElementById(`unit-${unit}`) || card(unit);
  box.className = "unit" + (state.open ? "" : " absent");
  const presence = state.open ? "present, open" : state.present
    ? "present, cannot be opened: " + (state.error || "opening") : "not present";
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
    (wdt.running ? "running" : "stopped") + (wdt.timed_out ? ", timed out" : "");
  for (let port = 0; port < PORTS.length; port++) {
    const name = PORTS[port];
    const input = state.directions >> port & 1;
    document.getElementById(id(unit, name + "-dir")).textContent = input ? "in" : "out";
    const [mode, mask, data] = state.triggers[port];
    document.getElementById(id(unit, name + "-trigger")).textContent =
      `${MODES[mode] || mode} mask ${hex(mask)} data ${hex(data)}`;
    showPort(unit, port, state.ports[port], state);
  }
}

function clickBit(unit, port, bit) {
  const known = units.get(unit);
  if (!known || !known.open) return;
  if (known.directions >> port & 1) { say(`${PORTS[port]} of unit ${unit} is an input`, true); return; }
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
  } else if (message.t === "result") {
    say(message.ok ? "done" : message.error, !message.ok);
  }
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
  socket.onopen = () => { link.textContent = "live"; link.className = "badge"; renewing = renewToken(); };
  socket.onmessage = (event) => { JSON.parse(event.data).forEach(apply); draw(); };
  socket.onclose = () => {
    link.textContent = "not connected"; link.className = "badge off";
    setTimeout(connect, 1000);
  };
}

window.brevonixSend = send;  // for scripted sessions
connect();
