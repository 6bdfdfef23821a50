// The technician panel's list of announced shop servers, and a saved choice that follows its
// server to a new address.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeHost, FakeNet, foreign, healthy, openPage, shellHost } from "./support/harness.mjs";
import { UNREACHABLE } from "./support/texts.mjs";

const ID = "0123456789abcdef0123456789abcdef";
const OTHER_ID = "fedcba9876543210fedcba9876543210";
const KEY = "ab".repeat(32);
const OTHER_KEY = "cd".repeat(32);
const ADMIN = { name: "shop-admin", address: "10.231.0.2:4200", url: "http://10.231.0.2:4200", id: ID, verified: true, key: KEY };
const MOVED = { name: "shop-admin", address: "10.231.0.3:4200", url: "http://10.231.0.3:4200", id: ID, verified: true, key: KEY };
const IMPOSTOR = { name: "printer", address: "10.231.0.9:4300", url: "http://10.231.0.9:4300", id: ID, verified: false, key: null };
const EMPTY = "No shop servers found on this network yet.";
const HEADING = "Shop servers on this network";

function listed(page) {
  return [...page.el("discovery-list").querySelectorAll("li > button")];
}

// A client on its technician panel whose shell answers discovered_servers with `answer()`.
async function panelWith(t, answer, options = {}) {
  const host = shellHost({ role: "client", ...options });
  host.on("discovered_servers", answer);
  // With a saved address the panel is asked for, as the menu does.
  const url = options.serverUrl ? "velm://localhost/#technician" : "velm://localhost/";
  const page = await openPage(t, { host, net: options.net ?? new FakeNet(), url });
  assert.equal(page.screen(), "technician");
  return { host, page };
}

test("the list's states: as today without discovery, heading and empty line, one choice per server", async (t) => {
  const cases = [
    ["refused", () => Promise.reject("unknown command"), { section: false }],
    ["no daemon", () => ({ available: false, servers: [] }), { section: false }],
    ["not an object", () => "yes", { section: false }],
    ["nothing announced", () => ({ available: true, servers: [] }), { section: true, empty: true, entries: [] }],
    [
      "two servers and junk",
      () => ({
        available: true,
        servers: [
          ADMIN,
          { ...IMPOSTOR, id: null },
          { name: "evil", address: "x", url: "javascript:alert(1)", id: null },
          { name: "", address: "10.0.0.1:1", url: "http://10.0.0.1:1", id: null },
          { name: "<b>markup</b>", address: "10.0.0.2:80", url: "http://10.0.0.2", id: 7 },
          // Claims to be verified without an identifier or a key: not verified.
          { name: "claims", address: "10.0.0.3:80", url: "http://10.0.0.3", id: null, verified: true, key: KEY },
          null,
        ],
      }),
      {
        section: true,
        empty: false,
        entries: [
          "shop-admin 10.231.0.2:4200",
          "printer 10.231.0.9:4300 not verified",
          "<b>markup</b> 10.0.0.2:80 not verified",
          "claims 10.0.0.3:80 not verified",
        ],
      },
    ],
  ];
  for (const [name, answer, want] of cases) {
    const { host, page } = await panelWith(t, answer);
    assert.equal(host.count("discovered_servers"), 1, name);
    assert.equal(page.shown("discovery"), want.section, `${name}: section`);
    // The panel as it always was stays in place around the list.
    assert.ok(page.shown("server-url-input") && page.shown("save-btn") && page.shown("test-connection-btn"), name);
    if (!want.section) continue;
    assert.equal(page.text("discovery-heading"), HEADING);
    assert.equal(page.el("discovery-list").getAttribute("aria-labelledby"), "discovery-heading");
    assert.equal(page.shown("discovery-empty"), want.empty, `${name}: empty line`);
    assert.equal(page.text("discovery-empty"), EMPTY);
    const buttons = listed(page);
    assert.deepEqual(buttons.map((button) => button.textContent), want.entries, name);
    for (const button of buttons) {
      // Reachable by keyboard as plain buttons, never a form submit; text, never markup.
      assert.equal(button.type, "button");
      assert.equal(button.tabIndex, 0);
      assert.equal(button.querySelector("b"), null);
    }
  }
});

