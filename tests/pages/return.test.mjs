// Coming back after the handover: the shell sends the window to the bootstrap page with a
// query saying why; the page says so and connects as at start-up, waits one countdown first,
// or waits for a person, as the query asks. The TV window's reconnecting page likewise.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeNet, healthy, openModule, openPage, shellHost } from "./support/harness.mjs";
import { RETRY_MANUAL, RETRY_STOPPED, UNREACHABLE } from "./support/texts.mjs";

const SERVER = "http://10.231.0.2:4200";
const LOST_SERVER = "Lost the connection to the server.";
const WEB_PROCESS = "The page stopped unexpectedly and was loaded again.";
const CONNECTION_DROPPING = "The connection to the server keeps dropping.";
const PAGE_KEEPS_STOPPING = "The page keeps stopping. Call Velm for help.";

async function cameBack(t, query, { role = "tv", net = new FakeNet() } = {}) {
  const host = shellHost({ role, serverUrl: SERVER, status: "running" });
  const page = await openPage(t, { host, net, url: `velm://localhost/${query}` });
  return { page, host, net };
}

test("a plain start shows no note; an unknown reason is a plain start", async (t) => {
  for (const query of ["", "?back=", "?back=elsewhere&retry=stopped", "?retry=stopped"]) {
    const net = new FakeNet();
    net.route(SERVER, healthy);
    const { page, host } = await cameBack(t, query, { net });
    assert.equal(page.shown("back-note"), false, query);
    assert.equal(host.count("connect"), 1, query);
    await page.flush();
    assert.deepEqual(page.navigations, [`${SERVER}/tv`], query);
  }
});

test("back from a lost server or a dead web process: the note says which, and the page connects at once", async (t) => {
  for (const [query, note] of [
    ["?back=server", LOST_SERVER],
    ["?back=web-process", WEB_PROCESS],
  ]) {
    const net = new FakeNet();
    const { page, host } = await cameBack(t, query, { net });
    assert.equal(page.text("back-note"), note);
    assert.ok(page.shown("back-note"));
    assert.equal(host.count("connect"), 1);
    assert.equal(net.count(SERVER), 1, "probed at once, as at start-up");
    // Still down: the ordinary fallback and countdown, with the note kept above them.
    assert.equal(page.screen(), "fallback");
    assert.equal(page.text("fallback-reason"), UNREACHABLE);
    assert.equal(page.text("retry-countdown"), "Retrying in 5s...");
    assert.ok(page.shown("back-note"));
    // Back up: handed over at the next attempt.
    net.route(SERVER, healthy);
    await page.advance(5000);
    await page.flush();
    assert.deepEqual(page.navigations, [`${SERVER}/tv`]);
  }
});

test("retry=countdown: the fallback first, then attempts under the page's own rules", async (t) => {
  const { page, host, net } = await cameBack(t, "?back=server&retry=countdown");
  assert.equal(host.count("connect"), 0);
  assert.equal(net.requests.length, 0, "no request before the countdown has run");
  assert.equal(page.screen(), "fallback");
  assert.equal(page.text("fallback-reason"), CONNECTION_DROPPING);
  assert.equal(page.text("back-note"), LOST_SERVER);
  assert.equal(page.text("retry-countdown"), "Retrying in 5s...");
  await page.advance(4000);
  assert.equal(net.requests.length, 0);
  await page.advance(1000);
  assert.equal(host.count("connect"), 1);
  assert.equal(net.requests.length, 1);
  // Failed again: the generic line now, since that attempt named nothing.
  await page.flush();
  assert.equal(page.text("fallback-reason"), UNREACHABLE);
});

test("retry=stopped: the fallback without automatic retries until a person presses Retry now", async (t) => {
  for (const [role, countdown] of [
    ["tv", RETRY_STOPPED],
    ["client", RETRY_STOPPED],
    ["admin", RETRY_MANUAL],
  ]) {
    const net = new FakeNet();
    const { page, host } = await cameBack(t, "?back=web-process&retry=stopped", { role, net });
    assert.equal(page.screen(), "fallback", role);
    assert.equal(page.text("fallback-reason"), PAGE_KEEPS_STOPPING, role);
    assert.equal(page.text("retry-countdown"), countdown, role);
    assert.equal(page.text("back-note"), WEB_PROCESS, role);
    assert.equal(page.shown("boot-checklist"), false, role);
    await page.advance(120_000);
    assert.equal(host.count("connect"), 0, `${role}: nothing by itself`);
    assert.equal(net.requests.filter((r) => r.url.startsWith("http://") && !r.url.includes("127.0.0.1")).length, 0);

    if (role === "admin") continue;
    net.route(SERVER, healthy);
    await page.click("retry-btn");
    assert.equal(host.count("connect"), 1, role);
    assert.deepEqual(page.navigations, [role === "tv" ? `${SERVER}/tv` : SERVER], role);
  }
});

test("after Retry now from a stopped page, failures count a fresh run of ten automatic retries", async (t) => {
  const { page, net } = await cameBack(t, "?back=web-process&retry=stopped");
  await page.click("retry-btn");
  for (let cycle = 1; cycle <= 10; cycle++) {
    assert.match(page.text("retry-countdown"), /^Retrying in 5s\.\.\.$/, `cycle ${cycle}`);
    await page.advance(5000);
    await page.flush();
  }
  assert.equal(page.text("retry-countdown"), RETRY_STOPPED);
  assert.equal(net.requests.length, 11);
});

test("the technician panel puts the note away", async (t) => {
  const { page } = await cameBack(t, "?back=server");
  assert.ok(page.shown("back-note"));
  await page.click("reconfigure-btn");
  assert.equal(page.screen(), "technician");
  assert.equal(page.shown("back-note"), false);
});

// The reconnecting page of the admin's TV window, loaded on its own.
async function openReconnecting(t, query) {
  const page = await openModule(t, "reconnecting.js", {
    url: `velm://localhost/reconnecting.html${query}`,
    documentName: "reconnecting.html",
  });
  page.click = (id) => page.el(id).click();
  return page;
}

test("reconnecting page: says it reconnects to the TV address, with no button while the shell retries", async (t) => {
  const page = await openReconnecting(t, `?to=${encodeURIComponent(`${SERVER}/tv`)}`);
  assert.equal(page.text("reconnecting-reason"), LOST_SERVER);
  assert.equal(page.text("reconnecting-target"), "Server address: 10.231.0.2:4200");
  assert.equal(page.text("reconnecting-line"), "Reconnecting: trying again every 5 seconds.");
  assert.equal(page.shown("reconnecting-stopped"), false);
});

test("reconnecting page, stopped: Retry now goes to the TV address, and only to a web address", async (t) => {
  const good = await openReconnecting(t, `?to=${encodeURIComponent(`${SERVER}/tv`)}&retry=stopped`);
  assert.equal(good.text("reconnecting-reason"), PAGE_KEEPS_STOPPING);
  assert.equal(good.text("reconnecting-line"), RETRY_STOPPED);
  assert.ok(good.shown("reconnecting-stopped"));
  good.click("reconnect-btn");
  assert.deepEqual(good.navigations, [`${SERVER}/tv`]);

  for (const to of ["javascript:alert(1)", "velm://localhost/", "file:///etc/passwd", "not a url", ""]) {
    const page = await openReconnecting(t, `?to=${encodeURIComponent(to)}&retry=stopped`);
    assert.equal(page.shown("reconnecting-stopped"), false, to);
    assert.equal(page.text("reconnecting-target"), "", to);
    page.click("reconnect-btn");
    assert.deepEqual(page.navigations, [], to);
  }
});
