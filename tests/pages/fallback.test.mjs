// The fallback panel and its retry loop, through the real page: client and TV count down
// and retry by themselves, admin waits for the user and reads the server's own output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeNet, deferred, foreign, healthy, never, openModule, openPage, recovery, shellHost } from "./support/harness.mjs";
import {
  CRASH_LOOP,
  FOREIGN_PORT,
  FOREIGN_SERVER,
  OUTPUT_EMPTY,
  OUTPUT_FAILED,
  RECOVERY_NEEDS_ADMIN,
  RETRY_MANUAL,
  RETRY_STOPPED,
  UNREACHABLE,
} from "./support/texts.mjs";

const SERVER = "http://10.231.0.2:4200";
const LOCAL = "http://127.0.0.1:4200";

async function terminal(t, role = "client", serverUrl = SERVER) {
  const host = shellHost({ role, serverUrl });
  const net = new FakeNet();
  const page = await openPage(t, { host, net });
  return { page, host, net };
}

test("client, server down: reason, address, hints, and a countdown from 5 to 0 that starts a new attempt", async (t) => {
  const { page, net } = await terminal(t);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), UNREACHABLE);
  assert.equal(page.text("fallback-target"), "Server address: 10.231.0.2:4200");
  assert.ok(page.shown("fallback-troubleshooting"));
  assert.deepEqual(
    [...page.el("fallback-troubleshooting").children].map((item) => item.textContent),
    [
      "Is the admin machine switched on?",
      "Are both machines on the same network?",
      'Is the server address right? Check it with "Technician panel" below.',
    ],
  );
  assert.equal(page.shown("server-output"), false, "no server output off the admin machine");
  assert.equal(page.shown("boot-checklist"), false);

  // The next attempt hangs, so the line's last state stays readable.
  net.route(SERVER, never);
  const lines = [page.text("retry-countdown")];
  for (let second = 1; second <= 5; second++) {
    await page.advance(1000);
    lines.push(page.text("retry-countdown"));
    assert.equal(net.requests.length, second < 5 ? 1 : 2, `requests after ${second} s`);
  }
  assert.deepEqual(lines, ["Retrying in 5s...", "Retrying in 4s...", "Retrying in 3s...", "Retrying in 2s...", "Retrying in 1s...", "Retrying in 0s..."]);
  assert.equal(page.screen(), "connecting");
  assert.equal(page.shown("connecting-line"), true);
});

test("ten failed automatic cycles stop the retries; the first failure of a run does not count", async (t) => {
  const { page, net } = await terminal(t, "tv");
  assert.equal(net.requests.length, 1, "the first attempt, not fired by the countdown");
  for (let cycle = 1; cycle <= 10; cycle++) {
    assert.match(page.text("retry-countdown"), /^Retrying in 5s\.\.\.$/, `before cycle ${cycle}`);
    await page.advance(5000);
    assert.equal(net.requests.length, 1 + cycle);
    assert.equal(page.screen(), "fallback");
  }
  assert.equal(page.text("retry-countdown"), RETRY_STOPPED);
  await page.advance(120000);
  assert.equal(net.requests.length, 11, "nothing starts by itself any more");

  // Retry now starts a fresh run: its own failure does not count either.
  await page.click("retry-btn");
  assert.equal(net.requests.length, 12);
  assert.equal(page.text("retry-countdown"), "Retrying in 5s...");
  await page.advance(10 * 5000);
  assert.equal(net.requests.length, 22);
  assert.equal(page.text("retry-countdown"), RETRY_STOPPED);
  await page.advance(60000);
  assert.equal(net.requests.length, 22);
});

test("Retry now during a countdown replaces it instead of adding a second one", async (t) => {
  const { page, net } = await terminal(t);
  await page.advance(2000);
  assert.equal(page.text("retry-countdown"), "Retrying in 3s...");
  await page.click("retry-btn");
  assert.equal(net.requests.length, 2);
  assert.equal(page.text("retry-countdown"), "Retrying in 5s...");
  await page.advance(4999);
  assert.equal(net.requests.length, 2);
  await page.advance(1);
  assert.equal(net.requests.length, 3);
});

