// The live view's page: draws the display updates into the canvas, turns
// mouse and touch input on the canvas into presses on the panel's touch
// screen, and shows the LED, the beeper, the status and the serial trace.
"use strict";

const kTraceLines = 400;
const kReconnectMs = 1000;
const canvas = document.getElementById("display");
const context = canvas.getContext("2d");
const traceView = document.getElementById("trace");
const traceLines = [];
let socket = null;
let paused = false;
let beeps = null;
let audio = null;
let pressing = false;
let lastPress = "";

// RGB565 to 8-bit channels with the low bits filled, as the screenshot PNG.
function expand(pixel, image, at) {
  const r = (pixel >> 11) & 0x1f, g = (pixel >> 5) & 0x3f, b = pixel & 0x1f;
  image[at] = (r << 3) | (r >> 2);
  image[at + 1] = (g << 2) | (g >> 4);
  image[at + 2] = (b << 3) | (b >> 2);
  image[at + 3] = 255;
}

// A display update: header 'D', x, y, width, height, display width and
// height (16-bit little-endian), then run-length coded RGB565 pixels.
function applyUpdate(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 13 || bytes[0] !== 0x44) return false;
  const word = (at) => bytes[at] | (bytes[at + 1] << 8);
  const x = word(1), y = word(3), w = word(5), h = word(7), dw = word(9), dh = word(11);
  if (w === 0 || h === 0 || x + w > dw || y + h > dh) return false;
  if (canvas.width !== dw || canvas.height !== dh) {
    canvas.width = dw;
    canvas.height = dh;
    setZoom();
  }
  const image = context.createImageData(w, h);
  const out = image.data;
  const want = w * h;
  let n = 0;
  let at = 13;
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
  return true;
}

function send(text) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
}

function showStatus(s) {
  const seconds = (s.virtualNs / 1e9).toFixed(3);
  const mips = (s.ips / 1e6).toFixed(2);
  const touch = s.touched ? `pressed at ${s.touchX},${s.touchY}` : "released";
  document.getElementById("status").textContent =
    `virtual time ${seconds} s\n${mips} M instructions/s, ${s.ratio.toFixed(2)} x real time\n` +
    `touch: ${touch}\n${s.state}`;
  // The run is over (time up, stopped, a fatal state of the image).
  document.getElementById("status").classList.toggle("ended", s.ended);
  document.getElementById("led").classList.toggle("on", s.led !== 0);
  if (beeps !== null && s.beeps > beeps) beep();
  beeps = s.beeps;
  paused = s.paused;
  document.getElementById("pause").textContent = paused ? "Resume" : "Pause";
  document.getElementById("step").disabled = !paused;
  document.getElementById("stepi").disabled = !paused;
  document.getElementById("speed").value = s.realtime ? "realtime" : "fast";
  const note = document.getElementById("calibration");
  note.hidden = s.imageCalibration;
  note.textContent = "The image sets no touch calibration: touches use the emulator's default set, " +
                     "which the image was given.";
  // Each by its type: a list's values one after another, anything else as JSON.
  const shown = (v) => (Array.isArray(v) ? v.map((e) => JSON.stringify(e)).join(", ") : JSON.stringify(v));
  const watched = Object.entries(s.watch).map(([name, value]) => `${name} = ${shown(value)}`);
  document.getElementById("watch").textContent = watched.join("\n");
  document.body.dataset.watch = JSON.stringify(s.watch);
  document.body.dataset.paused = String(s.paused);
  document.body.dataset.touched = String(s.touched);
  document.body.dataset.virtualNs = s.virtualNs;
  document.body.dataset.beeps = s.beeps;
  document.body.dataset.state = s.state;
}

function beep() {
  const lamp = document.getElementById("beeper");
  lamp.classList.add("on");
  setTimeout(() => lamp.classList.remove("on"), 150);
  if (!document.getElementById("sound").checked) return;
  audio = audio || new AudioContext();
  const tone = audio.createOscillator();
  const gain = audio.createGain();
  tone.frequency.value = 2000;
  gain.gain.value = 0.1;
  tone.connect(gain).connect(audio.destination);
  tone.start();
  tone.stop(audio.currentTime + 0.1);
}

function addTrace(lines) {
  traceLines.push(...lines);
  if (traceLines.length > kTraceLines) traceLines.splice(0, traceLines.length - kTraceLines);
  const atEnd = traceView.scrollTop + traceView.clientHeight >= traceView.scrollHeight - 4;
  traceView.textContent = traceLines.join("\n");
  if (atEnd) traceView.scrollTop = traceView.scrollHeight;
}

function connect() {
  const url = new URL("live", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  const state = document.getElementById("connection");
  socket.onopen = () => {
    state.textContent = "connected";
    state.className = "on";
    // The panel sends its kept trace and its beeps count from the start.
    traceLines.length = 0;
    traceView.textContent = "";
    beeps = null;
  };
  // panel-sim stopped or is out of reach: the page keeps what it showed
  // last and connects again once it is back (on the same address).
  socket.onclose = () => {
    state.textContent = "lost the panel: connecting again";
    state.className = "off";
    setTimeout(connect, kReconnectMs);
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== "string") {
      if (applyUpdate(event.data)) {
        document.body.dataset.updates = String(Number(document.body.dataset.updates || 0) + 1);
        send("ack");
      }
      return;
    }
    const message = JSON.parse(event.data);
    if (message.type === "status") showStatus(message);
    else if (message.type === "trace") addTrace(message.lines);
  };
}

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

document.getElementById("pause").addEventListener("click", () => send(paused ? "resume" : "pause"));
document.getElementById("step").addEventListener("click", () => send("step"));
document.getElementById("stepi").addEventListener("click", () => send("stepi"));
document.getElementById("speed").addEventListener("change", (event) => send(event.target.value));

function setZoom() {
  const zoom = Number(document.getElementById("zoom").value);
  canvas.style.width = `${canvas.width * zoom}px`;  // the height follows
}
document.getElementById("zoom").addEventListener("change", setZoom);
setZoom();
connect();
