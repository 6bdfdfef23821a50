// The fallback panel: why the last attempt failed, where it was aimed, the retry
// countdown of client and TV, the crash-loop wording and, on admin, the server's output.
// Imports nothing, so the other two modules can read its texts at any time.

export const UNREACHABLE = "Could not reach the server.";
export const UNREACHABLE_STARTED =
  "The server started, but the admin screen can't reach it. Another program may be answering on its port. The server's own log below may look normal.";
export const FOREIGN_PORT =
  "Something is answering on the server's port, but it isn't the shop server. Another program has taken the port. The server's own log below may look normal.";
export const FOREIGN_SERVER = "Something answered at the server address, but it isn't the shop server.";
export const CRASH_LOOP = "The server keeps stopping. Call Velm for help.";
export const RECOVERY_NEEDS_ADMIN = "The server is in recovery mode. It needs attention on the admin terminal.";
export const CONNECTION_DROPPING = "The connection to the server keeps dropping.";
export const PAGE_KEEPS_STOPPING = "The page keeps stopping. Call Velm for help.";
export const RETRY_MANUAL = 'Use "Retry now" to try again.';
export const RETRY_STOPPED = 'Stopped retrying. Use "Retry now" to try again.';

const TARGET_UNSET = "not set";
const OUTPUT_EMPTY = "No server output yet.";
const OUTPUT_FAILED = "Could not read the server output log.";

const RETRY_SECONDS = 5;
const MAX_AUTO_RETRIES = 10;
const BACKOFF_POLLS_TO_ESCALATE = 3;

const panel = document.getElementById("panel-fallback");
const reasonLine = document.getElementById("fallback-reason");
const targetLine = document.getElementById("fallback-target");
const countdownLine = document.getElementById("retry-countdown");
const troubleshooting = document.getElementById("fallback-troubleshooting");
const outputBox = document.getElementById("server-output");
const outputTail = document.getElementById("server-output-tail");

let page = null;
let retryTimer = null;
let specificReason = null;
let backoffPolls = 0;
let remaining = 0;
let countdownConfig = null;
let autoAttemptPending = false;
let autoFailures = 0;

// A missing bridge becomes a rejection like any other, not a throw.
async function invoke(command, args) {
  return window.__VELM_HOST__.invoke(command, args);
}

export function initFallback(collaborators) {
  page = collaborators;
}

export function reasonForVerdict(verdict) {
  if (verdict === "recovery") return RECOVERY_NEEDS_ADMIN;
  if (verdict === "foreign") return FOREIGN_SERVER;
  return null;
}

export function showFallback(reason, config) {
  specificReason = reason || null;
  if (autoAttemptPending) {
    autoAttemptPending = false;
    autoFailures += 1;
  }
  reasonLine.textContent = specificReason ?? (backoffPolls >= BACKOFF_POLLS_TO_ESCALATE ? CRASH_LOOP : UNREACHABLE);
  paintTarget(config);
  // Admin reads the server's own log instead; the hints are checks a shop can make itself.
  troubleshooting.hidden = page.isAdmin();
  page.showPanel("fallback");
  page.startStatusPoll();
  refreshServerOutput(page.currentEpoch());
  startRetryCountdown(config);
}

// The shell sent the window back after its reloads ran out: the panel without automatic
// retries, as after the last of them; Retry now starts a fresh run.
export function showStoppedFallback(reason, config) {
  autoAttemptPending = false;
  autoFailures = MAX_AUTO_RETRIES;
  showFallback(reason, config);
}

export function prepareConnectAttempt() {
  stopRetryTimer();
  countdownConfig = null;
  specificReason = null;
}

export function resetAutoRetry() {
  autoFailures = 0;
  autoAttemptPending = false;
}

export function resetFallback() {
  prepareConnectAttempt();
  resetAutoRetry();
  backoffPolls = 0;
  outputBox.open = false;
}

export function noteSupervisorPoll(status) {
  if (status !== "backoff") {
    // Leaving backoff ends the stretch of failures, so the next reason starts mild again.
    backoffPolls = 0;
    return;
  }
  if (panel.hidden) return;
  backoffPolls += 1;
  if (backoffPolls >= BACKOFF_POLLS_TO_ESCALATE && !specificReason) {
    reasonLine.textContent = CRASH_LOOP;
  }
}

// The host with its port: the scheme is noise to someone checking the address against a
// router. An address that does not parse is shown as typed, since a wrong address is
// exactly what this line is for.
function paintTarget(config) {
  const effective = page.effectiveUrl(config);
  const raw = typeof effective === "string" ? effective : "";
  let host = "";
  if (raw !== "") {
    try {
      host = new URL(raw).host;
    } catch {
      host = "";
    }
  }
  targetLine.textContent = "Server address: " + (host || raw || TARGET_UNSET);
}

async function refreshServerOutput(epoch) {
  if (!page.isAdmin()) {
    outputBox.hidden = true;
    return;
  }
  outputBox.hidden = false;
  let text;
  try {
    const tail = await invoke("server_output_tail");
    text = typeof tail === "string" && tail.trim() !== "" ? tail : OUTPUT_EMPTY;
  } catch {
    text = OUTPUT_FAILED;
  }
  // A slow read must not write into a panel opened meanwhile.
  if (page.currentEpoch() !== epoch) return;
  outputTail.textContent = text;
  outputTail.scrollTop = outputTail.scrollHeight;
}

function startRetryCountdown(config) {
  countdownConfig = config;
  // Admin never retries by itself: its checklist and log are worth reading, and an
  // automatic retry would swap them away every few seconds.
  if (page.isAdmin()) {
    countdownLine.textContent = RETRY_MANUAL;
    return;
  }
  if (autoFailures >= MAX_AUTO_RETRIES) {
    stopRetryTimer();
    countdownLine.textContent = RETRY_STOPPED;
    return;
  }
  remaining = RETRY_SECONDS;
  paintCountdown();
  stopRetryTimer();
  retryTimer = setInterval(() => {
    remaining -= 1;
    paintCountdown();
    if (remaining <= 0) {
      stopRetryTimer();
      autoAttemptPending = true;
      page.attemptConnect(countdownConfig);
    }
  }, 1000);
}

function paintCountdown() {
  countdownLine.textContent = "Retrying in " + remaining + "s...";
}

function stopRetryTimer() {
  if (retryTimer !== null) {
    clearInterval(retryTimer);
    retryTimer = null;
  }
}
