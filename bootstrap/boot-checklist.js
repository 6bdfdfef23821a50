// The health probe of every role, and on admin the boot checklist with the watch that
// decides when the local server is handed the window, when to give up and why.

import { FOREIGN_PORT, UNREACHABLE_STARTED } from "./fallback.js";

const BOOT_TIMEOUT_MS = 60000;
const REACH_PROBE_STRIKES = 5;
// The shop server defines the same literal; it cannot share code with the shell.
const SERVICE_IDENTITY = "velm-shop-server";
const HEALTH_PATH = "/api/health";
// The shell's word that it refused to hand the window to what holds the server's port.
const HANDOVER_REFUSED = "shell://handover-refused";
// The shell's own looks at the port: "foreign" (another program holds it) or "server" (the
// supervised server listens there again); "unfiltered" at each look while the shell could not
// build the filter that blocks the port's address.
const SERVER_PORT = "shell://server-port";
const PORT_UNFILTERED =
  "The server's port is protected without its content filter, which could not be built; the shell's log says why.";

// Lower case and sentence-shaped: they are spliced into a fallback reason.
const BOOT_STEP_LABELS = new Map([
  ["spawn", "starting the server"],
  ["startup", "starting up"],
  ["db-open", "opening the database"],
  ["migrate", "applying migrations"],
  ["services", "starting services"],
  ["listen", "starting the network listener"],
  ["answer", "answering requests"],
]);
// The shell's own record, in the list of the start that followed a server it ended for not
// answering its health route.
const ANSWER_STEP = "answer";
const RESTARTED_STATE = "restarted";
const RESTARTED_NOTE = "The server stopped answering and was started again.";

const STATE_NOTES = new Map([
  ["pending", ""],
  ["active", ", in progress"],
  ["done", ", done"],
  ["fail", ", failed"],
]);

const checklist = document.getElementById("boot-checklist");
const connectingLine = document.getElementById("connecting-line");
const restartNote = document.getElementById("boot-restart-note");

// The repaint runs every second, so every row is looked up once, here.
const rows = ["spawn", "db-open", "migrate", "services", "listen", "reach", "ready"].map((step) => {
  const item = checklist.querySelector(`li[data-step="${step}"]`);
  return {
    step,
    item,
    note: item.querySelector("[data-state-note]"),
    detail: item.querySelector("[data-detail]"),
  };
});

let page = null;
let bootWatch = null;
// The watch whose handover is under way, until the page is gone or the shell refuses it.
let handingOver = null;
// The attempt that failed because something else held the port: the server back on it
// connects again without waiting for the user.
let portFailed = null;

async function invoke(command, args) {
  return window.__VELM_HOST__.invoke(command, args);
}

// The one way the page leaves itself: the whole window goes to the server's interface.
export function handOver(url) {
  window.location.assign(url);
}

function isObject(value) {
  return typeof value === "object" && value !== null;
}

async function readVerdict(baseUrl, signal) {
  const response = await fetch(baseUrl + HEALTH_PATH, { signal, cache: "no-store" });
  const ok = response.status >= 200 && response.status <= 299;
  if (!ok && response.status !== 503) return "down";
  // A body cut off is a failed request (down); a body that is not JSON is an answer.
  const text = await response.text();
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  const marked = isObject(body) && body.service === SERVICE_IDENTITY;
  if (ok) return marked ? "healthy" : "foreign";
  if (!isObject(body) || body.status !== "recovery") return "down";
  return marked ? "recovery" : "foreign";
}

export async function probeServer(baseUrl, timeoutMs) {
  const controller = new AbortController();
  let timer = null;
  // The limit covers the body as well as the headers: whatever the request is doing when
  // the time is up, the verdict is down.
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => {
      controller.abort();
      resolve("down");
    }, timeoutMs);
  });
  try {
    return await Promise.race([readVerdict(baseUrl, controller.signal), expired]);
  } catch {
    return "down";
  } finally {
    clearTimeout(timer);
  }
}

