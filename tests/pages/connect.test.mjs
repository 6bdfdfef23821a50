// The controller: the first screen, role labels, the technician panel and its entries,
// address canonicalisation, Test connection, Save, diagnostics and the handover.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeHost, FakeNet, deferred, foreign, healthy, openPage, recovery, shellHost } from "./support/harness.mjs";
import { DIAGNOSTICS_FAILED, SAVE_FAILED, UNREACHABLE, URL_EMPTY, URL_MALFORMED } from "./support/texts.mjs";

const SERVER = "http://10.231.0.2:4200";
const OTHER = "http://10.231.0.3:4200";
const LOCAL = "http://127.0.0.1:4200";

test("a client or TV without a saved address starts on the technician panel and makes no attempt", async (t) => {
  for (const [role, serverUrl] of [
    ["client", null],
    ["tv", null],
    ["client", ""],
  ]) {
    const host = shellHost({ role, serverUrl });
    const page = await openPage(t, { host });
    assert.equal(page.screen(), "technician", `${role} ${serverUrl}`);
    assert.equal(page.el("server-url-input").value, "");
    assert.equal(page.shown("back-row"), false);
    assert.ok(page.shown("technician-footer"));
    assert.equal(page.shown("boot-checklist"), false);
    assert.equal(host.count("connect"), 0);
    assert.equal(page.net.requests.length, 0);
  }
});

test("the role names the subtitle, the address and the handover path", async (t) => {
  const cases = [
    ["admin", SERVER, "Admin terminal", `${LOCAL}/admin/login`],
    ["client", SERVER, "Client terminal", SERVER],
    ["tv", SERVER, "TV display", `${SERVER}/tv`],
    [undefined, SERVER, "Client terminal", SERVER],
    ["", SERVER, "Client terminal", SERVER],
    ["kiosk", SERVER, "Terminal", SERVER],
    ["constructor", SERVER, "Terminal", SERVER],
  ];
  for (const [role, serverUrl, subtitle, target] of cases) {
    const host = new FakeHost({ get_config: () => ({ role, serverUrl, serverLaunch: null }), connect: () => null, server_status: () => "running" });
    const net = new FakeNet();
    net.route(SERVER, healthy);
    net.route(LOCAL, healthy);
    const page = await openPage(t, { host, net });
    assert.equal(page.document.querySelector("[data-role-label]").textContent, subtitle, `role ${role}`);
    await page.advance(1000);
    assert.deepEqual(page.navigations, [target], `role ${role}`);
  }
});

test("an admin machine connects at once to its local server, with or without a saved address", async (t) => {
  for (const serverUrl of [null, SERVER]) {
    const host = shellHost({ role: "admin", serverUrl, status: "starting" });
    const net = new FakeNet();
    const page = await openPage(t, { host, net });
    assert.equal(page.screen(), "connecting");
    assert.equal(host.count("connect"), 1);
    await page.advance(1000);
    assert.deepEqual(
      [...new Set(net.requests.map((request) => request.url))],
      [`${LOCAL}/api/health`],
    );
  }
});

test("the #technician fragment at load opens the panel on client and TV, and is ignored on admin", async (t) => {
  for (const [role, serverUrl, backRow] of [
    ["client", SERVER, true],
    ["client", null, false],
    ["tv", SERVER, true],
  ]) {
    const host = shellHost({ role, serverUrl });
    const page = await openPage(t, { host, url: "velm://localhost/#technician" });
    assert.equal(page.screen(), "technician", role);
    assert.equal(page.shown("back-row"), backRow);
    assert.equal(page.el("server-url-input").value, serverUrl ?? "");
    assert.equal(host.count("connect"), 0);
    assert.equal(page.net.requests.length, 0);
  }
  const host = shellHost({ role: "admin", status: "starting" });
  const page = await openPage(t, { host, url: "velm://localhost/#technician" });
  assert.equal(page.screen(), "connecting");
  assert.equal(host.count("connect"), 1);
});

test("a later #technician fragment opens the panel over a countdown, every time the menu sends it", async (t) => {
  const host = shellHost({ role: "client", serverUrl: SERVER });
  const page = await openPage(t, { host });
  assert.equal(page.screen(), "fallback");
  await page.advance(2000);
  await page.setHash("#technician");
  assert.equal(page.screen(), "technician");
  assert.ok(page.shown("back-row"));
  const requests = page.net.requests.length;
  await page.advance(20000);
  assert.equal(page.net.requests.length, requests, "the countdown stopped");

  await page.click("back-btn");
  assert.equal(page.screen(), "fallback");
  // The menu sends the same fragment again; it must still reach the page.
  await page.setHash("#technician");
  assert.equal(page.screen(), "technician");
});