test("recovery and foreign servers are named and retried; a server that comes up is handed over", async (t) => {
  const { page, net } = await terminal(t, "tv");
  net.route(SERVER, recovery);
  await page.advance(5000);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), RECOVERY_NEEDS_ADMIN);
  assert.equal(page.text("retry-countdown"), "Retrying in 5s...", "recovery keeps counting down");

  net.route(SERVER, foreign);
  await page.advance(5000);
  assert.equal(page.text("fallback-reason"), FOREIGN_SERVER);
  assert.equal(page.text("retry-countdown"), "Retrying in 5s...");

  // A named reason belongs to its attempt only.
  net.unroute(SERVER);
  await page.advance(5000);
  assert.equal(page.text("fallback-reason"), UNREACHABLE);

  await page.advance(2000);
  net.route(SERVER, healthy);
  assert.deepEqual(page.navigations, []);
  await page.advance(3000);
  assert.deepEqual(page.navigations, [`${SERVER}/tv`]);
  await page.advance(30000);
  assert.equal(page.navigations.length, 1, "no countdown survives the handover");
});

test("the address line shows host and port, an unparseable address as typed, and none as not set", async (t) => {
  const cases = [
    ["http://shop.local", "Server address: shop.local"],
    ["https://[::1]:8443", "Server address: [::1]:8443"],
    ["shop-server:4200", "Server address: shop-server:4200"],
    ["not a url <b>", "Server address: not a url <b>"],
  ];
  for (const [serverUrl, line] of cases) {
    const { page } = await terminal(t, "client", serverUrl);
    assert.equal(page.text("fallback-target"), line);
    assert.equal(page.el("fallback-target").children.length, 0, "written as text");
  }

  // The connect path sends a client without an address to the technician panel first, so
  // only a direct call can show the last case.
  const page = await openModule(t, "fallback.js");
  page.modules.initFallback({
    currentEpoch: () => 1,
    isAdmin: () => false,
    showPanel: (name) => (page.el(`panel-${name}`).hidden = false),
    startStatusPoll: () => {},
    attemptConnect: () => {},
    effectiveUrl: () => "",
  });
  page.modules.showFallback(null, {});
  assert.equal(page.text("fallback-target"), "Server address: not set");
});

test("the technician panel stops the countdown and, on the way back, the run starts afresh", async (t) => {
  const { page, net } = await terminal(t);
  await page.advance(10 * 5000);
  assert.equal(page.text("retry-countdown"), RETRY_STOPPED);
  await page.advance(2000);

  await page.click("reconfigure-btn");
  assert.equal(page.screen(), "technician");
  const requests = net.requests.length;
  await page.advance(30000);
  assert.equal(net.requests.length, requests, "nothing runs behind the technician panel");

  await page.click("back-btn");
  assert.equal(net.requests.length, requests + 1);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("retry-countdown"), "Retrying in 5s...");
  await page.advance(9 * 5000);
  assert.equal(net.requests.length, requests + 10);
  assert.equal(page.text("retry-countdown"), "Retrying in 5s...", "ten cycles of a fresh run");
});

async function adminFallback(t, { tail = "" } = {}) {
  const host = shellHost({ role: "admin", status: "running" });
  host.state.tail = tail;
  host.state.milestones = [{ step: "spawn", state: "fail", error: "no server launch plan", detail: null }];
  const net = new FakeNet();
  const page = await openPage(t, { host, net });
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  return { page, host, net, state: host.state };
}

