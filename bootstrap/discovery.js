// The technician panel's list of shop servers announced on the network: refreshed while the
// panel is open; choosing one hands its address to the controller. An announcement is only a
// suggestion: the controller's test and connect still check who answers there.

export const DISCOVERY_POLL_MS = 2000;
export const DISCOVERY_EMPTY = "No shop servers found on this network yet.";
export const NOT_VERIFIED = "not verified";
const KEY_PATTERN = /^[0-9a-f]{64}$/;

const section = document.getElementById("discovery");
const list = document.getElementById("discovery-list");
const emptyLine = document.getElementById("discovery-empty");

let page = null;
let pollTimer = null;
// Ownership of the list across awaits: a reply from before the last start or stop is dropped.
let listSeq = 0;
// The entries on screen, so that an unchanged answer leaves the buttons (and the focus) alone.
let shownKey = "";

async function invoke(command, args) {
  return window.__VELM_HOST__.invoke(command, args);
}

// collaborators: chooseServer(server) with server {name, address, url, id, verified, key}.
export function initDiscovery(collaborators) {
  page = collaborators;
}

function isText(value, limit) {
  return typeof value === "string" && value !== "" && value.length <= limit;
}

// Only well-formed entries with a web address are offered; the shell checked them already,
// but whatever stands here came from other machines.
function cleanEntries(servers) {
  if (!Array.isArray(servers)) return [];
  const entries = [];
  for (const server of servers) {
    if (server === null || typeof server !== "object") continue;
    if (!isText(server.name, 255) || !isText(server.address, 64) || !isText(server.url, 300)) continue;
    let url;
    try {
      url = new URL(server.url);
    } catch {
      continue;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") continue;
    const id = typeof server.id === "string" ? server.id : null;
    // Only a signature the shell checked makes an entry one that can be followed later.
    const verified = server.verified === true && id !== null && typeof server.key === "string" && KEY_PATTERN.test(server.key);
    const key = verified ? server.key : null;
    entries.push({ name: server.name, address: server.address, url: url.origin, id, verified, key });
  }
  return entries;
}

// What the shell announces now, or nothing when it cannot tell (no daemon, a refusal).
export async function announcedServers() {
  let answer;
  try {
    answer = await invoke("discovered_servers");
  } catch {
    return { available: false, servers: [] };
  }
  const available = answer !== null && typeof answer === "object" && answer.available === true;
  return { available, servers: available ? cleanEntries(answer.servers) : [] };
}

function render({ available, servers }) {
  // Without a discovery service the panel is as it always was.
  section.hidden = !available;
  emptyLine.hidden = servers.length > 0;
  const key = JSON.stringify(servers);
  if (key === shownKey) return;
  shownKey = key;
  const focusedUrl = list.contains(document.activeElement) ? document.activeElement.dataset.url : null;
  list.replaceChildren();
  for (const server of servers) {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "button-secondary server-choice";
    button.dataset.url = server.url;
    // Isolated: direction marks in a name announced by anyone cannot reorder what follows it.
    const name = document.createElement("bdi");
    name.className = "server-choice-name";
    name.textContent = server.name;
    const address = document.createElement("bdi");
    address.className = "server-choice-address";
    address.textContent = server.address;
    button.append(name, " ", address);
    if (!server.verified) {
      const mark = document.createElement("span");
      mark.className = "server-choice-unverified";
      mark.textContent = NOT_VERIFIED;
      button.append(" ", mark);
    }
    button.addEventListener("click", () => page.chooseServer(server));
    item.append(button);
    list.append(item);
    if (server.url === focusedUrl) button.focus();
  }
}

async function refresh(seq) {
  const answer = await announcedServers();
  if (seq !== listSeq) return;
  render(answer);
}

// Shows the list and keeps it current until stopServerList().
export function startServerList() {
  stopServerList();
  const seq = listSeq;
  pollTimer = setInterval(() => refresh(seq), DISCOVERY_POLL_MS);
  refresh(seq);
}

export function stopServerList() {
  listSeq += 1;
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
}
