// A dead web process in the real shell: a line on standard error naming the window and why, a
// new web process and the page shown again through the bootstrap page; three times within a
// minute at most, then the fallback and nothing more. A web process that dies takes
// WebKitWebDriver's session with it, so the shells run on their own here and the shop's side
// tells what the window does: the bootstrap page's probes and the shop page's own load.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { World, freePort, sleep, waitFor } from './harness.mjs';
import { collectOutput, killWebProcesses, linesOf, resettingPort, shopStandIn } from './recovery-support.mjs';

const LINE = 'velm: the web process of window "main" crashed; ';
const RELOADED = LINE + 'loading the page again';
const GAVE_UP = LINE + 'not loading it again: it ended three times within 60 s';

test('tv: a killed web process is replaced and the shop page shown again through the bootstrap page, three times a minute, then nothing more', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const shop = await shopStandIn();
    t.after(() => shop.stop());
    world.writeConfig('tv', { serverUrl: shop.url });
    const output = collectOutput(world.startShell('tv'));
    assert.notEqual(await shop.nextLoad(30000), null, 'handed over');

    const times = [];
    let before = [];
    for (let kill = 1; kill <= 3; kill++) {
        const killed = await killWebProcesses(world, 'tv');
        assert.ok(killed.every((pid) => !before.includes(pid)), 'a new web process each time');
        before = killed;
        const at = Date.now();
        const loaded = await shop.nextLoad();
        assert.notEqual(loaded, null, `kill ${kill}: shown again`);
        times.push(loaded - at);
        // Through the bootstrap page: its probe decided, then the handover to /tv.
        assert.ok(shop.count('/api/health', at) >= 1, `kill ${kill}: probed first`);
        assert.equal(shop.count('/tv', at), 1, `kill ${kill}`);
        assert.equal(linesOf(output.text, RELOADED).length, kill, output.text);
    }
    t.diagnostic(`web process killed to the shop page loaded: ${times.join(', ')} ms`);
    assert.ok(times.every((ms) => ms < 10000), `${times}`);

    // The fourth within the minute: the line says so and nothing is loaded or probed any more.
    await killWebProcesses(world, 'tv');
    const at = Date.now();
    await waitFor('the last line', () => linesOf(output.text, GAVE_UP).length === 1, { timeoutMs: 10000 });
    await sleep(7000);
    assert.deepEqual(shop.requests.filter((r) => r.at >= at), [], 'nothing by itself');
    assert.equal(linesOf(output.text, LINE).length, 4);
    // The window is still there, on the shell's own page.
    assert.equal(world.shellPids('tv').length, 1);
});

test('client: a web process killed on the bootstrap page itself starts that page again', { timeout: 90_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    // Every probe fails and is counted: the page sits in its countdown, one probe per 5 s.
    const broken = await resettingPort(await freePort());
    t.after(() => broken.stop());
    const port = broken.port;
    world.writeConfig('client', { serverUrl: `http://127.0.0.1:${port}` });
    const output = collectOutput(world.startShell('client'));
    await waitFor('two probes', () => broken.connections.length >= 2, { timeoutMs: 20000 });

    // Right after a probe, so the countdown would not probe again for about 5 s.
    const last = broken.connections.length;
    await waitFor('the next probe', () => broken.connections.length > last, { timeoutMs: 10000 });
    await killWebProcesses(world, 'client');
    const at = Date.now();
    await waitFor('the line', () => linesOf(output.text, RELOADED).length === 1, { timeoutMs: 10000 });
    // The page started again probes at once, well before the old countdown would have.
    await waitFor('a probe of the page started again', () => broken.connections.some((c) => c >= at), { timeoutMs: 4000 });
});
