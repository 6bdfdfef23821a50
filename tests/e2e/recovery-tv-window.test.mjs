// The admin machine's TV window left alone for days: a web process that dies there is replaced
// and the TV page loaded again, a lost server shows the small reconnecting page that tries the
// address every 5 s and goes back to "/tv" once it answers; the main window is not touched.
// The TV page is a stand-in that reports its loads, since WebKitWebDriver drives only the main
// window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ADMIN_SERVER, World, sleep, waitFor } from './harness.mjs';
import { openByClick } from './pages-support.mjs';
import { linesOf, resettingPort, shopStandIn, webProcesses } from './recovery-support.mjs';

const RELOADED = 'velm: the web process of window "tv" crashed; loading the page again';
const RECONNECT_MS = 5000;

// The TV window's web process: the one that came with it.
async function tvWebProcess(shell, before) {
    return waitFor('the TV window\'s web process', () => {
        const fresh = webProcesses(shell).filter((pid) => !before.includes(pid));
        return fresh.length === 1 ? fresh[0] : null;
    });
}

test('admin TV window: a killed web process loads /tv again; a lost server shows the reconnecting page until /tv answers; the main window stays', { timeout: 150_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const shop = await shopStandIn();
    t.after(() => shop.stop().catch(() => {}));
    world.writeConfig('admin', { serverUrl: shop.url });
    const session = await world.openShell('admin');
    const main = `${ADMIN_SERVER}/admin/login`;
    await waitFor('the handover', async () => (await session.url()) === main, { timeoutMs: 60000 });
    const [shell] = world.shellPids('admin');
    const mainProcesses = webProcesses(shell);

    // A page's request for /tv, after a click on it, opens the shell's TV window on the saved
    // server.
    const opened = shop.nextLoad(30000);
    await openByClick(session, '/tv');
    assert.notEqual(await opened, null, 'the TV window shows /tv');
    assert.equal(shop.count('/tv'), 1);
    let tv = await tvWebProcess(shell, mainProcesses);

    // Its web process killed: a line, a new process, /tv again; nothing of the main window's.
    let at = Date.now();
    const reloaded = shop.nextLoad(15000);
    process.kill(tv, 'SIGKILL');
    assert.notEqual(await reloaded, null, 'shown again');
    assert.equal(shop.count('/tv', at), 1);
    await waitFor('the line', () => linesOf(world.shellOutput, RELOADED).length === 1, { timeoutMs: 5000 });
    tv = await tvWebProcess(shell, [...mainProcesses, tv]);
    assert.equal(await session.url(), main, 'the main window kept its page and its session');

    // The server goes; the TV page has to load again (its process ends once more): the
    // reconnecting page, and a try of the address every 5 s, each reset.
    await shop.stop();
    const broken = await resettingPort(shop.port);
    at = Date.now();
    process.kill(tv, 'SIGKILL');
    await waitFor('the lost server', () => linesOf(world.shellOutput, 'velm: window "tv" lost the server at ').length >= 1, { timeoutMs: 15000 });
    const first = broken.connections.length;
    await sleep(2.2 * RECONNECT_MS);
    const tries = broken.connections.length - first;
    assert.ok(tries >= 1 && tries <= 4, `${tries} tries in ${2.2 * RECONNECT_MS} ms`);

    // Back: the next try finds /tv.
    await broken.stop();
    const back = shop.nextLoad(RECONNECT_MS + 10000);
    await shop.start();
    const upAt = Date.now();
    assert.notEqual(await back, null, 'the TV page once the server answered');
    t.diagnostic(`/tv shown again ${Date.now() - upAt} ms after the server came back`);
    assert.equal(await session.url(), main, 'the main window never left its page');
});
