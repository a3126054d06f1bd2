// The page of camtool ui: plain JavaScript, no library. The state comes
// from the server (GET /api/state, then live over Server-Sent Events at
// /api/events); every action is a POST that the server runs with the same
// functions as the camtool commands.
"use strict";

const $ = (sel) => document.querySelector(sel);
const state = { data: null, sortKey: "address", sortDir: 1, filter: "", selected: new Set(), tab: "" };

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value !== false && value !== undefined && value !== null) node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body || {}),
  });
  let reply = {};
  try { reply = await response.json(); } catch (e) { reply = {}; }
  if (!response.ok) throw new Error(reply.error || response.status + " " + response.statusText);
  return reply;
}

function showError(text) {
  $("#job").hidden = false;
  $("#job-error").textContent = text;
}

// --- Addresses sort as numbers, the rest as text -------------------------------

function addressKey(text) {
  const parts = String(text).split(".");
  if (parts.length !== 4 || parts.some((p) => !/^\d+$/.test(p))) return null;
  return parts.reduce((sum, p) => sum * 256 + Number(p), 0);
}

function compare(a, b, key) {
  if (key === "address") {
    const x = addressKey(a.address), y = addressKey(b.address);
    if (x !== null && y !== null) return x - y;
  }
  // The last update sorts by when it ended (none first, one running last),
  // then by its result.
  if (key === "lastUpdate") {
    const when = (d) => (!d.lastResult ? -1 : d.lastEnded > 0 ? d.lastEnded : Infinity);
    const x = when(a), y = when(b);
    if (x !== y) return x < y ? -1 : 1;
    key = "lastResult";
  }
  return String(a[key] || "").localeCompare(String(b[key] || ""), undefined, { numeric: true });
}

function shownDevices() {
  const words = state.filter.toLowerCase().split(/\s+/).filter(Boolean);
  const keys = ["address", "mac", "serial", "model", "version", "lastUpdate", "customerSn", "iface"];
  const devices = (state.data ? state.data.devices : []).filter((d) =>
    words.every((w) => keys.some((k) => String(d[k] || "").toLowerCase().includes(w))));
  devices.sort((a, b) => state.sortDir * compare(a, b, state.sortKey) || compare(a, b, "mac"));
  return devices;
}

// --- The camera table -----------------------------------------------------------

function renderList() {
  const data = state.data;
  const devices = shownDevices();
  const body = $("#cameras tbody");
  body.replaceChildren(...devices.map((d) => {
    const picked = state.selected.has(d.mac);
    const box = el("input", { type: "checkbox", checked: picked, disabled: d.mark === "gone" || !d.mac,
      onchange: (e) => { if (e.target.checked) state.selected.add(d.mac); else state.selected.delete(d.mac); renderSelection(); renderList(); } });
    const marks = [];
    if (d.mark) marks.push(el("span", { class: "mark " + d.mark }, d.mark));
    return el("tr", { class: (picked ? "selected " : "") + (d.mark === "gone" ? "gone" : ""), dataset: { mac: d.mac, mark: d.mark } },
      el("td", { class: "pick" }, box),
      el("td", { class: "mono markcell" }, d.address, ...marks),
      el("td", { class: "mono" }, d.mac),
      el("td", {}, d.serial),
      el("td", {}, d.model),
      el("td", {}, d.version),
      el("td", { title: d.lastMd5 ? d.lastUpdate + ", md5 " + d.lastMd5 : d.lastUpdate }, d.lastUpdate || "–"),
      el("td", {}, d.customerSn),
      el("td", {}, d.dhcp || "–"),
      el("td", {}, d.iface, d.via === "unicast" ? el("span", { class: "mark unicast", title: "found by unicast (--hosts)" }, "unicast") : null));
  }));
  const all = data ? data.devices.length : 0;
  const gone = data ? data.devices.filter((d) => d.mark === "gone").length : 0;
  $("#count").textContent = all === 0 ? (data && data.refreshes > 0 ? "No camera answered" : "Looking for cameras…")
    : `${all - gone} camera(s)` + (gone ? `, ${gone} gone` : "") + (devices.length !== all ? `, ${devices.length} shown` : "");
  $("#refresh-error").textContent = data ? data.refreshError : "";
  for (const th of document.querySelectorAll("#cameras th[data-key]")) {
    th.classList.toggle("asc", th.dataset.key === state.sortKey && state.sortDir > 0);
    th.classList.toggle("desc", th.dataset.key === state.sortKey && state.sortDir < 0);
  }
  const misses = data ? data.hostMisses : [];
  $("#misses").hidden = misses.length === 0;
  const missCount = data ? data.hostMissCount : 0;
  $("#misses summary").textContent = `${missCount} address(es) of the host list did not answer` +
    (missCount > misses.length ? ` (the first ${misses.length} listed)` : "");
  $("#misses ul").replaceChildren(...misses.map((m) => el("li", {}, m)));
  $("#scope").textContent = data ? (data.iface ? "on " + data.iface : "on every interface") + (data.hosts ? ", and at " + data.hosts : "") : "";
}

