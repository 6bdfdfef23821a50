// The admin boot checklist: frames painted from milestone lists, and the boot watch's
// exits driven through the real page with the shell's commands and the network faked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeNet, deferred, foreign, healthy, openModule, openPage, recovery, shellHost } from "./support/harness.mjs";
import { FOREIGN_PORT, PORT_UNFILTERED, UNREACHABLE, UNREACHABLE_STARTED } from "./support/texts.mjs";

const LOCAL = "http://127.0.0.1:4200";
const ok = (step, detail) => ({ step, state: "ok", error: null, detail: detail ?? null });
const start = (step) => ({ step, state: "start", error: null, detail: null });
const fail = (step, error) => ({ step, state: "fail", error: error ?? null, detail: null });

function frame(states) {
  const steps = ["spawn", "db-open", "migrate", "services", "listen", "reach", "ready"];
  return steps.map((step) => `${step}:${states[step] ?? "pending"}`).join(" ");
}

const frames = [
  ["an empty list", [], null, {}],
  ["spawn ok, db-open start", [ok("spawn"), start("db-open")], null, { spawn: "done", "db-open": "active" }],
  [
    "a db-open start after db-open ok",
    [ok("spawn"), start("db-open"), ok("db-open"), start("db-open")],
    null,
    { spawn: "done", "db-open": "done" },
  ],
  [
    "listen ok",
    [ok("spawn"), ok("db-open"), ok("migrate"), ok("services"), start("listen"), ok("listen")],
    null,
    { spawn: "done", "db-open": "done", migrate: "done", services: "done", listen: "done", reach: "active" },
  ],
  [
    "listen ok, then a failure",
    [ok("spawn"), ok("listen"), fail("services", "crashed")],
    null,
    { spawn: "done", listen: "done", services: "fail" },
  ],
  ["a failed db-open", [ok("spawn"), start("db-open"), fail("db-open")], null, { spawn: "done", "db-open": "fail" }],
  [
    "a failed startup step",
    [ok("spawn"), ok("db-open"), start("migrate"), fail("startup", "bad config")],
    null,
    { spawn: "done", "db-open": "done", migrate: "active" },
  ],
  ["reach done", [ok("spawn"), ok("listen")], "done", { spawn: "done", listen: "done", reach: "done", ready: "active" }],
  ["reach failed", [ok("spawn"), ok("listen")], "fail", { spawn: "done", listen: "done", reach: "fail" }],
  ["recovery with no milestones", [], "done", { reach: "done", ready: "active" }],
  ["a state outside the contract", [{ step: "spawn", state: "weird", error: null, detail: null }], null, {}],
];

test("checklist frames painted from milestone lists", async (t) => {
  const page = await openModule(t, "boot-checklist.js");
  const { renderBootChecklist } = page.modules;
  for (const [name, milestones, reach, expected] of frames) {
    renderBootChecklist(milestones, reach);
    assert.equal(page.frame(), frame(expected), name);
  }
});

test("each row's hidden note says its state; the migrate detail follows an em dash", async (t) => {
  const page = await openModule(t, "boot-checklist.js");
  page.modules.renderBootChecklist([ok("spawn"), fail("db-open"), ok("migrate", "12"), start("services")], null);
  const rows = Object.fromEntries(page.rows().map((row) => [row.step, row]));
  assert.equal(rows.spawn.note, ", done");
  assert.equal(rows["db-open"].note, ", failed");
  assert.equal(rows.services.note, ", in progress");
  assert.equal(rows.listen.note, "");
  assert.equal(rows.migrate.state, "done");
  assert.equal(rows.migrate.detail, "\u2014 12");
  assert.equal(
    page.el("boot-checklist").querySelector('[data-step="migrate"]').textContent,
    "Applying migrations, done\u2014 12",
  );

  // The next frame comes from its own list alone: a detail not in it is gone.
  page.modules.renderBootChecklist([ok("spawn"), ok("migrate")], null);
  assert.equal(page.rows()[2].detail, "");
  // A detail is text, never markup.
  page.modules.renderBootChecklist([ok("migrate", "<img src=x onerror=alert(1)>")], null);
  assert.equal(page.rows()[2].detail, "\u2014 <img src=x onerror=alert(1)>");
  assert.equal(page.document.querySelectorAll("img").length, 0);
});