test("a later #technician fragment is ignored on admin", async (t) => {
  const host = shellHost({ role: "admin", status: "starting" });
  const page = await openPage(t, { host });
  await page.setHash("#technician");
  assert.equal(page.screen(), "connecting");
});

test("a probe that ends after the technician panel opened changes nothing and hands nothing over", async (t) => {
  const net = new FakeNet();
  const reply = deferred();
  net.route(SERVER, () => reply.promise);
  const page = await openPage(t, { host: shellHost({ role: "tv", serverUrl: SERVER }), net });
  assert.equal(page.screen(), "connecting");
  await page.setHash("#technician");
  assert.equal(page.screen(), "technician");
  reply.resolve(healthy());
  await page.advance(1000);
  assert.deepEqual(page.navigations, []);
  assert.equal(page.screen(), "technician");

  // The same for a failing verdict: no fallback painted over the panel.
  const second = deferred();
  net.route(SERVER, () => second.promise);
  await page.click("back-btn");
  await page.setHash("#technician");
  second.resolve(foreign());
  await page.advance(10000);
  assert.equal(page.screen(), "technician");
  assert.equal(page.net.requests.length, 2);
});

async function technician(t, { role = "client", serverUrl = null, serverLaunch = null } = {}) {
  const host = shellHost({ role, serverUrl, serverLaunch });
  const net = new FakeNet();
  const page = await openPage(t, { host, net, url: "velm://localhost/#technician" });
  assert.equal(page.screen(), "technician");
  return { page, host, net, state: host.state };
}

test("addresses are saved as bare origins; anything but a full http(s) URL is refused", async (t) => {
  const cases = [
    ["  http:192.168.1.50:4200/tv/  ", "http://192.168.1.50:4200"],
    ["http://192.168.1.50:4200/", "http://192.168.1.50:4200"],
    ["HTTP://Shop.Local:80/admin?x=1#top", "http://shop.local"],
    ["https://shop.example:443/", "https://shop.example"],
    ["https://user:secret@shop.example:8443", "https://shop.example:8443"],
    ["http://[::1]:4200", "http://[::1]:4200"],
    ["\thttp://10.0.0.7:4200\n", "http://10.0.0.7:4200"],
    ["192.168.1.50:4200", URL_MALFORMED],
    ["shop.local", URL_MALFORMED],
    ["ftp://192.168.1.50", URL_MALFORMED],
    ["file:///etc/passwd", URL_MALFORMED],
    ["javascript:alert(1)", URL_MALFORMED],
    ["http://", URL_MALFORMED],
    ["http://exa mple.com", URL_MALFORMED],
    ["", URL_EMPTY],
    ["   \t ", URL_EMPTY],
  ];
  for (const [typed, expected] of cases) {
    for (const button of ["save-btn", "test-connection-btn"]) {
      const { page, host, net, state } = await technician(t);
      page.type(typed);
      await page.click(button);
      if (expected.startsWith("http")) {
        assert.equal(page.el("server-url-input").value, expected, `${JSON.stringify(typed)} via ${button}`);
        assert.equal(net.requests[0].url, `${expected}/api/health`);
        if (button === "save-btn") assert.deepEqual(state.saves, [{ serverUrl: expected, serverLaunch: null }]);
      } else {
        assert.equal(page.text("test-result"), expected, `${JSON.stringify(typed)} via ${button}`);
        assert.equal(page.el("server-url-input").value, typed, "a refused input is left as typed");
        assert.equal(host.count("save_config"), 0);
        assert.equal(net.requests.length, 0);
        assert.equal(page.screen(), "technician");
      }
    }
  }
});

test("a TV saved with a sloppy address connects and hands over to its /tv page", async (t) => {
  const { page, net, state } = await technician(t, { role: "tv" });
  net.route("http://192.168.1.50:4200", healthy);
  page.type(" http:192.168.1.50:4200/tv/ ");
  await page.click("save-btn");
  assert.deepEqual(state.record, { serverUrl: "http://192.168.1.50:4200", serverLaunch: null });
  assert.deepEqual(page.navigations, ["http://192.168.1.50:4200/tv"]);
});