export function initBootChecklist(collaborators) {
  page = collaborators;
  // The probe cannot tell the shop server from another program that answers like it; the shell
  // can, and refuses the handover.
  for (const [event, listener] of [
    [HANDOVER_REFUSED, onHandoverRefused],
    [SERVER_PORT, onServerPort],
  ]) {
    try {
      Promise.resolve(window.__VELM_HOST__.listen(event, listener)).catch(() => {});
    } catch {
      // No bridge: nothing to hear from.
    }
  }
}

// The shell knows who holds the port, which a probe cannot tell: a stranger there fails the
// live attempt at once, whatever it answers.
function onServerPort(event) {
  if (event?.payload === "unfiltered") {
    const note = document.getElementById("port-note");
    note.textContent = PORT_UNFILTERED;
    note.hidden = false;
    return;
  }
  if (event?.payload === "foreign") {
    const watch = handingOver ?? (bootWatch && isLive(bootWatch) ? bootWatch : null);
    handingOver = null;
    if (!watch || watch.epoch !== page.currentEpoch()) return;
    failBootWatch(watch, FOREIGN_PORT);
    return;
  }
  if (event?.payload !== "server") return;
  const failed = portFailed;
  if (!failed || failed.epoch !== page.currentEpoch()) return;
  portFailed = null;
  page.attemptConnect(failed.config);
}

// "foreign": another program holds the port; "gone": what answered stopped listening at once.
function onHandoverRefused(event) {
  const watch = handingOver;
  handingOver = null;
  if (!watch || watch.epoch !== page.currentEpoch()) return;
  failBootWatch(watch, event?.payload === "gone" ? UNREACHABLE_STARTED : FOREIGN_PORT);
}

export function showBootChecklist(admin) {
  checklist.hidden = !admin;
  connectingLine.hidden = admin;
  if (admin) renderBootChecklist([], null);
}

// `waitForRestart`: the shell brought the window back when the server ended, so the back-off
// that follows is the restart under way, not a failure; the next one is.
export function startBootWatch(epoch, config, waitForRestart = false) {
  portFailed = null;
  bootWatch = {
    epoch,
    config,
    waitForRestart,
    stallAt: Date.now() + BOOT_TIMEOUT_MS,
    milestones: [],
    listening: false,
    downStrikes: 0,
    reading: false,
    probing: false,
  };
}

export function clearBootWatch() {
  bootWatch = null;
  checklist.hidden = true;
  restartNote.hidden = true;
}

// The milestone list and the page's own reach verdict are the whole truth, so every row
// is repainted from them; steps never seen stay pending.
export function renderBootChecklist(milestones, reach) {
  const states = new Map();
  const details = new Map();
  let failed = false;
  let restarted = false;
  for (const milestone of milestones) {
    if (!isObject(milestone)) continue;
    const { step, state } = milestone;
    if (step === ANSWER_STEP && state === RESTARTED_STATE) restarted = true;
    if (state === "fail") {
      states.set(step, "fail");
      failed = true;
    } else if (state === "ok") {
      states.set(step, "done");
      if (typeof milestone.detail === "string" && milestone.detail !== "") details.set(step, milestone.detail);
    } else if (state === "start" && states.get(step) !== "done") {
      states.set(step, "active");
    }
  }
  if (reach) {
    states.set("reach", reach);
  } else if (states.get("listen") === "done" && !failed) {
    // Nothing may pulse under a failed attempt.
    states.set("reach", "active");
  }
  if (states.get("reach") === "done") states.set("ready", "active");

  restartNote.textContent = RESTARTED_NOTE;
  restartNote.hidden = checklist.hidden || !restarted;
  for (const row of rows) {
    const state = states.get(row.step) ?? "pending";
    row.item.setAttribute("data-state", state);
    row.note.textContent = STATE_NOTES.get(state);
    if (row.detail) {
      const detail = details.get(row.step);
      // The dash also parts the detail from the hidden ", done" for screen readers.
      row.detail.textContent = detail ? "\u2014 " + detail : "";
    }
  }
}

export function bootFailureReason(milestone) {
  const step = String(milestone.step);
  let reason = "Server failed while " + (BOOT_STEP_LABELS.get(step) ?? step);
  if (typeof milestone.error === "string" && milestone.error !== "") reason += ": " + milestone.error;
  return reason;
}