test("a start after a server that stopped answering says so under the checklist", async (t) => {
  const page = await openModule(t, "boot-checklist.js");
  const { renderBootChecklist, showBootChecklist, clearBootWatch } = page.modules;
  const note = page.el("boot-restart-note");
  const restarted = { step: "answer", state: "restarted", error: null, detail: "the server stopped answering" };
  showBootChecklist(true);
  renderBootChecklist([ok("spawn"), restarted, ok("db-open")], null);
  assert.equal(note.hidden, false);
  assert.equal(note.textContent, "The server stopped answering and was started again.");
  // No row of its own: the rows are painted as without it.
  assert.equal(page.frame(), frame({ spawn: "done", "db-open": "done" }));
  // The next start's list no longer holds it.
  renderBootChecklist([ok("spawn")], null);
  assert.equal(note.hidden, true);
  renderBootChecklist([ok("spawn"), restarted], null);
  clearBootWatch();
  assert.equal(note.hidden, true);
  // Off the admin's checklist it never shows.
  showBootChecklist(false);
  renderBootChecklist([ok("spawn"), restarted], null);
  assert.equal(note.hidden, true);
});

test("failure reasons name the step's label, or the step itself, and the error when there is one", async (t) => {
  const page = await openModule(t, "boot-checklist.js");
  const { bootFailureReason } = page.modules;
  const cases = [
    [fail("db-open"), "Server failed while opening the database"],
    [fail("db-open", "SQLITE_CANTOPEN"), "Server failed while opening the database: SQLITE_CANTOPEN"],
    [fail("spawn", "no server launch plan"), "Server failed while starting the server: no server launch plan"],
    [fail("listen", "EADDRINUSE"), "Server failed while starting the network listener: EADDRINUSE"],
    [fail("startup", "bad config"), "Server failed while starting up: bad config"],
    [fail("answer", "the server stopped answering"), "Server failed while answering requests: the server stopped answering"],
    [fail("seed-data", "disk full"), "Server failed while seed-data: disk full"],
    [fail("constructor"), "Server failed while constructor"],
  ];
  for (const [milestone, reason] of cases) assert.equal(bootFailureReason(milestone), reason);
});

// An admin page whose local server is driven by the test: its milestones, its supervisor
// status and what answers on its port.
async function adminPage(t, { status = "starting" } = {}) {
  const host = shellHost({ role: "admin", status });
  const net = new FakeNet();
  const page = await openPage(t, { host, net });
  return { page, host, net, state: host.state };
}

test("the checklist ticks row by row and the window goes to the admin login once the server answers", async (t) => {
  const { page, host, net, state } = await adminPage(t);
  assert.equal(page.screen(), "connecting");
  assert.ok(page.shown("boot-checklist"));
  assert.equal(page.shown("connecting-line"), false, "the checklist stands in for the connecting line");
  assert.equal(page.frame(), frame({}));
  assert.equal(page.text("server-status"), "server: starting");

  const steps = [
    [[ok("spawn")], { spawn: "done" }],
    [[ok("spawn"), start("db-open")], { spawn: "done", "db-open": "active" }],
    [[ok("spawn"), start("db-open"), ok("db-open"), start("migrate"), ok("migrate", "3")], { spawn: "done", "db-open": "done", migrate: "done" }],
  ];
  for (const [milestones, expected] of steps) {
    state.milestones = milestones;
    await page.advance(1000);
    assert.equal(page.frame(), frame(expected));
  }
  assert.equal(page.rows()[2].detail, "\u2014 3");

  state.milestones.push(start("services"), ok("services"), start("listen"), ok("listen"));
  state.status = "running";
  await page.advance(1000);
  assert.equal(page.text("server-status"), "server: running");
  assert.equal(page.frame(), frame({ spawn: "done", "db-open": "done", migrate: "done", services: "done", listen: "done", reach: "active" }));
  assert.deepEqual(page.navigations, []);

  net.route(LOCAL, healthy);
  await page.advance(1000);
  assert.deepEqual(page.navigations, [`${LOCAL}/admin/login`]);
  assert.equal(
    page.frame(),
    frame({ spawn: "done", "db-open": "done", migrate: "done", services: "done", listen: "done", reach: "done", ready: "active" }),
  );
  assert.equal(page.screen(), "connecting");

  const polls = host.count("server_status");
  await page.advance(10000);
  assert.equal(host.count("server_status"), polls, "the status poll stops at the handover");
  assert.equal(page.navigations.length, 1);
});

test("a recovery-mode server that reports no milestone is handed over on the first recovery verdict", async (t) => {
  const { page, net } = await adminPage(t, { status: "running" });
  net.route(LOCAL, recovery);
  await page.advance(1000);
  assert.deepEqual(page.navigations, [`${LOCAL}/admin/login`]);
  assert.equal(page.frame(), frame({ reach: "done", ready: "active" }));
});

