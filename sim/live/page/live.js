// The live view's page: draws the display updates into the canvas, turns
// mouse and touch input on the canvas into presses on the panel's touch
// screen, and shows the LED, the beeper, the status with the core's load,
// the watched variables, a timeline of the panel's events and the serial
// trace read as Modbus RTU.
"use strict";

const kTraceLines = 2000;       // frames the serial monitor keeps
const kTimelineNs = 300e9;      // the timeline keeps the last five minutes
const kTimelineSpanNs = 10e9;   // and shows ten seconds at a time
const kLoadPoints = 600;        // the load graph's last minute, ten points a second
const kReconnectMs = 1000;
const kOutlineMs = 400;
const canvas = document.getElementById("display");
const context = canvas.getContext("2d");
const areasCanvas = document.getElementById("areas");
const areasContext = areasCanvas.getContext("2d");
const traceView = document.getElementById("trace");
const byId = (id) => document.getElementById(id);
let socket = null;
let connected = false;
let opened = false;     // the socket of this attempt opened
let hello = null;       // what the panel said of the run
let status = null;      // the last status
let beeps = null;
let audio = null;
let pressing = false;
let lastPress = "";
let recording = null;   // the touches recorded: lines of a --touch script
const frames = [];      // the serial monitor's decoded frames
const events = [];      // the timeline's events, oldest first
const loads = [];
let timelineBack = 0;   // ns that the timeline is scrolled back from the latest time
const hiddenPorts = new Set();

// ---- the display ----

// RGB565 to 8-bit channels with the low bits filled, as the screenshot PNG.
function expand(pixel, image, at) {
  const r = (pixel >> 11) & 0x1f, g = (pixel >> 5) & 0x3f, b = pixel & 0x1f;
  image[at] = (r << 3) | (r >> 2);
  image[at + 1] = (g << 2) | (g >> 4);
  image[at + 2] = (b << 3) | (b >> 2);
  image[at + 3] = 255;
}

// A display update: one or more rectangles, each a header 'D', x, y,
// width, height, display width and height (16-bit little-endian), then
// run-length coded RGB565 pixels. The rectangles drawn, or null.
function applyUpdate(buffer) {
  const bytes = new Uint8Array(buffer);
  const word = (at) => bytes[at] | (bytes[at + 1] << 8);
  const areas = [];
  let at = 0;
  while (at < bytes.length) {
    if (bytes.length - at < 13 || bytes[at] !== 0x44) return null;
    const x = word(at + 1), y = word(at + 3), w = word(at + 5), h = word(at + 7);
    const dw = word(at + 9), dh = word(at + 11);
    if (w === 0 || h === 0 || x + w > dw || y + h > dh) return null;
    if (canvas.width !== dw || canvas.height !== dh) {
      canvas.width = areasCanvas.width = dw;
      canvas.height = areasCanvas.height = dh;
      setZoom();
    }
    const image = context.createImageData(w, h);
    const out = image.data;
    const want = w * h;
    let n = 0;
    at += 13;
    while (at < bytes.length && n < want) {
      const c = bytes[at++];
      if (c < 0x80) {
        for (let k = 0; k <= c && n < want; ++k, at += 2) expand(word(at), out, 4 * n++);
      } else {
        const pixel = word(at);
        at += 2;
        for (let k = 0; k < c - 0x7f && n < want; ++k) expand(pixel, out, 4 * n++);
      }
    }
    context.putImageData(image, x, y);
    areas.push([x, y, w, h]);
  }
  return areas;
}

// Refreshed areas: each update's rectangles outlined for a moment.
let outlined = [];
function outline(areas) {
  if (!byId("outline").checked) return;
  const until = performance.now() + kOutlineMs;
  for (const a of areas) outlined.push([...a, until]);
  drawOutlines();
}
function drawOutlines() {
  const now = performance.now();
  outlined = outlined.filter((a) => a[4] > now);
  areasContext.clearRect(0, 0, areasCanvas.width, areasCanvas.height);
  areasContext.strokeStyle = "#ff00ff";
  areasContext.lineWidth = 1;
  for (const [x, y, w, h] of outlined) areasContext.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
  if (outlined.length) setTimeout(drawOutlines, 50);
}