test("Test connection reads the probe's verdict and disables its button while it runs", async (t) => {
  const cases = [
    [healthy, "Connected."],
    [recovery, "Connected."],
    [foreign, "Something else answered."],
    [null, "Unreachable."],
  ];
  for (const [reply, line] of cases) {
    const { page, net, host } = await technician(t, { serverUrl: OTHER });
    const answer = deferred();
    net.route(SERVER, () => answer.promise);
    page.type(SERVER);
    await page.click("test-connection-btn");
    assert.equal(page.text("test-result"), "Testing...");
    assert.equal(page.el("test-connection-btn").disabled, true);
    if (reply) answer.resolve(reply());
    else answer.reject(new TypeError("Failed to fetch"));
    await page.flush();
    assert.equal(page.text("test-result"), line);
    assert.equal(page.el("test-connection-btn").disabled, false);
    assert.equal(host.count("save_config"), 0, "a test saves nothing");
    assert.equal(page.screen(), "technician");
    assert.deepEqual(page.navigations, []);
  }
});

test("Test connection probes the typed address on admin too", async (t) => {
  const host = shellHost({ role: "admin", status: "running" });
  host.state.milestones = [{ step: "spawn", state: "fail", error: "no server launch plan", detail: null }];
  const net = new FakeNet();
  net.route(SERVER, healthy);
  const page = await openPage(t, { host, net });
  await page.advance(1000);
  await page.click("reconfigure-btn");
  page.type(SERVER);
  await page.click("test-connection-btn");
  assert.equal(page.text("test-result"), "Connected.");
  assert.equal(net.requests.at(-1).url, `${SERVER}/api/health`);
});

test("Test then Save: the test's late verdict is not written over Save's line", async (t) => {
  const { page, net } = await technician(t);
  const answers = [deferred(), deferred()];
  let next = 0;
  net.route(SERVER, () => answers[next++].promise);
  page.type(SERVER);
  await page.click("test-connection-btn");
  assert.equal(page.text("test-result"), "Testing...");
  await page.click("save-btn");
  assert.equal(page.screen(), "connecting");
  assert.equal(page.text("test-result"), "Saving...");
  answers[0].resolve(healthy());
  await page.flush();
  assert.equal(page.text("test-result"), "Saving...", "the test's verdict is silenced");
  assert.equal(page.el("test-connection-btn").disabled, false, "its button comes back all the same");
  answers[1].resolve(healthy());
  await page.flush();
  assert.deepEqual(page.navigations, [SERVER]);
});

test("Save keeps a serverLaunch set by hand, read right before the write", async (t) => {
  const { page, net, state } = await technician(t, { serverUrl: OTHER, serverLaunch: "dev" });
  net.route(SERVER, healthy);
  // Edited in the file by hand after the page started.
  state.record.serverLaunch = "bundled";
  page.type(SERVER);
  await page.click("save-btn");
  assert.deepEqual(state.saves, [{ serverUrl: SERVER, serverLaunch: "bundled" }]);
  assert.deepEqual(page.navigations, [SERVER]);
});

test("a Save that fails shows the reason when it is a non-blank string, and keeps the old address", async (t) => {
  const cases = [
    ["save_config", "  Permission denied (os error 13) \n", `${SAVE_FAILED} Permission denied (os error 13)`],
    ["save_config", "   ", SAVE_FAILED],
    ["save_config", new Error("internal"), SAVE_FAILED],
    ["save_config", { message: "object" }, SAVE_FAILED],
    ["save_config", undefined, SAVE_FAILED],
    ["get_config before", "busy", `${SAVE_FAILED} busy`],
    ["get_config after", "gone", `${SAVE_FAILED} gone`],
  ];
  for (const [where, rejection, line] of cases) {
    const { page, host, net, state } = await technician(t, { serverUrl: OTHER });
    net.route(OTHER, healthy);
    let reads = 0;
    const getConfig = () => ({ role: "client", ...state.record });
    if (where === "save_config") host.on("save_config", () => Promise.reject(rejection));
    if (where === "get_config before") host.on("get_config", () => (++reads === 1 ? Promise.reject(rejection) : getConfig()));
    if (where === "get_config after") host.on("get_config", () => (++reads === 2 ? Promise.reject(rejection) : getConfig()));
    page.type(SERVER);
    const saved = page.click("save-btn");
    assert.equal(page.el("save-btn").disabled, true);
    await saved;
    assert.equal(page.text("test-result"), line, where);
    assert.equal(page.screen(), "technician");
    assert.equal(page.el("save-btn").disabled, false);
    assert.equal(host.count("connect"), 0);
    // The page still holds the address it had: Back connects there.
    await page.click("back-btn");
    assert.deepEqual(page.navigations, [OTHER], where);
  }
});

