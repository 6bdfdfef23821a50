// The bootstrap page's controller: it owns the panels, the panel epoch and the status
// timer, connects to the shop server and hands the window over to it.

import {
  clearBootWatch,
  handOver,
  initBootChecklist,
  noteSupervisorStatus,
  probeServer,
  showBootChecklist,
  startBootWatch,
  tickBootWatch,
} from "./boot-checklist.js";
import {
  CONNECTION_DROPPING,
  PAGE_KEEPS_STOPPING,
  initFallback,
  noteSupervisorPoll,
  prepareConnectAttempt,
  reasonForVerdict,
  resetAutoRetry,
  resetFallback,
  showFallback,
  showStoppedFallback,
} from "./fallback.js";
import { announcedServers, initDiscovery, startServerList, stopServerList } from "./discovery.js";

const ADMIN_LOCAL_URL = "http://127.0.0.1:4200";
const HEALTH_TIMEOUT_MS = 3000;
const STATUS_POLL_MS = 1000;
const TECHNICIAN_HASH = "#technician";
// At most this many other announcements of the saved server are tried per attempt.
const MAX_MOVED_CANDIDATES = 4;

const ROLE_LABELS = new Map([
  ["admin", "Admin terminal"],
  ["client", "Client terminal"],
  ["tv", "TV display"],
]);
const ROLE_PATH = new Map([
  ["admin", "/admin/login"],
  ["tv", "/tv"],
]);
const OTHER_ROLE_LABEL = "Terminal";

const SAVING = "Saving...";
const DIAGNOSTICS_FAILED = "Could not save diagnostics.";
const SAVE_FAILED = "Could not save the server address.";
const URL_EMPTY = "Enter a server URL first.";
const URL_MALFORMED = "Enter a full URL like http://192.168.1.50:4200";
const TEST_FOREIGN = "Something else answered.";
const TESTING = "Testing...";
const TEST_DOWN = "Unreachable.";
const TEST_CONNECTED = "Connected.";
const DIAGNOSTICS_SAVED = "Diagnostics saved to Desktop/";
const STATUS_PREFIX = "server: ";

// Why the shell sent the window back here after the handover, from the query it adds.
const BACK_NOTES = new Map([
  ["server", "Lost the connection to the server."],
  ["web-process", "The page stopped unexpectedly and was loaded again."],
]);

const panels = new Map([
  ["connecting", document.getElementById("panel-connecting")],
  ["fallback", document.getElementById("panel-fallback")],
  ["technician", document.getElementById("panel-technician")],
]);
const footer = document.getElementById("technician-footer");
const backNote = document.getElementById("back-note");
const serverStatusLine = document.getElementById("server-status");
const urlInput = document.getElementById("server-url-input");
const backRow = document.getElementById("back-row");
const testResultLine = document.getElementById("test-result");
const diagnosticsResultLine = document.getElementById("diagnostics-result");
const testButton = document.getElementById("test-connection-btn");
const saveButton = document.getElementById("save-btn");
const retryButton = document.getElementById("retry-btn");
const diagnosticsButton = document.getElementById("diagnostics-btn");
const reconfigureButton = document.getElementById("reconfigure-btn");
const backButton = document.getElementById("back-btn");

let role = "client";
let currentConfig = {};
let statusTimer = null;
let panelEpoch = 0;
let testResultSeq = 0;
// The entry last chosen from the list ({url, id}), while the input still holds its address.
let chosenServer = null;

async function invoke(command, args) {
  return window.__VELM_HOST__.invoke(command, args);
}

function isAdmin() {
  return role === "admin";
}

function currentEpoch() {
  return panelEpoch;
}

function showPanel(name) {
  for (const [panelName, panel] of panels) panel.hidden = panelName !== name;
  footer.hidden = name !== "technician";
}

function claimPanel() {
  panelEpoch += 1;
  return panelEpoch;
}

function claimTestResult() {
  testResultSeq += 1;
  return testResultSeq;
}

function setTestResult(seq, text) {
  if (seq === testResultSeq) testResultLine.textContent = text;
}