// Zoom: whole CSS pixels per display pixel, from 1 to the most that fits
// the window, so that every display pixel is a square of the same size.
// A window narrower than the display shows it at whole device pixels.
function fittingZoom() {
  const room = document.documentElement.clientWidth - 2 * parseFloat(getComputedStyle(document.body).marginLeft) - 2;
  return Math.max(1, Math.floor(room / canvas.width));
}
function fillZooms() {
  const select = byId("zoom");
  const most = Math.max(4, fittingZoom());
  const wanted = Number(localStorage.getItem("zoom") || select.value || 2);
  select.textContent = "";
  for (let z = 1; z <= Math.min(most, fittingZoom()); ++z) select.add(new Option(String(z), String(z)));
  select.value = String(Math.min(wanted, select.options.length));
}
function setZoom() {
  const zoom = Number(byId("zoom").value);
  const room = document.documentElement.clientWidth - 2 * parseFloat(getComputedStyle(document.body).marginLeft) - 2;
  let width = canvas.width * zoom;
  if (width > room) {
    // Whole device pixels per display pixel that fit.
    const ratio = window.devicePixelRatio || 1;
    const k = Math.max(1, Math.floor(room * ratio / canvas.width));
    width = canvas.width * k / ratio;
  }
  for (const c of [canvas, areasCanvas]) {
    c.style.width = `${width}px`;
    c.style.height = `${width * canvas.height / canvas.width}px`;
  }
}
byId("zoom").addEventListener("change", () => {
  localStorage.setItem("zoom", byId("zoom").value);
  setZoom();
});
window.addEventListener("resize", () => {
  fillZooms();
  setZoom();
});

// ---- messages ----

function send(text) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
}

function seconds(ns) {
  return (ns / 1e9).toFixed(3);
}

function showHello(h) {
  // The panel booted again: what the page kept is of the run before.
  if (hello && h.run !== hello.run) {
    frames.length = 0;
    events.length = 0;
    loads.length = 0;
    beeps = null;
    showTrace();
  }
  hello = h;
  document.body.dataset.run = String(h.run);
  const name = h.image || "image";
  document.title = `${name} · emulated panel`;
  byId("title").textContent = `${name} on the emulated panel`;
  document.body.dataset.viewOnly = String(h.viewOnly);
  byId("keys").hidden = h.viewOnly;
  byId("restart").title = h.restart ? "boot the image again (r)" : `no restart: ${h.noRestart}`;
  const images = byId("images");
  images.textContent = "";
  for (const file of h.images || []) images.add(new Option(file, file, false, file === h.image));
  byId("imageChoice").hidden = h.viewOnly || !h.images || h.images.length < 2;
  if (!h.ports.length) {
    traceView.textContent = "No serial port is connected: the panel runs without a device on COM1 to COM4 " +
                            "(panel-sim --com1 DEVICE gives one), so there is no trace.";
  }
  fetch("symbols.json").then((r) => r.json()).then((names) => {
    const list = byId("symbols");
    list.textContent = "";
    for (const n of names) list.appendChild(new Option(n));
  }, () => {});
}

function controlsEnabled() {
  return connected && status && !status.ended && hello && !hello.viewOnly;
}

function updateControls() {
  const live = controlsEnabled();
  const paused = status ? status.paused : false;
  byId("pause").disabled = !live;
  byId("pause").textContent = paused ? "Resume" : "Pause";
  byId("step").disabled = !live || !paused;
  byId("stepi").disabled = !live || !paused;
  byId("speed").disabled = !live;
  byId("record").disabled = !live || !hello.takesTouch;
  byId("restart").disabled = !(connected && hello && hello.restart && !hello.viewOnly && !(status && status.ended));
  byId("images").disabled = byId("restart").disabled;
  byId("watchAdd").disabled = !(connected && hello && !hello.viewOnly);
  canvas.style.cursor = hello && hello.viewOnly ? "default" : "crosshair";
}

