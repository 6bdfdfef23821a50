// The health probe: one request to the health route turned into one of four verdicts,
// within a time limit that covers the body as well as the headers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeNet, SHOP_MARKER, json, never, openModule, stalledBody, text } from "./support/harness.mjs";

const BASE = "http://10.231.0.2:4200";

async function probeWith(t, reply) {
  const net = new FakeNet();
  net.route(BASE, reply);
  const page = await openModule(t, "boot-checklist.js", { net });
  return { page, net, probe: (timeoutMs = 3000) => page.modules.probeServer(BASE, timeoutMs) };
}

const verdicts = [
  ["200 with the marker", () => json(200, { service: SHOP_MARKER, status: "ok" }), "healthy"],
  ["201 with the marker", () => json(201, { service: SHOP_MARKER }), "healthy"],
  ["200 with another service", () => json(200, { service: "router-admin" }), "foreign"],
  ["200 without a service", () => json(200, { status: "ok" }), "foreign"],
  ["200 with a body that is not JSON", () => text(200, "<html>hello</html>"), "foreign"],
  ["200 with an empty body", () => text(200, ""), "foreign"],
  ["200 with JSON null", () => json(200, null), "foreign"],
  ["200 with the marker string alone", () => json(200, SHOP_MARKER), "foreign"],
  ["503 recovery with the marker", () => json(503, { status: "recovery", service: SHOP_MARKER }), "recovery"],
  ["503 recovery without the marker", () => json(503, { status: "recovery" }), "foreign"],
  ["503 recovery with another service", () => json(503, { status: "recovery", service: "other" }), "foreign"],
  ["503 with another status", () => json(503, { status: "starting", service: SHOP_MARKER }), "down"],
  ["503 with a body that is not JSON", () => text(503, "Service Unavailable"), "down"],
  ["404", () => json(404, { service: SHOP_MARKER }), "down"],
  ["500 with the marker", () => json(500, { service: SHOP_MARKER }), "down"],
  ["a refused connection", () => Promise.reject(new TypeError("Failed to fetch")), "down"],
  [
    "a body cut off by the network",
    () =>
      new Response(
        new ReadableStream({
          start(controller) {
            controller.enqueue(new TextEncoder().encode('{"service":'));
            controller.error(new TypeError("network error"));
          },
        }),
        { status: 200 },
      ),
    "down",
  ],
];

for (const [name, reply, expected] of verdicts) {
  test(`probe verdict: ${name} is ${expected}`, async (t) => {
    const { page, net, probe } = await probeWith(t, reply);
    assert.equal(await probe(), expected);
    assert.deepEqual(
      net.requests.map((request) => request.url),
      [`${BASE}/api/health`],
    );
    assert.equal(page.clock.pendingTimers, 0, "the time limit is disarmed");
  });
}

test("probe verdict: nothing listening at the address is down", async (t) => {
  const page = await openModule(t, "boot-checklist.js");
  assert.equal(await page.modules.probeServer("http://10.231.0.9:4200", 3000), "down");
});

test("a server that never answers is down at the time limit, and the request is aborted", async (t) => {
  const { page, net, probe } = await probeWith(t, never);
  let verdict = null;
  probe().then((value) => (verdict = value));
  await page.advance(2999);
  assert.equal(verdict, null, "still waiting before the limit");
  assert.equal(net.requests[0].signal.aborted, false);
  await page.advance(1);
  assert.equal(verdict, "down");
  assert.equal(net.requests[0].signal.aborted, true);
});

test("the limit covers the body: headers in time and a body that never ends is down at 3000 ms", async (t) => {
  const { page, net, probe } = await probeWith(t, () => stalledBody(200));
  let verdict = null;
  probe().then((value) => (verdict = value));
  await page.advance(2999);
  assert.equal(verdict, null);
  await page.advance(1);
  assert.equal(verdict, "down");
  assert.equal(net.requests[0].signal.aborted, true);
});

test("an answer just inside the limit counts; one just past it does not", async (t) => {
  const { page, net, probe } = await probeWith(t, () => new Promise((resolve) => setTimeout(() => resolve(json(200, { service: SHOP_MARKER })), 2999)));
  let verdict = null;
  probe().then((value) => (verdict = value));
  await page.advance(2999);
  assert.equal(verdict, "healthy");

  net.route(BASE, () => new Promise((resolve) => setTimeout(() => resolve(json(200, { service: SHOP_MARKER })), 3001)));
  verdict = null;
  probe().then((value) => (verdict = value));
  await page.advance(3000);
  assert.equal(verdict, "down");
  await page.advance(10);
  assert.equal(verdict, "down", "a late answer changes nothing");
});