function savedUrl(config) {
  return config !== null && typeof config === "object" && typeof config.serverUrl === "string"
    ? config.serverUrl
    : "";
}

// The identifier of the announced server the saved address was chosen from, or null for a
// typed address, which is never replaced.
function announcedId(config) {
  return config !== null && typeof config === "object" && typeof config.announcedServerId === "string"
    ? config.announcedServerId
    : null;
}

// The key the chosen server signed its announcements with, pinned beside its identifier.
function announcedKey(config) {
  return config !== null && typeof config === "object" && typeof config.announcedServerKey === "string"
    ? config.announcedServerKey
    : null;
}

function effectiveUrl(config) {
  return isAdmin() ? ADMIN_LOCAL_URL : savedUrl(config);
}

function targetUrl(config) {
  return effectiveUrl(config) + (ROLE_PATH.get(role) ?? "");
}

function reasonSuffix(error) {
  return typeof error === "string" && error.trim() !== "" ? " " + error.trim() : "";
}

// One timer serves both admin readers: the status line and the boot watch.
function startStatusPoll() {
  if (!isAdmin() || statusTimer !== null) return;
  statusTimer = setInterval(statusTick, STATUS_POLL_MS);
  statusTick();
}

function stopStatusPoll() {
  if (statusTimer !== null) {
    clearInterval(statusTimer);
    statusTimer = null;
  }
}

function statusTick() {
  pollServerStatus();
  tickBootWatch();
}

async function pollServerStatus() {
  if (!isAdmin()) return;
  let status;
  try {
    status = await invoke("server_status");
  } catch {
    serverStatusLine.textContent = "";
    return;
  }
  serverStatusLine.textContent = STATUS_PREFIX + status;
  noteSupervisorStatus(status);
  noteSupervisorPoll(status);
}

async function attemptConnect(config, waitForRestart = false) {
  const epoch = claimPanel();
  stopServerList();
  clearBootWatch();
  prepareConnectAttempt();
  showPanel("connecting");
  showBootChecklist(isAdmin());
  try {
    await invoke("connect");
  } catch {
    // The shell is expected to answer connect; should it refuse, the attempt fails like
    // an unreachable server, so the retry loop keeps going instead of hanging here.
    if (panelEpoch === epoch) {
      clearBootWatch();
      showFallback(null, config);
    }
    return;
  }
  if (panelEpoch !== epoch) return;
  startStatusPoll();
  if (isAdmin()) {
    // From here the checklist owns the outcome.
    startBootWatch(epoch, config, waitForRestart);
    return;
  }
  // The shell starts looking at its first call, so the announcements are in by the time the
  // saved address has failed.
  if (announcedId(config) !== null && announcedKey(config) !== null) announcedServers();
  const verdict = await probeServer(effectiveUrl(config), HEALTH_TIMEOUT_MS);
  if (panelEpoch !== epoch) return;
  if (verdict === "healthy") {
    stopStatusPoll();
    handOver(targetUrl(config));
    return;
  }
  if (verdict === "down") {
    const moved = await followMovedServer(epoch, config);
    if (panelEpoch !== epoch) return;
    if (moved !== null) {
      if (moved.verdict === "healthy") {
        stopStatusPoll();
        handOver(targetUrl(moved.config));
      } else {
        showFallback(reasonForVerdict(moved.verdict), moved.config);
      }
      return;
    }
  }
  showFallback(reasonForVerdict(verdict), config);
}

