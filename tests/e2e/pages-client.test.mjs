// The bootstrap page on a client machine in the real shell: the first start asks for the
// address and makes no request, Save stores the bare origin and hands over to a test host, and
// the "#technician" fragment opens the panel at load and as later fragment changes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { World, freePort, sleep } from './harness.mjs';
import { Atspi, menuBar } from './native.mjs';
import {
    TEXTS,
    click,
    record,
    requestCounter,
    screenshot,
    snapshot,
    startServer,
    testHost,
    typeInto,
    waitForPage,
} from './pages-support.mjs';

test('client: no saved address gives the technician panel and no request; Save stores the origin and hands over', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    // The admin shell's fixed address is the one a wrong default would go to.
    const strayRequests = await requestCounter(t, '127.0.0.1', 4200);
    const host = testHost(t);
    const server = await startServer(world, { host: host.address, port: 4200, netns: host.netns });

    const session = await world.openShell('client');
    const first = await waitForPage(session, 'the technician panel', (s) => s.technician);
    await screenshot(session, 'technician-client');
    // Long enough for a connect attempt to have shown itself, had the page made one.
    await sleep(1500);
    const settled = await snapshot(session);
    for (const state of [first, settled]) {
        assert.equal(state.subtitle, 'Client terminal');
        assert.equal(state.technician, true);
        assert.equal(state.connecting, false);
        assert.equal(state.fallback, false);
        assert.equal(state.footer, true, 'the footer goes with the technician panel');
        assert.equal(state.backRow, false, 'nothing to go back to on a machine never configured');
        assert.equal(state.input, '');
        assert.deepEqual(state.remoteRequests, [], 'the page made no request');
    }
    assert.deepEqual(strayRequests, []);
    assert.equal(fs.existsSync(world.configFile('client')), false, 'nothing was written');

    // Slashes missing, a path and a trailing slash, white space around: the origin is what counts.
    await typeInto(session, '#server-url-input', ` http:${host.address}:4200/tv/ `);
    await click(session, '#save-btn');
    const landed = await waitForPage(session, 'the handover to the test host', (s) => !s.href.startsWith('velm:'));
    assert.equal(landed.href, `${server.url}/`);
    assert.equal(landed.title, 'Fake shop: /');
    assert.equal(
        fs.readFileSync(world.configFile('client'), 'utf8'),
        `{\n  "serverUrl": "http://${host.address}:4200",\n  "serverLaunch": null\n}`,
    );
    assert.deepEqual(strayRequests, []);
});

test('client: "#technician" opens the panel at load and at every later fragment change', { timeout: 120_000 }, async (t) => {
    const world = await World.create({ accessibility: true });
    t.after(() => world.cleanup());
    const atspi = await Atspi.start(world);
    let server = await startServer(world, { port: await freePort() });
    world.writeConfig('client', { serverUrl: server.url });

    const session = await world.openShell('client', { waitForPage: false });
    await waitForPage(session, 'the handover', (s) => s.href === `${server.url}/`);

    // "Change Server Address..." from the server's page: the shell loads its page with the
    // fragment (no page of the server could). The page opens the panel and does not connect.
    const [pid] = world.shellPids('client');
    const { entry } = await menuBar(atspi, { pid });
    await atspi.click(entry('Change Server Address...'));
    const opened = await record(session, (s) => s.technician, { timeoutMs: 15000 });
    let panel = opened.at(-1);
    await sleep(1000);
    for (const state of [panel, await snapshot(session)]) {
        assert.equal(state.technician, true);
        assert.equal(state.backRow, true, 'an address is saved, so Back is offered');
        assert.equal(state.footer, true);
        assert.equal(state.input, server.url);
        assert.deepEqual(state.remoteRequests, [], 'no connect attempt');
    }
    assert.ok(opened.every((s) => !s.connecting && !s.fallback), 'the panel was the only screen');
    // Acted on and dropped, so the next menu use is a change again.
    assert.equal(panel.href, 'velm://localhost/');

    // A hand edit while the panel is up; Save reads the file again right before writing it.
    fs.writeFileSync(world.configFile('client'), JSON.stringify({ serverUrl: server.url, serverLaunch: 'bundled' }));

    // Back with the server gone: the fallback panel counts down.
    await server.stop();
    await click(session, '#back-btn');
    const fallback = await waitForPage(session, 'the fallback panel', (s) => s.fallback);
    assert.equal(fallback.reason, TEXTS.unreachable);
    assert.equal(fallback.target, `Server address: ${new URL(server.url).host}`);
    assert.equal(fallback.hints, true);
    assert.equal(fallback.output, false, 'no server output box on a client');
    assert.match(fallback.countdown, /^Retrying in [0-5]s\.\.\.$/);
    await screenshot(session, 'fallback-client');
    const fallbackShownAt = Date.now();

    // The menu while the bootstrap page shows: a same-document fragment change.
    await session.navigate('velm://localhost/#technician');
    panel = await waitForPage(session, 'the panel by a fragment change', (s) => s.technician);
    assert.equal(panel.href, 'velm://localhost/');
    assert.equal(panel.input, server.url);
    await screenshot(session, 'technician-client-back');
    // The countdown was running; it must not pull the window off the panel when it would have run out.
    await sleep(Math.max(0, fallbackShownAt + 6500 - Date.now()));
    panel = await snapshot(session);
    assert.equal(panel.technician, true, 'the stopped countdown started no attempt');
    assert.equal(panel.connecting || panel.fallback, false);

    // Twice in a row: the same fragment again while the panel is up opens it afresh.
    await typeInto(session, '#server-url-input', 'http://typed.but.not.saved');
    await session.navigate('velm://localhost/#technician');
    await waitForPage(session, 'the panel opened again', (s) => s.technician && s.input === server.url);

    // And after leaving it again.
    await click(session, '#back-btn');
    await waitForPage(session, 'the fallback panel again', (s) => s.fallback);
    await session.navigate('velm://localhost/#technician');
    await waitForPage(session, 'the panel by a second change', (s) => s.technician && s.href === 'velm://localhost/');

    // Save from the panel keeps the hand-set launch mode and hands over to the new address.
    server = await startServer(world, { port: await freePort() });
    await typeInto(session, '#server-url-input', server.url);
    await click(session, '#save-btn');
    await waitForPage(session, 'the handover to the new address', (s) => s.href === `${server.url}/`);
    assert.equal(
        fs.readFileSync(world.configFile('client'), 'utf8'),
        `{\n  "serverUrl": "${server.url}",\n  "serverLaunch": "bundled"\n}`,
    );
});