function selectedDevices() {
  const byMac = new Map((state.data ? state.data.devices : []).map((d) => [d.mac, d]));
  return shownDevices().filter((d) => state.selected.has(d.mac) && byMac.get(d.mac).mark !== "gone");
}

function renderSelection() {
  const n = selectedDevices().length;
  $("#selected").textContent = n === 0 ? "none selected" : `${n} selected`;
  if (state.tab === "serial" || state.tab === "mac") buildEditTable(state.tab);
  renderUpdateButton();
}

// --- Tabs -------------------------------------------------------------------------

function openTab(name) {
  state.tab = state.tab === name ? "" : name;
  for (const button of document.querySelectorAll("nav .tab")) button.classList.toggle("active", button.dataset.tab === state.tab);
  for (const panel of document.querySelectorAll(".panel")) panel.hidden = panel.id !== "tab-" + state.tab;
  if (state.tab === "serial" || state.tab === "mac") buildEditTable(state.tab);
}

function buildEditTable(kind) {
  const table = kind === "serial" ? $("#sn-table tbody") : $("#mac-table tbody");
  const old = new Map([...table.querySelectorAll("input")].map((i) => [i.dataset.mac, i.value]));
  table.replaceChildren(...selectedDevices().map((d) => {
    const input = el("input", { dataset: { mac: d.mac }, value: old.get(d.mac) || "", autocomplete: "off" });
    return kind === "serial"
      ? el("tr", {}, el("td", { class: "mono" }, d.mac), el("td", {}, d.serial), el("td", {}, d.customerSn), el("td", {}, input))
      : el("tr", {}, el("td", { class: "mono" }, d.mac), el("td", {}, d.serial), el("td", {}, input));
  }));
}

function fillSerials() {
  const prefix = $("#sn-prefix").value;
  let n = Number($("#sn-start").value || 1);
  for (const input of document.querySelectorAll("#sn-table input")) input.value = prefix + String(n++).padStart(3, "0");
}

function fillMacs() {
  const text = $("#mac-first").value.trim().toLowerCase();
  if (!/^([0-9a-f]{2}[:-]){5}[0-9a-f]{2}$/.test(text)) return showError("give the first MAC as six hexadecimal pairs, such as 02:5a:00:00:10:00");
  let value = BigInt("0x" + text.replace(/[:-]/g, ""));
  for (const input of document.querySelectorAll("#mac-table input")) {
    input.value = value.toString(16).padStart(12, "0").match(/../g).join(":");
    value += 1n;
  }
}

function editedRows(kind) {
  return [...document.querySelectorAll(kind === "serial" ? "#sn-table input" : "#mac-table input")]
    .map((i) => ({ mac: i.dataset.mac, value: i.value.trim() }));
}

// --- Actions ----------------------------------------------------------------------

async function run(action) {
  $("#job-error").textContent = "";
  try { await action(); } catch (e) { showError(e.message); }
}

function macs() {
  const list = selectedDevices().map((d) => d.mac);
  if (list.length === 0) throw new Error("select the cameras first (the boxes on the left of the list)");
  return list;
}