test("Back drops what was typed and connects with the saved address; reopening shows it again", async (t) => {
  const { page, net } = await technician(t, { serverUrl: SERVER });
  page.type("http://10.231.0.99:4200");
  page.el("test-result").textContent = "Unreachable.";
  await page.click("back-btn");
  assert.equal(page.text("test-result"), "");
  assert.equal(page.screen(), "fallback");
  assert.equal(net.requests.at(-1).url, `${SERVER}/api/health`);
  await page.click("reconfigure-btn");
  assert.equal(page.el("server-url-input").value, SERVER);
  assert.ok(page.shown("back-row"));
});

test("opening the technician panel clears the diagnostics and test lines", async (t) => {
  const { page } = await technician(t, { serverUrl: SERVER });
  await page.click("back-btn");
  await page.click("diagnostics-btn");
  assert.notEqual(page.text("diagnostics-result"), "");
  await page.click("reconfigure-btn");
  assert.equal(page.text("diagnostics-result"), "");
  assert.equal(page.text("test-result"), "");
});

test("Save diagnostics names the file on the desktop, or says why it could not", async (t) => {
  const cases = [
    [() => "velm-diagnostics-2026-09-09-121359.txt", "Diagnostics saved to Desktop/velm-diagnostics-2026-09-09-121359.txt"],
    [() => Promise.reject("unknown path"), `${DIAGNOSTICS_FAILED} unknown path`],
    [() => Promise.reject("second time provided was later than self"), `${DIAGNOSTICS_FAILED} second time provided was later than self`],
    [() => Promise.reject(""), DIAGNOSTICS_FAILED],
    [() => Promise.reject(new Error("x")), DIAGNOSTICS_FAILED],
  ];
  for (const [answer, line] of cases) {
    const host = shellHost({ role: "tv", serverUrl: SERVER });
    const reply = deferred();
    host.on("save_diagnostics", () => reply.promise);
    const page = await openPage(t, { host });
    await page.click("diagnostics-btn");
    assert.equal(page.text("diagnostics-result"), "Saving...");
    assert.equal(page.el("diagnostics-btn").disabled, true);
    Promise.resolve()
      .then(answer)
      .then(reply.resolve, reply.reject);
    await page.flush();
    assert.equal(page.text("diagnostics-result"), line);
    assert.equal(page.el("diagnostics-btn").disabled, false);
  }
});

test("admin: the status line follows the supervisor and empties when the poll is refused", async (t) => {
  const host = shellHost({ role: "admin", status: "starting" });
  const page = await openPage(t, { host });
  assert.equal(page.text("server-status"), "server: starting");
  host.on("server_status", () => Promise.reject("busy"));
  await page.advance(1000);
  assert.equal(page.text("server-status"), "");
  assert.equal(page.screen(), "connecting");
});

test("client and TV never poll the supervisor and hand a healthy server the window at once", async (t) => {
  const host = shellHost({ role: "client", serverUrl: SERVER });
  const net = new FakeNet();
  net.route(SERVER, healthy);
  const page = await openPage(t, { host, net });
  assert.deepEqual(page.navigations, [SERVER]);
  await page.advance(10000);
  assert.equal(host.count("server_status"), 0);
  assert.equal(host.count("boot_milestones"), 0);
  assert.equal(page.navigations.length, 1);
});

test("a refused connect ends the attempt on the fallback panel, which keeps retrying", async (t) => {
  const host = shellHost({ role: "client", serverUrl: SERVER });
  host.on("connect", () => Promise.reject("command connect not allowed"));
  const page = await openPage(t, { host });
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), UNREACHABLE);
  assert.equal(page.net.requests.length, 0);
  await page.advance(5000);
  assert.equal(host.count("connect"), 2);
});

test("a refused get_config at start leaves the page blank and does nothing", async (t) => {
  const host = new FakeHost({ get_config: () => Promise.reject("not allowed"), connect: () => null });
  const page = await openPage(t, { host });
  await page.advance(10000);
  assert.equal(page.screen(), "blank");
  assert.equal(page.document.querySelector("[data-role-label]").textContent, "");
  assert.deepEqual(host.calls.map((call) => call.command), ["get_config"]);
});