test("a handover the shell refuses because another program holds the port shows the foreign reason", async (t) => {
  const { page, host, net, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), start("listen")];
  net.route(LOCAL, healthy);
  await page.advance(1000);
  assert.deepEqual(page.navigations, [`${LOCAL}/admin/login`]);

  host.emit("shell://handover-refused", "foreign");
  await page.advance(0);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), FOREIGN_PORT);
  assert.equal(page.frame(), frame({ spawn: "done", listen: "active", reach: "fail" }));
  await page.advance(10000);
  assert.equal(page.navigations.length, 1, "no second handover on its own");

  // A refusal that finds no handover under way changes nothing.
  host.emit("shell://handover-refused", "foreign");
  await page.advance(0);
  assert.equal(page.text("fallback-reason"), FOREIGN_PORT);
});

test("a handover refused because what answered stopped listening at once names the unreachable server", async (t) => {
  const { page, host, net, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), ok("listen")];
  net.route(LOCAL, healthy);
  await page.advance(1000);
  assert.deepEqual(page.navigations, [`${LOCAL}/admin/login`]);

  host.emit("shell://handover-refused", "gone");
  await page.advance(0);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), UNREACHABLE_STARTED);
  assert.equal(page.frame(), frame({ spawn: "done", listen: "done", reach: "fail" }));
});

test("the shell's word of a stranger on the port fails the live attempt at once, and the server back on it connects again by itself", async (t) => {
  const { page, host, net, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), start("listen")];
  // The stranger does not even answer like the shop: the probe alone would only count down.
  net.route(LOCAL, foreign);
  await page.advance(1000);
  assert.equal(page.screen(), "connecting");

  host.emit("shell://server-port", "foreign");
  await page.advance(0);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), FOREIGN_PORT);
  assert.equal(page.frame(), frame({ spawn: "done", listen: "active", reach: "fail" }));
  // Said again every second while the stranger stays: nothing more happens.
  host.emit("shell://server-port", "foreign");
  await page.advance(3000);
  assert.equal(page.text("fallback-reason"), FOREIGN_PORT);
  assert.deepEqual(page.navigations, []);

  // The supervised server listens again: a new attempt, and the handover, without Retry.
  state.milestones = [ok("spawn"), ok("listen")];
  net.route(LOCAL, healthy);
  host.emit("shell://server-port", "server");
  await page.advance(2000);
  assert.deepEqual(page.navigations, [`${LOCAL}/admin/login`]);
});

test("the shell's word that the port is protected without its filter shows one line, and changes nothing else", async (t) => {
  const { page, host, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), start("listen")];
  await page.advance(1000);
  assert.equal(page.shown("port-note"), false);
  const before = page.screen();
  host.emit("shell://server-port", "unfiltered");
  await page.advance(0);
  assert.ok(page.shown("port-note"));
  assert.equal(page.text("port-note"), PORT_UNFILTERED);
  assert.equal(page.screen(), before);
  assert.deepEqual(page.navigations, []);
});

test("the server back on its port starts nothing after a failure of another kind, nor over the technician panel", async (t) => {
  const { page, host, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), fail("db-open", "SQLITE_CANTOPEN")];
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  const connects = host.count("connect");
  host.emit("shell://server-port", "server");
  await page.advance(2000);
  assert.equal(host.count("connect"), connects, "a failed boot waits for Retry now, as before");
  assert.equal(page.screen(), "fallback");
});

test("sent back the moment the server ended, the page waits out the restart's back-off; the next back-off fails as usual", async (t) => {
  const host = shellHost({ role: "admin", status: "backoff" });
  const net = new FakeNet();
  const page = await openPage(t, { host, net, url: "velm://localhost/?back=server&wait=restart" });
  await page.advance(3000);
  assert.equal(page.screen(), "connecting", "the back-off of the restart under way is no failure");

  host.state.status = "running";
  host.state.milestones = [ok("spawn"), start("db-open")];
  await page.advance(1000);
  assert.equal(page.screen(), "connecting");
  host.state.status = "backoff";
  await page.advance(2000);
  assert.equal(page.screen(), "fallback", "a back-off after the restart is the failure it always was");

  // Without the word from the shell a back-off fails the attempt at once, as before.
  const plain = shellHost({ role: "admin", status: "backoff" });
  const other = await openPage(t, { host: plain, net: new FakeNet(), url: "velm://localhost/?back=server" });
  await other.advance(2000);
  assert.equal(other.screen(), "fallback");
});