function showStatus(s) {
  status = s;
  const mips = (s.ips / 1e6).toFixed(2);
  const touch = s.touched ? `pressed at ${s.touchX},${s.touchY}` : "released";
  let time = `virtual time ${seconds(s.virtualNs)} s`;
  if (s.endNs > 0) {
    const left = Math.max(0, s.endNs - s.virtualNs);
    time += `, ${seconds(left)} s left of the run`;
  }
  byId("status").textContent =
    `${time}\n${mips} M instructions/s, ${s.ratio.toFixed(2)} x real time\n` +
    `display flushes ${s.flushesPerSecond.toFixed(1)}/s\ntouch: ${touch}\n${s.state}`;
  // The run is over (time up, stopped, a fatal state of the image).
  byId("status").classList.toggle("ended", s.ended);
  byId("load").textContent = `load ${(100 * s.load).toFixed(1)} %`;
  loads.push(s.load);
  if (loads.length > kLoadPoints) loads.splice(0, loads.length - kLoadPoints);
  drawLoad();
  byId("led").classList.toggle("on", s.led !== 0);
  if (beeps !== null && s.beeps > beeps) beep();
  beeps = s.beeps;
  byId("speed").value = s.realtime ? "realtime" : "fast";
  const note = byId("calibration");
  note.hidden = s.imageCalibration || !(hello && hello.takesTouch);
  note.textContent = "This image sets no touch calibration of its own, so the emulator's default one is used: " +
                     "touches land where you press.";
  byId("notice").hidden = !s.notice;
  byId("notice").textContent = s.notice;
  showWatches(s.watch);
  updateControls();
  if (s.paused) drawTimeline();
  document.body.dataset.watch = JSON.stringify(s.watch);
  document.body.dataset.paused = String(s.paused);
  document.body.dataset.touched = String(s.touched);
  document.body.dataset.virtualNs = s.virtualNs;
  document.body.dataset.beeps = s.beeps;
  document.body.dataset.state = s.state;
  document.body.dataset.ended = String(s.ended);
}

function beep() {
  const lamp = byId("beeper");
  lamp.classList.add("on");
  setTimeout(() => lamp.classList.remove("on"), 150);
  if (!byId("sound").checked) return;
  audio = audio || new AudioContext();
  const tone = audio.createOscillator();
  const gain = audio.createGain();
  tone.frequency.value = 2000;
  gain.gain.value = 0.1;
  tone.connect(gain).connect(audio.destination);
  tone.start();
  tone.stop(audio.currentTime + 0.1);
}

function drawLoad() {
  const graph = byId("loadGraph");
  const g = graph.getContext("2d");
  g.clearRect(0, 0, graph.width, graph.height);
  g.strokeStyle = "#2a6fdb";
  g.beginPath();
  const n = loads.length;
  for (let i = 0; i < n; ++i) {
    const x = graph.width - (n - 1 - i) * graph.width / kLoadPoints;
    const y = graph.height - 1 - loads[i] * (graph.height - 2);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  }
  g.stroke();
}

// ---- watches ----

// A value by its type, as the panel sends it: numbers in the radix chosen,
// an array's elements each so, anything else (a record, text, a pointer's
// symbol) as its JSON.
function formatValue(v) {
  if (typeof v === "number") {
    if (byId("radix").value === "16") return "0x" + (v >>> 0).toString(16).toUpperCase();
    return String(v);
  }
  if (Array.isArray(v)) return `[${v.map(formatValue).join(", ")}]`;
  return JSON.stringify(v);
}

// Each watched variable keeps its row while it is watched, its value
// updated in place, so that its button stays where it is under the mouse.
function showWatches(watch) {
  const list = byId("watch");
  const names = Object.keys(watch);
  const shown = [...list.children].map((item) => item.dataset.name);
  if (names.join() !== shown.join()) {
    list.textContent = "";
    for (const name of names) {
      const item = document.createElement("li");
      item.dataset.name = name;
      item.append(document.createElement("span"));
      if (hello && !hello.viewOnly) {
        const remove = document.createElement("button");
        remove.type = "button";
        remove.className = "remove";
        remove.title = `stop watching ${name}`;
        remove.dataset.name = name;
        remove.setAttribute("aria-label", `stop watching ${name}`);
        remove.addEventListener("click", () => send(`unwatch ${name}`));
        item.append(remove);
      }
      list.append(item);
    }
  }
  for (const item of list.children) {
    const value = watch[item.dataset.name];
    const values = Array.isArray(value) ? value.map(formatValue).join(", ") : formatValue(value);
    const text = `${item.dataset.name} = ${values}`;
    if (item.firstChild.textContent !== text) item.firstChild.textContent = text;
  }
}
byId("watchForm").addEventListener("submit", (event) => {
  event.preventDefault();
  const name = byId("watchName").value.trim();
  if (/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) send(`watch ${name}`);
  byId("watchName").value = "";
});
byId("radix").addEventListener("change", () => status && showWatches(status.watch));