function plan() {
  return run(() => post("/api/plan", { devices: macs(), from: $("#from").value.trim(), netmask: $("#netmask").value.trim(),
    gateway: $("#gateway").value.trim(), permanent: $("#permanent").checked }));
}

function applyPlan() {
  return run(() => post("/api/apply", { plan: state.data.plan.id }));
}

function setValues(kind) {
  return run(() => {
    macs();
    return post(kind === "serial" ? "/api/setsn" : "/api/setmac", { rows: editedRows(kind) });
  });
}

async function uploadPackage() {
  const file = $("#pkg-file").files[0];
  if (!file) return;
  const info = $("#pkg-info");
  info.className = "";
  info.textContent = `Checking ${file.name}…`;
  const response = await fetch("/api/package", {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream", "X-File-Name": encodeURIComponent(file.name) },
    body: file,
  });
  if (!response.ok && response.status !== 400) {
    let reply = {};
    try { reply = await response.json(); } catch (e) { reply = {}; }
    info.className = "bad";
    info.textContent = reply.error || response.status + " " + response.statusText;
    return;
  }
  state.data = await response.json();
  render();
}

function update() {
  return run(() => post("/api/update", { devices: macs(), force: $("#force").checked }));
}

function cancel() {
  return run(() => post("/api/cancel"));
}

function renderUpdateButton() {
  const pkg = state.data ? state.data.package : null;
  const busy = state.data && state.data.job.running;
  const n = selectedDevices().length;
  const button = $("#update-btn");
  button.disabled = !pkg || !pkg.ok || n === 0 || busy;
  button.textContent = n > 0 ? `Update ${n} selected camera(s)` : "Update the selected cameras";
}

