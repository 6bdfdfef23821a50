// The TV window's reconnecting page: while the shell tries the TV address again it says so;
// once the shell has stopped trying by itself, Retry now goes to that address.

const PAGE_KEEPS_STOPPING = "The page keeps stopping. Call Velm for help.";
const RETRY_STOPPED = 'Stopped retrying. Use "Retry now" to try again.';

const reasonLine = document.getElementById("reconnecting-reason");
const targetLine = document.getElementById("reconnecting-target");
const retryLine = document.getElementById("reconnecting-line");
const stoppedRow = document.getElementById("reconnecting-stopped");
const retryButton = document.getElementById("reconnect-btn");

// Any page can link here, so only a web address is ever gone to.
function webAddress(text) {
  if (typeof text !== "string" || text === "") return null;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

const params = new URLSearchParams(window.location.search);
const target = webAddress(params.get("to"));
if (target) targetLine.textContent = "Server address: " + target.host;
if (params.get("retry") === "stopped") {
  reasonLine.textContent = PAGE_KEEPS_STOPPING;
  retryLine.textContent = RETRY_STOPPED;
  stoppedRow.hidden = target === null;
}
retryButton.addEventListener("click", () => {
  if (target) window.location.assign(target.href);
});