// ---- the serial monitor: frames read as Modbus RTU ----

function crc16(bytes) {
  let crc = 0xffff;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; ++i) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

const kExceptions = {1: "illegal function", 2: "illegal data address", 3: "illegal data value",
                     4: "slave device failure", 5: "acknowledge", 6: "slave device busy",
                     8: "memory parity error", 10: "gateway path unavailable", 11: "gateway target failed"};
const lastRequest = {};  // per port: the request that a reply answers

// One frame of the trace in plain words: what a request asks, what a reply
// says, whether its CRC is right, and a timeout.
function decodeModbus(port, direction, b, note) {
  const hex16 = (v) => v.toString(16).toUpperCase().padStart(4, "0");
  if (direction === "!") return {text: note || "not sent", bad: true};
  const timeout = /timeout/.test(note || "");
  if (!b.length) return {text: timeout ? `no reply: timeout (${note})` : `nothing${note ? ` (${note})` : ""}`, bad: true};
  if (b.length < 4) return {text: `too short for a Modbus frame${note ? ` (${note})` : ""}`, bad: true};
  // A reply cut short by a timeout may still be a whole frame (an
  // exception is shorter than the registers asked for).
  if (timeout) {
    const decoded = decodeModbus(port, direction, b, "");
    return {text: `${decoded.text}; ${note}`, bad: true};
  }
  const body = b.slice(0, b.length - 2);
  const crcOk = crc16(body) === (b[b.length - 2] | (b[b.length - 1] << 8));
  const crc = crcOk ? "CRC right" : "CRC WRONG";
  const slave = b[0], fn = b[1];
  const word = (at) => (b[at] << 8) | b[at + 1];
  let what;
  if (direction === ">") {
    lastRequest[port] = {slave, fn, address: b.length >= 6 ? word(2) : 0};
    if ((fn === 3 || fn === 4) && b.length === 8) {
      what = `read ${word(4)} ${fn === 3 ? "holding" : "input"} registers from ${word(2)} (0x${hex16(word(2))})`;
    } else if (fn === 6 && b.length === 8) {
      what = `write register ${word(2)} = ${word(4)}`;
    } else if (fn === 16 && b.length >= 9) {
      const values = [];
      for (let i = 0; i < word(4) && 7 + 2 * i + 1 < b.length - 2; ++i) values.push(word(7 + 2 * i));
      what = `write ${word(4)} registers from ${word(2)}: ${values.join(", ")}`;
    } else {
      what = `function ${fn}`;
    }
    return {text: `request to slave ${slave}: ${what}, ${crc}`, bad: !crcOk};
  }
  const asked = lastRequest[port];
  const other = asked && asked.slave !== slave ? ` (asked slave ${asked.slave})` : "";
  if (fn & 0x80) {
    const code = b[2];
    what = `exception ${code} (${kExceptions[code] || "unknown"}) to function ${fn & 0x7f}`;
    return {text: `reply of slave ${slave}${other}: ${what}, ${crc}`, bad: true};
  }
  if ((fn === 3 || fn === 4) && b.length >= 5) {
    const registers = [];
    for (let i = 0; 3 + 2 * i + 1 < b.length - 2; ++i) registers.push(word(3 + 2 * i));
    const from = asked ? ` from ${asked.address}` : "";
    what = `${registers.length} registers${from}: ${registers.join(", ")}`;
  } else if (fn === 6 && b.length === 8) {
    what = `register ${word(2)} = ${word(4)} written`;
  } else if (fn === 16 && b.length === 8) {
    what = `${word(4)} registers from ${word(2)} written`;
  } else {
    what = `function ${fn}`;
  }
  return {text: `reply of slave ${slave}${other}: ${what}, ${crc}`, bad: !crcOk || other !== ""};
}

// "[     1.234567] COM1 > 01 03 ...  (note)"
function parseTraceLine(line) {
  const m = /^\[\s*(\d+)\.(\d{6})\] COM(\d) ([<>!])((?: [0-9A-F]{2})*)(?:  \((.*)\))?$/.exec(line);
  if (!m) return {line, t: null, port: 0, text: "", bad: false};
  const bytes = m[5].trim() ? m[5].trim().split(" ").map((h) => parseInt(h, 16)) : [];
  const port = Number(m[3]);
  const decoded = decodeModbus(port, m[4], bytes, m[6] || "");
  return {line, t: Number(m[1]) * 1e9 + Number(m[2]) * 1e3, port, direction: m[4], ...decoded};
}

