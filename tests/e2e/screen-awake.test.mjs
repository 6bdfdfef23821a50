// The screen kept awake while a TV display is up, on an X server whose screen saver works (Xorg
// with the dummy driver, `xset s 2 2`): velm-tv holds it off while its window is shown and lets
// go when it closes; a client terminal keeps the machine's own settings.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ADMIN_SERVER, World, freePort, sleep, waitFor } from './harness.mjs';
import { XDisplay } from './native.mjs';
import { openByClick } from './pages-support.mjs';

const skip = World.canRunXorg() ? false : 'Xorg with the dummy driver needs root';
const SAVER_SECONDS = 2;

async function windowShown(x, title) {
    return waitFor(`the window "${title}"`, () => x.windows({ name: `^${title}$` }).length > 0, { timeoutMs: 20000 });
}

// The saver's state every quarter second for the given time.
async function saverStates(x, ms) {
    const states = [];
    for (const end = Date.now() + ms; Date.now() < end; await sleep(250)) states.push(x.screenSaver());
    return states;
}

test('velm-tv keeps the X screen saver off while shown and lets it come on once closed; velm-client does not', { skip, timeout: 120_000 }, async (t) => {
    const world = await World.create({ display: 'xorg' });
    t.after(() => world.cleanup());
    const x = new XDisplay(world);
    x.setScreenSaver(SAVER_SECONDS, SAVER_SECONDS);
    // Nothing answers: both shells stay on their bootstrap page's countdown, which repaints
    // every second but is no input.
    const nowhere = `http://127.0.0.1:${await freePort()}`;

    world.writeConfig('tv', { serverUrl: nowhere });
    const tv = world.startShell('tv');
    await windowShown(x, 'Velm TV');
    x.key('shift');
    const held = await saverStates(x, 4 * SAVER_SECONDS * 1000);
    assert.ok(held.every((state) => state === 'off'), `while velm-tv was shown: ${held.join(' ')}`);

    process.kill(tv.pid, 'SIGTERM');
    await tv.exited;
    await waitFor('the saver to come on after velm-tv closed', () => x.screenSaver() === 'on', { timeoutMs: 4 * SAVER_SECONDS * 1000 });

    world.writeConfig('client', { serverUrl: nowhere });
    world.startShell('client');
    await windowShown(x, 'Velm Client');
    // Input wakes the screen; idle again, the saver comes on over the client as over anything.
    x.key('shift');
    await waitFor('the saver to come on over velm-client', () => x.screenSaver() === 'on', { timeoutMs: 4 * SAVER_SECONDS * 1000 });
});

test('admin: the TV window keeps the screen awake only while it is in full screen', { skip, timeout: 150_000 }, async (t) => {
    // Full screen is the window manager's to grant.
    const world = await World.create({ display: 'xorg', windowManager: 'openbox' });
    t.after(() => world.cleanup());
    const x = new XDisplay(world);
    x.setScreenSaver(SAVER_SECONDS, SAVER_SECONDS);
    const session = await world.openShell('admin');
    await waitFor('the handover', async () => (await session.url()).startsWith(`${ADMIN_SERVER}/admin`), { timeoutMs: 60000 });

    // Windowed, the TV window is one window among others: the saver comes on over it.
    await openByClick(session, '/tv');
    await windowShown(x, 'Velm TV');
    x.key('shift');
    await waitFor('the saver over the windowed TV window', () => x.screenSaver() === 'on', { timeoutMs: 4 * SAVER_SECONDS * 1000 });

    // Full screen (the page's own request, after a click on it), it holds the saver off.
    await openByClick(session, '/tv?fullscreen=1');
    const [tv] = x.windows({ name: '^Velm TV$' });
    await waitFor('the TV window in full screen', () => x.isFullscreen(tv));
    x.key('shift');
    const held = await saverStates(x, 4 * SAVER_SECONDS * 1000);
    assert.ok(held.every((state) => state === 'off'), `while in full screen: ${held.join(' ')}`);

    // Out of full screen again, it lets go.
    await openByClick(session, '/tv?fullscreen=1');
    await waitFor('the TV window out of full screen', () => !x.isFullscreen(tv));
    x.key('shift');
    await waitFor('the saver once the TV window left full screen', () => x.screenSaver() === 'on', { timeoutMs: 4 * SAVER_SECONDS * 1000 });
});