// A saved choice from the list whose address stopped answering: where the same server is
// announced now is probed, and the first address that answers as the shop server is saved.
// Answers {config, verdict} then, or null.
async function followMovedServer(epoch, config) {
  const id = announcedId(config);
  const key = announcedKey(config);
  if (id === null || key === null) return null;
  const { servers } = await announcedServers();
  const from = savedUrl(config);
  // Only where the pinned key signed for it; the shell checks the same again before it saves.
  const candidates = servers.filter(
    (server) => server.verified && server.id === id && server.key === key && server.url !== from,
  );
  for (const server of candidates.slice(0, MAX_MOVED_CANDIDATES)) {
    if (panelEpoch !== epoch) return null;
    // The identity check decides, as for any address: anything can announce.
    const verdict = await probeServer(server.url, HEALTH_TIMEOUT_MS);
    if (panelEpoch !== epoch) return null;
    if (verdict !== "healthy" && verdict !== "recovery") continue;
    let saved;
    try {
      await invoke("follow_server", { serverUrl: server.url });
      saved = await invoke("get_config");
    } catch {
      return null;
    }
    currentConfig = saved !== null && typeof saved === "object" ? saved : {};
    return { config: currentConfig, verdict };
  }
  return null;
}

// The saved address is always a bare origin, so the probe base, the handover target and
// the address line all resolve it the same way.
function canonicalUrl(seq) {
  const raw = urlInput.value.trim();
  if (raw === "") {
    setTestResult(seq, URL_EMPTY);
    return null;
  }
  let url;
  try {
    url = new URL(raw);
  } catch {
    setTestResult(seq, URL_MALFORMED);
    return null;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.hostname === "") {
    setTestResult(seq, URL_MALFORMED);
    return null;
  }
  urlInput.value = url.origin;
  return url.origin;
}

async function testConnection() {
  const seq = claimTestResult();
  const url = canonicalUrl(seq);
  if (url === null) return;
  setTestResult(seq, TESTING);
  testButton.disabled = true;
  // The same verdict as the connect path, so the test never calls "Connected." an
  // address that a connect attempt would refuse.
  const verdict = await probeServer(url, HEALTH_TIMEOUT_MS);
  testButton.disabled = false;
  if (verdict === "foreign") setTestResult(seq, TEST_FOREIGN);
  else if (verdict === "down") setTestResult(seq, TEST_DOWN);
  else setTestResult(seq, TEST_CONNECTED);
}

async function saveAndConnect() {
  const seq = claimTestResult();
  const url = canonicalUrl(seq);
  if (url === null) return;
  setTestResult(seq, SAVING);
  saveButton.disabled = true;
  let saved;
  try {
    // Read right before the write, so a serverLaunch set by hand in the file survives.
    const stored = await invoke("get_config");
    const serverLaunch = stored !== null && typeof stored === "object" ? (stored.serverLaunch ?? null) : null;
    const config = { serverUrl: url, serverLaunch };
    // Chosen from the list and not changed since: the shell may follow that server later.
    // Only a verified announcement's key is pinned; any other choice is kept like a typed one.
    if (chosenServer !== null && chosenServer.url === url && chosenServer.id !== null && chosenServer.key !== null) {
      config.announcedServerId = chosenServer.id;
      config.announcedServerKey = chosenServer.key;
    }
    await invoke("save_config", { config });
    saved = await invoke("get_config");
  } catch (error) {
    setTestResult(seq, SAVE_FAILED + reasonSuffix(error));
    saveButton.disabled = false;
    return;
  }
  currentConfig = saved !== null && typeof saved === "object" ? saved : {};
  saveButton.disabled = false;
  attemptConnect(currentConfig);
}

async function saveDiagnostics() {
  diagnosticsResultLine.textContent = SAVING;
  diagnosticsButton.disabled = true;
  try {
    const fileName = await invoke("save_diagnostics");
    diagnosticsResultLine.textContent = DIAGNOSTICS_SAVED + fileName;
  } catch (error) {
    diagnosticsResultLine.textContent = DIAGNOSTICS_FAILED + reasonSuffix(error);
  }
  diagnosticsButton.disabled = false;
}