function addTrace(lines) {
  const added = [];
  for (const line of lines) {
    const f = parseTraceLine(line);
    frames.push(f);
    added.push(f);
    if (f.t !== null) {
      events.push({t: f.t, kind: `COM${f.port}`, text: `${f.line.slice(f.line.indexOf("]") + 2)}\n${f.text}`,
                   bad: f.bad});
      addPortFilter(f.port);
    }
  }
  keepEvents();
  if (frames.length > kTraceLines) frames.splice(0, frames.length - kTraceLines);
  document.body.dataset.frames = String(frames.length);
  if (byId("holdTrace").checked) return;
  // Only the new frames are added to what is shown: a fast panel sends
  // many a second.
  const atEnd = traceView.scrollTop + traceView.clientHeight >= traceView.scrollHeight - 4;
  if (traceView.firstChild && !traceView.firstChild.classList) traceView.textContent = "";
  for (const f of added.slice(-kTraceLines)) if (!hiddenPorts.has(f.port)) traceView.append(frameRow(f));
  while (traceView.childElementCount > kTraceLines) traceView.firstElementChild.remove();
  if (atEnd) traceView.scrollTop = traceView.scrollHeight;
}

function frameRow(f) {
  const row = document.createElement("div");
  row.className = f.bad ? "frame bad" : "frame";
  row.append(f.line);
  if (f.text) {
    const why = document.createElement("span");
    why.className = "why";
    why.textContent = `  ${f.text}`;
    row.append(why);
  }
  return row;
}

function addPortFilter(port) {
  if (byId(`port${port}`)) return;
  const label = document.createElement("label");
  const box = document.createElement("input");
  box.type = "checkbox";
  box.id = `port${port}`;
  box.checked = !hiddenPorts.has(port);
  box.addEventListener("change", () => {
    if (box.checked) hiddenPorts.delete(port); else hiddenPorts.add(port);
    showTrace();
  });
  label.append(box, ` COM${port}`);
  byId("portFilters").append(label);
}

function showTrace() {
  const atEnd = traceView.scrollTop + traceView.clientHeight >= traceView.scrollHeight - 4;
  traceView.textContent = "";
  for (const f of frames) if (!hiddenPorts.has(f.port)) traceView.append(frameRow(f));
  if (atEnd || !byId("holdTrace").checked) traceView.scrollTop = traceView.scrollHeight;
}

function download(name, text) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], {type: "text/plain"}));
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

byId("clearTrace").addEventListener("click", () => {
  frames.length = 0;
  showTrace();
});
byId("holdTrace").addEventListener("change", showTrace);
byId("downloadTrace").addEventListener("click", () => {
  download("serial-trace.txt", frames.map((f) => (f.text ? `${f.line}  # ${f.text}` : f.line)).join("\n") + "\n");
});

// ---- the timeline ----

function addEvents(list) {
  for (const e of list) {
    if (e.kind === "led") e.text = `LED ${e.on ? "on" : "off"}`;
    else if (e.kind === "beep") e.text = e.count > 1 ? `${e.count} beeps` : "beep";
    else if (e.kind === "flush") e.text = e.count > 1 ? `${e.count} display flushes` : "display flush";
    else if (e.kind === "touch") e.text = e.press ? `press at ${e.x},${e.y}` : "release";
    events.push(e);
    if (e.kind === "touch" && recording && hello) {
      const ms = Math.max(0, Math.round((e.t - hello.startNs) / 1e6));
      recording.push(e.press ? `${ms} press ${e.x} ${e.y}` : `${ms} release`);
      document.body.dataset.recorded = String(recording.length);
    }
  }
  keepEvents();
}

// In order of time, the last five minutes of it.
function keepEvents() {
  let ordered = true;
  for (let i = 1; i < events.length && ordered; ++i) ordered = events[i - 1].t <= events[i].t;
  if (!ordered) events.sort((a, b) => a.t - b.t);
  const latest = events.length ? events[events.length - 1].t : 0;
  const old = events.findIndex((e) => e.t >= latest - kTimelineNs);
  if (old > 0) events.splice(0, old);
}

