// The bootstrap page on a TV machine in the real shell: the retry loop names what answers at the
// saved address (nothing, something foreign, a server in recovery) and keeps counting down, and
// the server coming up during a countdown is handed over at the next attempt, to "/tv".
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { World, freePort } from './harness.mjs';
import { TEXTS, record, screenshot, startServer } from './pages-support.mjs';

const COUNTDOWN = /^Retrying in ([0-5])s\.\.\.$/;

function secondsLeft(state) {
    const match = COUNTDOWN.exec(state.countdown ?? '');
    return state.fallback && match ? Number(match[1]) : null;
}

// Waits for the fallback panel with the reason, then for its countdown to reach `until` seconds,
// and answers the states seen on the way.
async function countdownWith(session, reason, until) {
    const states = await record(
        session,
        (s) => s.fallback && s.reason === reason && secondsLeft(s) !== null && secondsLeft(s) <= until,
        { timeoutMs: 20000 },
    );
    const shown = states.filter((s) => s.fallback && s.reason === reason);
    const seconds = shown.map(secondsLeft);
    // Counting down, never up, while the reason stands.
    for (let i = 1; i < seconds.length; i++) assert.ok(seconds[i] <= seconds[i - 1], `countdown ${seconds}`);
    return shown.at(-1);
}

test('tv: nothing, a foreign answerer and a recovering server are named and retried; the server coming up is handed over to /tv', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const port = await freePort();
    const address = `http://127.0.0.1:${port}`;
    world.writeConfig('tv', { serverUrl: address });

    const session = await world.openShell('tv');
    const down = await countdownWith(session, TEXTS.unreachable, 2);
    assert.equal(down.subtitle, 'TV display');
    assert.equal(down.target, `Server address: 127.0.0.1:${port}`);
    assert.equal(down.hints, true);
    assert.equal(down.output, false);
    assert.equal(down.technician || down.connecting, false);

    // Something that is not the shop server takes the address while the countdown runs.
    const foreign = await startServer(world, { port, args: ['--health', 'foreign'] });
    const named = await countdownWith(session, TEXTS.foreignServer, 2);
    assert.equal(named.target, `Server address: 127.0.0.1:${port}`);
    assert.equal(named.hints, true);
    // The probes are on the page's record of its requests, which is how the client test sees none.
    assert.ok(named.remoteRequests.includes(`${address}/api/health`), named.remoteRequests.join(' '));
    await screenshot(session, 'fallback-tv-foreign');

    await foreign.stop();
    const recovery = await startServer(world, { port, args: ['--health', 'recovery'] });
    await countdownWith(session, TEXTS.recoveryNeedsAdmin, 2);

    // The shop server is up now: the next attempt, when the countdown runs out, hands over.
    await recovery.stop();
    await startServer(world, { port });
    const upAt = Date.now();
    const states = await record(session, (s) => !s.href.startsWith('velm:'), { timeoutMs: 15000 });
    const last = states.at(-1);
    assert.equal(last.href, `${address}/tv`);
    assert.equal(last.title, 'Fake shop: /tv');
    const waited = states.filter((s) => s.href.startsWith('velm:'));
    assert.ok(
        waited.some((s) => s.reason === TEXTS.recoveryNeedsAdmin && secondsLeft(s) !== null),
        'the countdown was still running when the server came up',
    );
    assert.ok(Date.now() - upAt < 10000, 'handed over at the next attempt');
});