test("the list is refreshed while the panel is open, keeps the focus, and stops once the panel is left", async (t) => {
  let servers = [ADMIN];
  const { host, page } = await panelWith(t, () => ({ available: true, servers }), { serverUrl: MOVED.url });
  assert.equal(listed(page).length, 1);
  const first = listed(page)[0];
  first.focus();
  await page.advance(2000);
  assert.equal(host.count("discovered_servers"), 2);
  assert.equal(listed(page)[0], first, "an unchanged answer leaves the buttons alone");
  assert.equal(page.document.activeElement, first);

  servers = [{ ...IMPOSTOR, name: "a-printer" }, ADMIN];
  await page.advance(2000);
  assert.equal(host.count("discovered_servers"), 3);
  assert.deepEqual(listed(page).map((button) => button.textContent), ["a-printer 10.231.0.9:4300 not verified", "shop-admin 10.231.0.2:4200"]);
  assert.equal(page.document.activeElement, listed(page)[1], "the focus stays on the same server");

  servers = [];
  await page.advance(2000);
  assert.equal(listed(page).length, 0);
  assert.ok(page.shown("discovery-empty"));

  await page.click("back-btn");
  const calls = host.count("discovered_servers");
  await page.advance(10000);
  assert.equal(host.count("discovered_servers"), calls, "no refresh behind another panel");
});

test("a name with direction marks is shown as written and isolated from the rest of the line", async (t) => {
  const name = "evil-\u202Ename \u05E9\u05DC\u05D5\u05DD";
  const { page } = await panelWith(t, () => ({
    available: true,
    servers: [{ ...IMPOSTOR, name, address: "10.231.0.4:4304", url: "http://10.231.0.4:4304" }],
  }));
  const [button] = listed(page);
  const shown = button.querySelector(".server-choice-name");
  assert.equal(shown.tagName, "BDI");
  assert.equal(shown.textContent, name);
  assert.equal(button.querySelector(".server-choice-address").tagName, "BDI");
  assert.equal(button.textContent, `${name} 10.231.0.4:4304 not verified`);
});

test("a reply that arrives after the panel was left changes nothing", async (t) => {
  let answer;
  const { page } = await panelWith(t, () => new Promise((resolve) => (answer = resolve)), { serverUrl: MOVED.url });
  await page.click("back-btn");
  answer({ available: true, servers: [ADMIN] });
  await page.flush();
  assert.equal(page.shown("discovery"), false);
  assert.equal(listed(page).length, 0);
});

test("choosing a server fills the address; Save pins a verified one's key, unless the address was changed", async (t) => {
  const net = new FakeNet();
  net.route(ADMIN.url, healthy);
  net.route(IMPOSTOR.url, healthy);
  net.route("http://10.231.0.7:4200", healthy);
  for (const [server, edit, want] of [
    [ADMIN, null, { serverUrl: ADMIN.url, serverLaunch: null, announcedServerId: ID, announcedServerKey: KEY }],
    [ADMIN, "http://10.231.0.7:4200", { serverUrl: "http://10.231.0.7:4200", serverLaunch: null }],
    // Not verified: kept like a typed address, never followed.
    [IMPOSTOR, null, { serverUrl: IMPOSTOR.url, serverLaunch: null }],
  ]) {
    const { host, page } = await panelWith(t, () => ({ available: true, servers: [server] }), { net });
    page.el("test-result").textContent = "Unreachable.";
    listed(page)[0].click();
    await page.flush();
    assert.equal(page.el("server-url-input").value, server.url);
    assert.equal(page.text("test-result"), "", "an old verdict does not stand beside the new address");
    if (edit !== null) page.type(edit);
    await page.click("save-btn");
    assert.deepEqual(host.state.saves, [want]);
    await page.advance(1000);
    assert.deepEqual(page.navigations, [want.serverUrl]);
  }
});