function firstFailure(milestones) {
  return milestones.find((milestone) => isObject(milestone) && milestone.state === "fail");
}

function isLive(watch) {
  return bootWatch === watch && watch.epoch === page.currentEpoch();
}

export function tickBootWatch() {
  const watch = bootWatch;
  if (!watch) return;
  if (watch.epoch !== page.currentEpoch()) {
    bootWatch = null;
    return;
  }
  if (Date.now() >= watch.stallAt) {
    // A stall names no failed step, so no row is left crossed.
    clearBootWatch();
    page.showFallback(null, watch.config);
    return;
  }
  readMilestones(watch);
  runProbe(watch);
}

async function readMilestones(watch) {
  if (watch.reading) return;
  watch.reading = true;
  let milestones;
  try {
    milestones = await invoke("boot_milestones");
  } catch {
    // The command can be transiently busy: no new data this tick, not a boot failure.
    watch.reading = false;
    return;
  }
  watch.reading = false;
  if (!isLive(watch) || !Array.isArray(milestones)) return;
  applyBootMilestones(watch, milestones);
}

function applyBootMilestones(watch, milestones) {
  if (milestones.length > watch.milestones.length) watch.stallAt = Date.now() + BOOT_TIMEOUT_MS;
  watch.milestones = milestones;
  watch.listening = milestones.some(
    (milestone) => isObject(milestone) && milestone.step === "listen" && milestone.state === "ok",
  );
  // A respawn empties the list, so strikes against the old process never count against
  // the new one.
  if (!watch.listening) watch.downStrikes = 0;
  renderBootChecklist(milestones, null);
  const failure = firstFailure(milestones);
  if (failure) {
    bootWatch = null;
    page.showFallback(bootFailureReason(failure), watch.config);
  }
}

async function runProbe(watch) {
  if (watch.probing) return;
  watch.probing = true;
  const verdict = await probeServer(page.effectiveUrl(watch.config), page.healthTimeoutMs);
  watch.probing = false;
  if (!isLive(watch)) return;
  if (verdict === "foreign" && watch.listening) {
    failBootWatch(watch, FOREIGN_PORT);
    return;
  }
  if (verdict === "healthy" || verdict === "recovery") {
    // A recovery-mode server answers every other path with its restore interface.
    renderBootChecklist(watch.milestones, "done");
    bootWatch = null;
    handingOver = watch;
    page.stopStatusPoll();
    handOver(page.targetUrl(watch.config));
    return;
  }
  // Before the listener is up, foreign counts as down: the port is not the server's yet.
  noteDownProbe(watch);
}

function failBootWatch(watch, reason) {
  bootWatch = null;
  if (reason === FOREIGN_PORT || reason === UNREACHABLE_STARTED) portFailed = { epoch: watch.epoch, config: watch.config };
  renderBootChecklist(watch.milestones, "fail");
  page.showFallback(reason, watch.config);
}

function noteDownProbe(watch) {
  if (!watch.listening) return;
  watch.downStrikes += 1;
  if (watch.downStrikes >= REACH_PROBE_STRIKES) failBootWatch(watch, UNREACHABLE_STARTED);
}

// A server process that is backing off or stopped never reports another milestone, so
// waiting out the stall would only strand the user.
export async function noteSupervisorStatus(status) {
  const watch = bootWatch;
  if (!watch) return;
  if (watch.waitForRestart) {
    if (status === "backoff") return;
    watch.waitForRestart = false;
  }
  if (status !== "backoff" && status !== "stopped") return;
  bootWatch = null;
  let reason = null;
  try {
    const milestones = await invoke("boot_milestones");
    const failure = Array.isArray(milestones) ? firstFailure(milestones) : undefined;
    if (failure) reason = bootFailureReason(failure);
  } catch {
    reason = null;
  }
  if (watch.epoch !== page.currentEpoch()) return;
  checklist.hidden = true;
  restartNote.hidden = true;
  page.showFallback(reason, watch.config);
}