function renderPackage() {
  const pkg = state.data.package;
  const info = $("#pkg-info");
  if (!pkg.name) { info.textContent = ""; return; }
  if (pkg.ok) {
    info.className = "ok";
    const kib = Math.round(pkg.size / 1024);
    info.textContent = `${pkg.name}: valid, ${pkg.items} item(s), ${kib} KiB, MD5 ${pkg.md5}, board types ${pkg.boards}`;
  } else {
    info.className = "bad";
    info.textContent = pkg.error ? pkg.error.replace(/^"[^"]*\/([^/"]*)"/, "\"$1\"") : `${pkg.name}: checking…`;
  }
}

// --- The job: plan, changes, update --------------------------------------------

const jobTitles = {
  plan: ["Making the address plan…", "Address plan"],
  apply: ["Applying the address plan…", "Addresses applied"],
  setsn: ["Setting customer serial numbers…", "Customer serial numbers"],
  setmac: ["Setting MAC addresses…", "MAC addresses"],
  update: ["Updating…", "Update results"],
};

function resultCell(text) {
  return el("td", { class: "result-" + text }, text);
}

function renderJob() {
  const job = state.data.job;
  const box = $("#job");
  if (job.kind === "none") { box.hidden = $("#job-error").textContent === ""; return; }
  box.hidden = false;
  box.dataset.kind = job.kind;
  box.dataset.running = job.running ? "yes" : "no";
  $("#job-title").textContent = jobTitles[job.kind][job.running ? 0 : 1] +
    (job.cancelling ? (job.running ? " (cancelling)" : " (cancelled)") : "");
  if (job.error) $("#job-error").textContent = job.error;
  $("#cancel-btn").hidden = !job.running || !(job.kind === "update" || job.kind === "apply" || job.kind === "setsn" || job.kind === "setmac");
  const plan = state.data.plan;
  const showPlan = (job.kind === "plan" || job.kind === "apply") && plan;
  $("#plan-notes").hidden = !(showPlan && plan.notes);
  $("#plan-notes").textContent = showPlan ? plan.notes : "";
  $("#apply-btn").hidden = !(plan && plan.valid && job.kind === "plan" && !job.running);
  $("#job-notes").hidden = !job.notes;
  $("#job-notes").textContent = job.notes;
  const head = $("#job-table thead");
  const body = $("#job-table tbody");
  const bars = $("#bars");
  if (job.kind === "update") {
    bars.replaceChildren(...job.update.map((r) => el("div", { class: "barrow", dataset: { mac: r.mac || r.device } },
      el("span", { class: "mono" }, r.device), el("span", { class: "mono" }, r.address || "–"),
      el("div", { class: "bar " + r.result, role: "progressbar", "aria-valuenow": r.percent, "aria-valuemin": 0, "aria-valuemax": 100,
        dataset: { mac: r.mac || r.device, percent: r.percent, result: r.result, stage: r.stage } }, el("div", { class: "fill", style: `width: ${r.percent}%` })),
      el("span", {}, `${r.percent}% ${r.stage}`))));
    const ended = !job.running && job.update.length > 0;
    head.replaceChildren(ended ? el("tr", {}, ...["Device", "Address", "Result", "Time", "Reason"].map((t) => el("th", {}, t))) : "");
    body.replaceChildren(...(ended ? job.update : []).map((r) => el("tr", { dataset: { mac: r.mac || r.device } },
      el("td", { class: "mono" }, r.device), el("td", { class: "mono" }, r.address || "–"), resultCell(r.result),
      el("td", {}, r.time || "–"), el("td", { class: "reason" }, r.reason || "–"))));
    $("#job-table").id = "job-table";
    return;
  }
  bars.replaceChildren();
  const kinds = {
    plan: ["MAC", "Serial", "Old address", "New address", "Result"],
    apply: ["MAC", "Serial", "Old address", "New address", "Result"],
    setsn: ["MAC", "Serial", "Old customer SN", "New customer SN", "Result"],
    setmac: ["MAC", "Serial", "Old MAC", "New MAC", "Result"],
  };
  head.replaceChildren(el("tr", {}, ...kinds[job.kind].map((t) => el("th", {}, t)), el("th", {}, "Reason")));
  body.replaceChildren(...job.rows.map((r) => el("tr", { dataset: { mac: r.mac } },
    el("td", { class: "mono" }, r.mac), el("td", {}, r.serial), el("td", { class: "mono" }, r.old), el("td", { class: "mono" }, r.new),
    resultCell(r.result), el("td", { class: "reason" }, r.reason || "–"))));
}

function render() {
  if (!state.data) return;
  // A camera that went away cannot stay selected.
  for (const d of state.data.devices) if (d.mark === "gone") state.selected.delete(d.mac);
  renderList();
  renderPackage();
  renderJob();
  renderSelection();
}

// --- Live updates -----------------------------------------------------------------

function connect() {
  const source = new EventSource("/api/events");
  source.addEventListener("state", (event) => {
    state.data = JSON.parse(event.data);
    $("#live").className = "live on";
    $("#live").textContent = "live";
    render();
  });
  source.onerror = () => {
    $("#live").className = "live off";
    $("#live").textContent = "reconnecting…";
  };
}

function init() {
  for (const th of document.querySelectorAll("#cameras th[data-key]")) {
    th.addEventListener("click", () => {
      state.sortDir = state.sortKey === th.dataset.key ? -state.sortDir : 1;
      state.sortKey = th.dataset.key;
      renderList();
    });
  }
  $("#filter").addEventListener("input", (e) => { state.filter = e.target.value; renderList(); renderSelection(); });
  $("#pick-all").addEventListener("change", (e) => {
    for (const d of shownDevices()) if (d.mark !== "gone" && d.mac) { if (e.target.checked) state.selected.add(d.mac); else state.selected.delete(d.mac); }
    renderList();
    renderSelection();
  });
  $("#refresh").addEventListener("click", () => run(() => post("/api/refresh")));
  for (const button of document.querySelectorAll("nav .tab")) button.addEventListener("click", () => openTab(button.dataset.tab));
  $("#plan-btn").addEventListener("click", plan);
  $("#apply-btn").addEventListener("click", applyPlan);
  $("#sn-fill").addEventListener("click", fillSerials);
  $("#sn-btn").addEventListener("click", () => setValues("serial"));
  $("#mac-fill").addEventListener("click", fillMacs);
  $("#mac-btn").addEventListener("click", () => setValues("mac"));
  $("#pkg-file").addEventListener("change", () => run(uploadPackage));
  $("#update-btn").addEventListener("click", update);
  $("#cancel-btn").addEventListener("click", cancel);
  connect();
}

init();