test("the admin's technician panel lists nothing: it connects only to its own server", async (t) => {
  const host = shellHost({ role: "admin", status: "running" });
  host.on("discovered_servers", () => ({ available: true, servers: [ADMIN] }));
  const page = await openPage(t, { host });
  // The fallback's Technician panel button is the admin's way in.
  page.el("reconfigure-btn").click();
  await page.advance(5000);
  assert.equal(page.screen(), "technician");
  assert.equal(host.count("discovered_servers"), 0);
  assert.equal(page.shown("discovery"), false);
});

// A client whose saved address was chosen from the list (or typed, with id null; or chosen before
// keys were pinned, with key null).
function savedChoiceHost({ id = ID, key = KEY, servers }) {
  const record = { serverUrl: ADMIN.url, serverLaunch: null, announcedServerId: id, announcedServerKey: key };
  const host = new FakeHost({
    get_config: () => {
      const answer = { role: "client", serverUrl: record.serverUrl, serverLaunch: null };
      if (record.announcedServerId !== null) answer.announcedServerId = record.announcedServerId;
      if (record.announcedServerKey !== null) answer.announcedServerKey = record.announcedServerKey;
      return answer;
    },
    connect: () => null,
    server_status: () => "not-started",
    discovered_servers: () => ({ available: true, servers }),
    follow_server: (args) => {
      record.serverUrl = args.serverUrl;
      return null;
    },
  });
  host.record = record;
  return host;
}

test("a chosen address that stopped answering follows its server to where it answers as the shop server", async (t) => {
  const host = savedChoiceHost({ servers: [ADMIN, IMPOSTOR, MOVED] });
  const net = new FakeNet();
  net.route(IMPOSTOR.url, foreign); // the same identifier, but not the shop server
  net.route(MOVED.url, healthy);
  const page = await openPage(t, { host, net });
  await page.advance(1000);
  assert.deepEqual(
    host.calls.filter((call) => call.command === "follow_server").map((call) => call.args),
    [{ serverUrl: MOVED.url }],
  );
  assert.equal(net.count(IMPOSTOR.url), 0, "an unverified announcement is not even asked");
  assert.deepEqual(page.navigations, [MOVED.url]);
  assert.equal(host.record.serverUrl, MOVED.url);
});

test("nothing is followed for a typed address, another identifier or key, an unverified announcement, or a server that never answers as the shop", async (t) => {
  const cases = [
    ["typed address", { id: null, servers: [MOVED] }, [MOVED.url]],
    ["chosen before keys were pinned", { key: null, servers: [MOVED] }, [MOVED.url]],
    ["another identifier", { servers: [{ ...MOVED, id: OTHER_ID }] }, [MOVED.url]],
    ["another key", { servers: [{ ...MOVED, key: OTHER_KEY }] }, [MOVED.url]],
    ["not verified", { servers: [{ ...MOVED, verified: false, key: null }] }, [MOVED.url]],
    ["only an impostor", { servers: [IMPOSTOR] }, [IMPOSTOR.url]],
    ["not announced elsewhere", { servers: [ADMIN] }, []],
  ];
  for (const [name, options, routed] of cases) {
    const host = savedChoiceHost(options);
    const net = new FakeNet();
    for (const url of routed) net.route(url, url === IMPOSTOR.url ? foreign : healthy);
    const page = await openPage(t, { host, net });
    await page.advance(1000);
    assert.equal(page.screen(), "fallback", name);
    assert.equal(page.text("fallback-reason"), UNREACHABLE, name);
    assert.equal(host.count("follow_server"), 0, name);
    assert.deepEqual(page.navigations, [], name);
    if (name === "typed address" || name.startsWith("chosen before"))
      assert.equal(host.count("discovered_servers"), 0, "nothing to follow: nothing asked");
  }
});

test("the retry loop follows a server that is announced only later", async (t) => {
  const servers = [];
  const host = savedChoiceHost({ servers });
  const net = new FakeNet();
  net.route(MOVED.url, healthy);
  const page = await openPage(t, { host, net });
  await page.advance(1000);
  assert.equal(page.screen(), "fallback");
  servers.push(MOVED);
  await page.advance(5000);
  assert.deepEqual(page.navigations, [MOVED.url]);
  assert.equal(host.count("follow_server"), 1);
});