function timelineRows() {
  const ports = [...new Set(events.filter((e) => e.kind.startsWith("COM")).map((e) => e.kind))].sort();
  return ["led", "beep", "touch", ...ports, "flush"];
}
const kRowNames = {led: "LED", beep: "beeper", touch: "touch", flush: "flushes"};
const kLabelWidth = 70;

function timelineWindow() {
  const now = status ? status.virtualNs : 0;
  const end = now - timelineBack;
  return [end - kTimelineSpanNs, end];
}

function drawTimeline() {
  const strip = byId("timeline");
  const width = Math.min(strip.parentElement.clientWidth - 2, 1200);
  if (strip.width !== width) strip.width = width;
  const rows = timelineRows();
  const rowHeight = 18;
  if (strip.height !== rows.length * rowHeight + 16) strip.height = rows.length * rowHeight + 16;
  const g = strip.getContext("2d");
  g.clearRect(0, 0, strip.width, strip.height);
  const [from, to] = timelineWindow();
  const xOf = (t) => kLabelWidth + (t - from) / (to - from) * (strip.width - kLabelWidth - 4);
  g.font = "11px sans-serif";
  rows.forEach((row, i) => {
    const y = i * rowHeight;
    g.fillStyle = i % 2 ? "#f7f7f7" : "#fff";
    g.fillRect(0, y, strip.width, rowHeight);
    g.fillStyle = "#333";
    g.fillText(kRowNames[row] || row, 4, y + 13);
  });
  g.fillStyle = "#666";
  for (let s = Math.ceil(from / 1e9); s <= to / 1e9; ++s) {
    const x = xOf(s * 1e9);
    g.fillRect(x, rows.length * rowHeight, 1, 4);
    g.fillText(`${s} s`, x + 2, rows.length * rowHeight + 13);
  }
  for (const e of events) {
    if (e.t < from || e.t > to) continue;
    const row = rows.indexOf(e.kind);
    if (row < 0) continue;
    const x = xOf(e.t);
    g.fillStyle = e.bad ? "#c00" : e.kind === "led" ? (e.on ? "#2ecc40" : "#555") :
                  e.kind === "beep" ? "#ff851b" : e.kind === "touch" ? "#8e44ad" : "#2a6fdb";
    g.fillRect(x - 1, row * rowHeight + 3, 3, rowHeight - 6);
  }
}

function eventUnder(clientX, clientY) {
  const strip = byId("timeline");
  const box = strip.getBoundingClientRect();
  const x = (clientX - box.left) * strip.width / box.width, y = (clientY - box.top) * strip.height / box.height;
  const rows = timelineRows();
  const row = Math.floor(y / 18);
  if (row < 0 || row >= rows.length) return null;
  const [from, to] = timelineWindow();
  const xOf = (t) => kLabelWidth + (t - from) / (to - from) * (strip.width - kLabelWidth - 4);
  let best = null, bestDistance = 5;
  for (const e of events) {
    if (e.kind !== rows[row] || e.t < from || e.t > to) continue;
    const d = Math.abs(xOf(e.t) - x);
    if (d < bestDistance) {
      best = e;
      bestDistance = d;
    }
  }
  return best;
}

byId("timeline").addEventListener("mousemove", (event) => {
  const e = eventUnder(event.clientX, event.clientY);
  const tip = byId("tip");
  if (!e) {
    tip.hidden = true;
    return;
  }
  tip.textContent = `${seconds(e.t)} s  ${e.text}`;
  const box = byId("timelineBox").getBoundingClientRect();
  tip.style.left = `${event.clientX - box.left + 12}px`;
  tip.style.top = `${event.clientY - box.top + 12}px`;
  tip.hidden = false;
});
byId("timeline").addEventListener("mouseleave", () => { byId("tip").hidden = true; });
byId("timeline").addEventListener("wheel", (event) => {
  if (!status || !status.paused) return;
  event.preventDefault();
  timelineBack = Math.max(0, Math.min(kTimelineNs - kTimelineSpanNs, timelineBack + event.deltaY * 1e7));
  drawTimeline();
});
setInterval(() => {
  if (!status || !status.paused) timelineBack = 0;
  drawTimeline();
}, 100);

// ---- the connection ----