// Stops everything the previous panel had running, so nothing pending can repaint over it.
function openTechnicianPanel() {
  claimPanel();
  resetFallback();
  stopStatusPoll();
  clearBootWatch();
  diagnosticsResultLine.textContent = "";
  backNote.hidden = true;
  setTestResult(claimTestResult(), "");
  const saved = savedUrl(currentConfig);
  urlInput.value = saved;
  // Saved unchanged, a choice from the list stays one.
  const id = announcedId(currentConfig);
  const key = announcedKey(currentConfig);
  chosenServer = id !== null && key !== null && saved !== "" ? { url: saved, id, key } : null;
  // Derived, not assumed: a client that was never configured has no earlier screen.
  backRow.hidden = saved === "";
  showPanel("technician");
  // The admin connects only to its own server.
  if (!isAdmin()) startServerList();
}

// The address of an announced server goes into the field; Test and Save then treat it like a
// typed one.
function chooseServer(server) {
  urlInput.value = server.url;
  chosenServer = { url: server.url, id: server.id, key: server.verified ? server.key : null };
  setTestResult(claimTestResult(), "");
}

function leaveTechnicianPanel() {
  setTestResult(claimTestResult(), "");
  attemptConnect(currentConfig);
}

function retryNow() {
  resetAutoRetry();
  attemptConnect(currentConfig);
}

// The fragment is dropped once it has been acted on: the menu sends the same fragment
// every time, and a fragment that is already there fires no change event.
function takeTechnicianFragment() {
  if (window.location.hash !== TECHNICIAN_HASH || isAdmin()) return false;
  try {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  } catch {
    // Without it only a repeat of the same menu entry goes unnoticed.
  }
  return true;
}

async function init() {
  let config;
  try {
    config = await invoke("get_config");
  } catch {
    return;
  }
  currentConfig = config !== null && typeof config === "object" ? config : {};
  if (typeof currentConfig.role === "string" && currentConfig.role !== "") role = currentConfig.role;
  const label = ROLE_LABELS.get(role) ?? OTHER_ROLE_LABEL;
  for (const element of document.querySelectorAll("[data-role-label]")) element.textContent = label;

  initFallback({ currentEpoch, isAdmin, showPanel, startStatusPoll, attemptConnect, effectiveUrl });
  initDiscovery({ chooseServer });
  initBootChecklist({
    healthTimeoutMs: HEALTH_TIMEOUT_MS,
    currentEpoch,
    showFallback,
    stopStatusPoll,
    targetUrl,
    effectiveUrl,
    attemptConnect,
  });

  testButton.addEventListener("click", testConnection);
  saveButton.addEventListener("click", saveAndConnect);
  retryButton.addEventListener("click", retryNow);
  diagnosticsButton.addEventListener("click", saveDiagnostics);
  reconfigureButton.addEventListener("click", openTechnicianPanel);
  backButton.addEventListener("click", leaveTechnicianPanel);
  window.addEventListener("hashchange", () => {
    if (takeTechnicianFragment()) openTechnicianPanel();
  });

  if (takeTechnicianFragment()) {
    // The user asked for the panel: no automatic connect.
    openTechnicianPanel();
    return;
  }
  if (!isAdmin() && savedUrl(currentConfig) === "") {
    urlInput.value = "";
    backRow.hidden = true;
    showPanel("technician");
    startServerList();
    return;
  }
  urlInput.value = savedUrl(currentConfig);
  cameBack();
}

// A start like any other unless the shell brought the window back: then a note says why, and
// a shell whose reloads ran out asks for a countdown first (pages that fail right after a
// healthy probe) or for no automatic retry at all (a page that keeps stopping).
function cameBack() {
  const params = new URLSearchParams(window.location.search);
  const note = BACK_NOTES.get(params.get("back"));
  if (note === undefined) {
    attemptConnect(currentConfig);
    return;
  }
  backNote.textContent = note;
  backNote.hidden = false;
  const retry = params.get("retry");
  if (retry === "countdown" || retry === "stopped") {
    claimPanel();
    clearBootWatch();
    if (retry === "countdown") showFallback(CONNECTION_DROPPING, currentConfig);
    else showStoppedFallback(PAGE_KEEPS_STOPPING, currentConfig);
    return;
  }
  // Sent back the moment the server ended: its restart is under way.
  attemptConnect(currentConfig, params.get("wait") === "restart");
}

init();