test("a failed step stays crossed above the fallback with its reason, the log tail and a manual retry", async (t) => {
  const { page, host, state } = await adminPage(t, { status: "running" });
  state.tail = "velm server 4.1\nopening /var/lib/velm/shop.db\nError: SQLITE_CANTOPEN\n";
  state.milestones = [ok("spawn"), start("db-open"), fail("db-open", "SQLITE_CANTOPEN: unable to open database file")];
  await page.advance(1000);

  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), "Server failed while opening the database: SQLITE_CANTOPEN: unable to open database file");
  assert.ok(page.shown("boot-checklist"), "the checklist stays up");
  assert.equal(page.frame(), frame({ spawn: "done", "db-open": "fail" }));
  assert.equal(page.text("fallback-target"), "Server address: 127.0.0.1:4200");
  assert.equal(page.text("retry-countdown"), 'Use "Retry now" to try again.');
  assert.equal(page.shown("fallback-troubleshooting"), false);
  assert.ok(page.shown("server-output"));
  assert.equal(page.el("server-output").open, false);
  assert.equal(page.text("server-output-tail"), state.tail);

  await page.advance(30000);
  assert.equal(page.screen(), "fallback", "admin never retries by itself");
  assert.equal(host.count("connect"), 1);

  state.milestones = [];
  await page.click("retry-btn");
  assert.equal(page.screen(), "connecting");
  assert.equal(host.count("connect"), 2);
  assert.equal(page.frame(), frame({}), "a new attempt starts from pending rows");
});

test("a failed startup step names 'starting up' and crosses no row", async (t) => {
  const { page, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), ok("db-open"), fail("startup", "missing SHOP_SECRET")];
  await page.advance(1000);
  assert.equal(page.text("fallback-reason"), "Server failed while starting up: missing SHOP_SECRET");
  assert.equal(page.frame(), frame({ spawn: "done", "db-open": "done" }));
  assert.ok(page.shown("boot-checklist"));
});

test("something foreign on the port is no failure before listen ok and fails at once after it", async (t) => {
  const { page, net, state } = await adminPage(t, { status: "running" });
  net.route(LOCAL, foreign);
  state.milestones = [ok("spawn"), ok("db-open"), start("listen")];
  await page.advance(20000);
  assert.equal(page.screen(), "connecting");
  assert.equal(page.frame(), frame({ spawn: "done", "db-open": "done", listen: "active" }));

  state.milestones.push(ok("listen"));
  const probes = net.count(LOCAL);
  await page.advance(1000);
  assert.equal(net.count(LOCAL), probes + 1);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), FOREIGN_PORT);
  assert.equal(page.frame(), frame({ spawn: "done", "db-open": "done", listen: "done", reach: "fail" }));
});

test("five down probes after listen ok fail the reach row; a healthy one before the fifth hands over", async (t) => {
  const { page, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), ok("listen")];
  await page.advance(4000);
  assert.equal(page.screen(), "connecting");
  assert.equal(page.frame(), frame({ spawn: "done", listen: "done", reach: "active" }));
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), UNREACHABLE_STARTED);
  assert.equal(page.frame(), frame({ spawn: "done", listen: "done", reach: "fail" }));
  assert.deepEqual(page.navigations, []);

  const second = await adminPage(t, { status: "running" });
  second.state.milestones = [ok("spawn"), ok("listen")];
  await second.page.advance(4000);
  second.net.route(LOCAL, healthy);
  await second.page.advance(1000);
  assert.deepEqual(second.page.navigations, [`${LOCAL}/admin/login`]);
  assert.equal(second.page.screen(), "connecting");
});

test("a respawn that empties the milestone list starts the strikes again", async (t) => {
  const { page, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), ok("listen")];
  await page.advance(3000);
  state.milestones = [ok("spawn")];
  await page.advance(1000);
  state.milestones = [ok("spawn"), ok("listen")];
  await page.advance(4000);
  assert.equal(page.screen(), "connecting", "strikes of the old process do not count");
  await page.advance(1000);
  assert.equal(page.text("fallback-reason"), UNREACHABLE_STARTED);
});

test("a boot that keeps reporting never stalls; sixty seconds without a milestone gives the generic line", async (t) => {
  const { page, state } = await adminPage(t, { status: "running" });
  state.milestones = [ok("spawn"), ok("db-open")];
  for (let second = 0; second < 300; second += 50) {
    state.milestones.push(start("migrate"));
    await page.advance(50000);
    assert.equal(page.screen(), "connecting", `still booting after ${second + 50} s`);
  }
  // The last new milestone was read at the first tick of the last stretch, 251 s in, so
  // the watch gives up at 311 s.
  await page.advance(10000);
  assert.equal(page.screen(), "connecting");
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), UNREACHABLE);
  assert.equal(page.shown("boot-checklist"), false, "a stall names no row");
});