function connect() {
  const url = new URL("live", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  opened = false;
  const state = byId("connection");
  socket.onopen = () => {
    opened = connected = true;
    state.textContent = "connected";
    state.className = "on";
    // The panel sends its kept trace, events and beeps count from the start.
    frames.length = 0;
    events.length = 0;
    traceView.textContent = "";
    beeps = null;
    updateControls();
  };
  // panel-sim stopped or is out of reach: the page keeps what it showed
  // last and connects again once it is back (on the same address). A page
  // that was never let in asks why: the panel may have all the watchers it
  // takes.
  socket.onclose = () => {
    connected = false;
    updateControls();
    setTimeout(connect, kReconnectMs);
    if (opened) {
      state.textContent = "lost the panel: connecting again";
      state.className = "off";
      return;
    }
    fetch("pages.json").then((r) => r.json()).then((p) => {
      if (p.pages >= p.most) {
        state.textContent = `the panel already has ${p.most} watchers: this page connects when one of them leaves`;
      } else {
        state.textContent = "lost the panel: connecting again";
      }
      state.className = "off";
    }, () => {
      state.textContent = "lost the panel: connecting again";
      state.className = "off";
    });
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== "string") {
      const areas = applyUpdate(event.data);
      if (areas) {
        document.body.dataset.updates = String(Number(document.body.dataset.updates || 0) + 1);
        document.body.dataset.areas = JSON.stringify(areas);
        outline(areas);
        send("ack");
      }
      return;
    }
    const message = JSON.parse(event.data);
    if (message.type === "hello") showHello(message);
    else if (message.type === "status") showStatus(message);
    else if (message.type === "trace") addTrace(message.lines);
    else if (message.type === "events") addEvents(message.events);
  };
}

// ---- input ----

// The display pixel under a pointer event, or null off the canvas.
function pixelOf(event) {
  const box = canvas.getBoundingClientRect();
  const left = box.left + canvas.clientLeft, top = box.top + canvas.clientTop;
  const x = Math.floor((event.clientX - left) * canvas.width / canvas.clientWidth);
  const y = Math.floor((event.clientY - top) * canvas.height / canvas.clientHeight);
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return null;
  return [x, y];
}

function press(event) {
  const p = pixelOf(event);
  if (!p) return;
  const text = `press ${p[0]} ${p[1]}`;
  if (text !== lastPress) send(text);
  lastPress = text;
}

canvas.addEventListener("pointerdown", (event) => {
  if (hello && hello.viewOnly) return;
  event.preventDefault();
  canvas.setPointerCapture(event.pointerId);
  pressing = true;
  lastPress = "";
  press(event);
});
canvas.addEventListener("pointermove", (event) => {
  if (pressing) press(event);
});
const release = () => {
  if (!pressing) return;
  pressing = false;
  send("release");
};
canvas.addEventListener("pointerup", release);
canvas.addEventListener("pointercancel", release);
canvas.addEventListener("lostpointercapture", release);

const togglePause = () => send(status && status.paused ? "resume" : "pause");
byId("pause").addEventListener("click", togglePause);
byId("step").addEventListener("click", () => send("step"));
byId("stepi").addEventListener("click", () => send("stepi"));
byId("speed").addEventListener("change", (event) => send(event.target.value));
const restart = () => send(byId("imageChoice").hidden ? "restart" : `restart ${byId("images").value}`);
byId("restart").addEventListener("click", restart);

// Recording touches: a --touch script of the presses and releases that
// reach the panel from now on (from any page), times counted from the start
// of the run as panel-sim plays them.
byId("record").addEventListener("click", () => {
  if (!recording) {
    recording = [];
    document.body.dataset.recorded = "0";
    byId("record").textContent = "Stop recording";
    return;
  }
  const script = [`# touches recorded on the live view of ${hello ? hello.image : "the panel"}`, ...recording];
  recording = null;
  byId("record").textContent = "Record touches";
  download("touches.txt", script.join("\n") + "\n");
  document.body.dataset.script = script.join("\n") + "\n";
});

// Keys, as the help line says; not while typing in a field.
document.addEventListener("keydown", (event) => {
  if (event.target.closest && event.target.closest("input, select, textarea")) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (!controlsEnabled()) return;
  if (event.key === " ") {
    event.preventDefault();
    togglePause();
  } else if (event.key === "s") {
    if (status && status.paused) send("step");
  } else if (event.key === "f") {
    send(status && status.realtime ? "fast" : "realtime");
  } else if (event.key === "r") {
    if (!byId("restart").disabled) restart();
  }
});

fillZooms();
setZoom();
connect();