test("admin: the output box holds the log tail as text, or its empty and failure lines", async (t) => {
  const cases = [
    ["", OUTPUT_EMPTY],
    [" \n\t\n", OUTPUT_EMPTY],
    ["listening on 4200\n<script>alert(1)</script>\n", "listening on 4200\n<script>alert(1)</script>\n"],
    [null, OUTPUT_EMPTY],
  ];
  for (const [tail, shown] of cases) {
    const { page } = await adminFallback(t, { tail });
    assert.equal(page.text("retry-countdown"), RETRY_MANUAL);
    assert.equal(page.shown("fallback-troubleshooting"), false);
    assert.ok(page.shown("server-output"));
    assert.equal(page.el("server-output").open, false);
    assert.equal(page.text("server-output-tail"), shown);
    assert.equal(page.el("server-output-tail").children.length, 0);
  }

  const { page, host } = await adminFallback(t);
  host.on("server_output_tail", () => Promise.reject("unknown path"));
  await page.click("retry-btn");
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("server-output-tail"), OUTPUT_FAILED);
});

test("admin: the output box stays as the user left it across retries and collapses for the technician panel", async (t) => {
  const { page } = await adminFallback(t, { tail: "boot\n" });
  page.el("server-output").open = true;
  await page.click("retry-btn");
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.el("server-output").open, true);
  await page.click("reconfigure-btn");
  assert.equal(page.el("server-output").open, false);
});

test("admin: an output read that ends after the technician panel opened writes nothing", async (t) => {
  const host = shellHost({ role: "admin", status: "running" });
  host.state.milestones = [{ step: "db-open", state: "fail", error: "locked", detail: null }];
  const read = deferred();
  host.on("server_output_tail", () => read.promise);
  const page = await openPage(t, { host });
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  await page.click("reconfigure-btn");
  read.resolve("late output");
  await page.flush();
  assert.equal(page.text("server-output-tail"), "");
  assert.equal(page.screen(), "technician");
});

// Admin with the supervisor in backoff: the poll that runs at once when the attempt starts
// bails out of the boot watch (the connecting panel is still up then, so it does not count).
async function crashLooping(t) {
  const host = shellHost({ role: "admin", status: "backoff" });
  const page = await openPage(t, { host });
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), UNREACHABLE);
  return { page, host, state: host.state };
}

test("admin: three backoff polls with the panel up turn the generic line into the crash-loop line", async (t) => {
  const { page } = await crashLooping(t);
  await page.advance(2000);
  assert.equal(page.text("fallback-reason"), UNREACHABLE, "two polls");
  await page.advance(1000);
  assert.equal(page.text("fallback-reason"), CRASH_LOOP, "three polls");
});

test("admin: a status other than backoff in between starts the count again", async (t) => {
  const { page, state } = await crashLooping(t);
  await page.advance(2000);
  state.status = "starting";
  await page.advance(1000);
  state.status = "backoff";
  await page.advance(2000);
  assert.equal(page.text("fallback-reason"), UNREACHABLE);
  await page.advance(1000);
  assert.equal(page.text("fallback-reason"), CRASH_LOOP);
});

test("admin: the crash-loop count resets with the technician panel", async (t) => {
  const { page } = await crashLooping(t);
  await page.advance(3000);
  assert.equal(page.text("fallback-reason"), CRASH_LOOP);
  await page.click("reconfigure-btn");
  await page.click("back-btn");
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), UNREACHABLE, "starts mild again");
  await page.advance(2000);
  assert.equal(page.text("fallback-reason"), UNREACHABLE);
  await page.advance(1000);
  assert.equal(page.text("fallback-reason"), CRASH_LOOP);
});

test("admin: a named reason is never replaced by the crash-loop line", async (t) => {
  const named = [
    [[{ step: "listen", state: "fail", error: "EADDRINUSE", detail: null }], null, "Server failed while starting the network listener: EADDRINUSE"],
    [[{ step: "spawn", state: "ok", error: null, detail: null }, { step: "listen", state: "ok", error: null, detail: null }], foreign, FOREIGN_PORT],
  ];
  for (const [milestones, reply, reason] of named) {
    const host = shellHost({ role: "admin", status: "running" });
    host.state.milestones = milestones;
    const net = new FakeNet();
    if (reply) net.route(LOCAL, reply);
    const page = await openPage(t, { host, net });
    await page.advance(1000);
    assert.equal(page.text("fallback-reason"), reason);
    host.state.status = "backoff";
    await page.advance(6000);
    assert.equal(page.text("fallback-reason"), reason);
  }
});