test("a server process that backs off or stops ends the watch at the next status poll", async (t) => {
  const cases = [
    ["backoff", [ok("spawn"), fail("listen", "EADDRINUSE")], "Server failed while starting the network listener: EADDRINUSE"],
    ["backoff", [ok("spawn"), ok("db-open")], UNREACHABLE],
    ["stopped", [ok("spawn")], UNREACHABLE],
    ["stopped", "rejected", UNREACHABLE],
  ];
  for (const [status, milestones, reason] of cases) {
    const { page, host, state } = await adminPage(t, { status: "running" });
    state.milestones = [ok("spawn")];
    await page.advance(1000);
    assert.equal(page.screen(), "connecting");
    state.status = status;
    if (milestones === "rejected") host.on("boot_milestones", () => Promise.reject("busy"));
    else state.milestones = milestones;
    await page.advance(1000);
    assert.equal(page.screen(), "fallback", `${status} ${reason}`);
    assert.equal(page.text("fallback-reason"), reason);
    assert.equal(page.shown("boot-checklist"), false, "a killed process names no live row");
    assert.equal(page.text("server-status"), `server: ${status}`);
  }
});

test("when two exits race only the first acts", async (t) => {
  // A healthy verdict that lands while the supervisor bail still reads the milestones:
  // the bail came first, so there is no handover.
  {
    const { page, host, net, state } = await adminPage(t, { status: "running" });
    const reply = deferred();
    net.route(LOCAL, () => reply.promise);
    state.milestones = [ok("spawn")];
    await page.advance(1000);
    const read = deferred();
    host.on("boot_milestones", () => read.promise);
    state.status = "backoff";
    await page.advance(1000);
    assert.equal(page.screen(), "connecting", "the bail waits for its read");
    reply.resolve(healthy());
    await page.flush();
    assert.deepEqual(page.navigations, []);
    read.resolve([ok("spawn"), fail("listen", "EADDRINUSE")]);
    await page.flush();
    assert.equal(page.screen(), "fallback");
    assert.equal(page.text("fallback-reason"), "Server failed while starting the network listener: EADDRINUSE");
    await page.advance(3000);
    assert.deepEqual(page.navigations, []);
  }
  // A failed milestone and the fifth down probe in the same tick: the failure read first
  // wins, so the reach row is not crossed and the strike reason never shows.
  {
    const { page, state } = await adminPage(t, { status: "running" });
    state.milestones = [ok("spawn"), ok("listen")];
    await page.advance(4000);
    state.milestones.push(fail("startup", "crashed"));
    await page.advance(1000);
    assert.equal(page.text("fallback-reason"), "Server failed while starting up: crashed");
    assert.equal(page.frame(), frame({ spawn: "done", listen: "done" }));
    await page.advance(5000);
    assert.equal(page.text("fallback-reason"), "Server failed while starting up: crashed");
  }
});

// No control of the admin page can move the epoch while a bail reads, so this drives the
// module directly: a bail whose read ends under a newer epoch paints nothing.
test("a supervisor bail that ends under a newer panel epoch paints nothing", async (t) => {
  const host = shellHost({ role: "admin" });
  const read = deferred();
  host.on("boot_milestones", () => read.promise);
  const page = await openModule(t, "boot-checklist.js", { host });
  let epoch = 1;
  const fallbacks = [];
  page.modules.initBootChecklist({
    healthTimeoutMs: 3000,
    currentEpoch: () => epoch,
    showFallback: (reason) => fallbacks.push(reason),
    stopStatusPoll: () => {},
    targetUrl: () => `${LOCAL}/admin/login`,
    effectiveUrl: () => LOCAL,
  });
  page.modules.showBootChecklist(true);
  page.modules.startBootWatch(1, {});
  const bail = page.modules.noteSupervisorStatus("stopped");
  epoch = 2;
  read.resolve([fail("db-open", "locked")]);
  await bail;
  assert.deepEqual(fallbacks, []);
  assert.ok(page.shown("boot-checklist"), "the newer attempt's checklist is left alone");
  // The bail still ended the watch: a later tick does nothing.
  page.modules.tickBootWatch();
  await page.flush();
  assert.equal(host.count("boot_milestones"), 1);
});
