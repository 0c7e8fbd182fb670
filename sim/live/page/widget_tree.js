// The widget inspector beside the display: the running image's widget
// tree (widgets.json), its message queue and timers (queue.json), polled
// while the page is open. Hovering a row outlines its widget on the
// display; a click on the display selects the widget under the point (the
// deepest, of siblings the one painted last). With "pick only" set, that
// click does not touch the panel.
"use strict";

(() => {
  const kPollMs = 250;
  const display = document.getElementById("display");
  const panel = document.createElement("section");
  panel.id = "inspector";
  panel.innerHTML = `
    <h2>Widgets <label><input type="checkbox" id="pick-only"> pick only</label></h2>
    <ul id="widget-tree"></ul>
    <dl id="widget-details"></dl>
    <h2>Message queue</h2>
    <p id="queue-summary"></p>
    <table id="queue-entries"><thead><tr><th>slot</th><th>message</th><th>target</th><th>param1</th>
      <th>param2</th><th>flags</th></tr></thead><tbody></tbody></table>
    <h2>Timers</h2>
    <ul id="timers"></ul>
    <p id="inspector-error" hidden></p>`;
  // Right beside the display, before the page's other panels.
  const screen = display.closest("section") || display.parentElement;
  screen.parentElement.insertBefore(panel, screen.nextSibling);
  const outline = document.createElement("div");
  outline.id = "widget-outline";
  outline.hidden = true;
  display.parentElement.appendChild(outline);

  let tree = null;
  let selected = null;  // the address of the selected widget
  let hovered = null;
  let lastWidgets = "", lastQueue = "";

  const rectText = (r) => `(${r[0]}, ${r[1]})-(${r[2]}, ${r[3]})`;
  const contains = (r, x, y) => r.length === 4 && x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3];

  function find(node, address) {
    if (!node) return null;
    if (node.address === address) return node;
    for (const c of node.children) {
      const f = find(c, address);
      if (f) return f;
    }
    return null;
  }

  // The deepest widget under (x, y); of siblings, the one added last, which
  // is painted over the others. The root itself is never picked.
  function widgetAt(node, x, y) {
    for (let i = node.children.length - 1; i >= 0; --i) {
      const c = node.children[i];
      if (!contains(c.rect, x, y)) continue;
      return widgetAt(c, x, y) || c;
    }
    return null;
  }

  function showOutline(node) {
    if (!node || node.rect.length !== 4) {
      outline.hidden = true;
      return;
    }
    const scale = display.clientWidth / display.width;
    const [x0, y0, x1, y1] = node.rect;
    outline.style.left = `${display.offsetLeft + display.clientLeft + x0 * scale}px`;
    outline.style.top = `${display.offsetTop + display.clientTop + y0 * scale}px`;
    outline.style.width = `${(x1 - x0 + 1) * scale}px`;
    outline.style.height = `${(y1 - y0 + 1) * scale}px`;
    outline.hidden = false;
  }

  function row(node) {
    const li = document.createElement("li");
    const label = document.createElement("span");
    label.className = "widget";
    label.dataset.address = node.address;
    label.dataset.name = node.name || "";
    label.textContent = `${node.kind} ${node.name || "0x" + node.address.toString(16)} ${rectText(node.rect)}` +
                        (typeof node.text === "string" ? ` "${node.text}"` : "");
    if (node.address === selected) label.classList.add("selected");
    label.addEventListener("mouseenter", () => { hovered = node.address; showOutline(find(tree, hovered)); });
    label.addEventListener("mouseleave", () => { hovered = null; showOutline(find(tree, selected)); });
    label.addEventListener("click", () => select(node.address));
    li.appendChild(label);
    if (node.children.length) {
      const ul = document.createElement("ul");
      node.children.forEach((c) => ul.appendChild(row(c)));
      li.appendChild(ul);
    }
    return li;
  }

  function details(node) {
    const dl = document.getElementById("widget-details");
    dl.textContent = "";
    if (!node) return;
    const add = (field, value, swatch) => {
      const dt = document.createElement("dt");
      dt.textContent = field;
      const dd = document.createElement("dd");
      dd.dataset.field = field;
      dd.textContent = value;
      if (swatch) {
        const s = document.createElement("span");
        s.className = "swatch";
        s.style.background = swatch;
        dd.prepend(s);
      }
      dl.append(dt, dd);
    };
    add("name", node.name || "");
    add("kind", `${node.kind} (${node.proc || "no procedure"})`);
    add("rect", rectText(node.rect));
    if ("text" in node) add("text", node.text === null ? "(none)" : node.text);
    if (node.style) add("style", node.style.join(" | ") || "0");
    for (const [name, colour] of Object.entries(node.colours || {})) add(name, colour, colour);
    if (node.fields) add("fields", JSON.stringify(node.fields));
  }

  function render() {
    const ul = document.getElementById("widget-tree");
    ul.textContent = "";
    if (tree) ul.appendChild(row(tree));
    const node = find(tree, selected);
    details(node);
    showOutline(find(tree, hovered) || node);
    document.body.dataset.selectedWidget = node ? JSON.stringify(node) : "";
  }

  function select(address) {
    selected = address;
    render();
  }

  function renderQueue(q) {
    document.getElementById("queue-summary").textContent =
      `${q.fill} of ${q.capacity} waiting${q.full ? " (full)" : ""}, read ${q.read}, write ${q.write}, ` +
      `high-water mark ${q.high_water}, mutex ${q.mutex ? "taken" : "free"}`;
    document.getElementById("queue-summary").classList.toggle("full", Boolean(q.full));
    const body = document.querySelector("#queue-entries tbody");
    body.textContent = "";
    for (const e of q.entries) {
      const tr = document.createElement("tr");
      for (const v of [e.slot, e.message, e.target === null ? "(null widget)" : e.target, e.param1, e.param2,
                       e.flags.join(" | ")]) {
        const td = document.createElement("td");
        td.textContent = String(v);
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    const timers = document.getElementById("timers");
    timers.textContent = "";
    for (const t of q.timers) {
      const li = document.createElement("li");
      const next = t.next_fire_ticks === null ? "" : `, next in ${t.next_fire_ticks} ticks`;
      li.textContent = `${t.name}: every ${t.period_ms} ms${t.enabled ? "" : " (disabled)"}${next}` +
                       (t.callback ? `, calls ${t.callback}` : "");
      timers.appendChild(li);
    }
    document.body.dataset.queue = JSON.stringify(q);
  }

  async function poll() {
    const error = document.getElementById("inspector-error");
    try {
      const [w, q] = await Promise.all([fetch("widgets.json", {cache: "no-store"}), fetch("queue.json", {cache: "no-store"})]);
      const [wt, qt] = await Promise.all([w.text(), q.text()]);
      error.hidden = w.ok && q.ok;
      error.textContent = w.ok ? (q.ok ? "" : qt) : wt;
      if (w.ok && wt !== lastWidgets) {
        lastWidgets = wt;
        tree = JSON.parse(wt);
        render();
      }
      if (q.ok && qt !== lastQueue) {
        lastQueue = qt;
        renderQueue(JSON.parse(qt));
      }
    } catch (e) {
      // The panel is out of reach: keep what was shown.
    }
    setTimeout(poll, kPollMs);
  }

  const pixel = (event) => {
    const box = display.getBoundingClientRect();
    return [Math.floor((event.clientX - box.left - display.clientLeft) * display.width / display.clientWidth),
            Math.floor((event.clientY - box.top - display.clientTop) * display.height / display.clientHeight)];
  };
  // Before the page's own handlers: with "pick only" the touch never starts.
  window.addEventListener("pointerdown", (event) => {
    if (event.target !== display) return;
    const [x, y] = pixel(event);
    const node = tree && widgetAt(tree, x, y);
    if (node) select(node.address);
    if (document.getElementById("pick-only").checked) {
      event.stopImmediatePropagation();
      event.preventDefault();
    }
  }, true);
  poll();
})();
