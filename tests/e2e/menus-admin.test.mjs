// The admin machine's TV window: its menu entries following the main window's page and the TV
// window within about a second, opening it on the second monitor with the admin identity and
// its own menu, full screen from both menus, and the main window's new-window policy. Driven
// through the accessibility tree, X and a fake shop server that records every request.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, sleep, waitFor } from './harness.mjs';
import { Atspi, XDisplay, menuBar } from './native.mjs';
import { click, openByClick } from './pages-support.mjs';

const skip = World.canRunXorg() ? false : 'Xorg with the dummy driver needs root';

// About a second, as the entries promise, with room for a loaded machine.
const SOON_MS = 3000;

function requests(log) {
    try {
        return fs
            .readFileSync(log, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line));
    } catch {
        return [];
    }
}

// Closed as a person would, through the window manager; asked again while a loaded machine
// lets a key go by.
async function closeWindow(x, window, isOpen) {
    await waitFor('the window to close', async () => {
        if (isOpen()) x.key('alt+F4', { window });
        await sleep(1000);
        return !isOpen();
    }, { timeoutMs: 30000 });
}

async function adminShell(t) {
    const world = await World.create({ display: 'xorg', monitors: 2, windowManager: 'openbox', accessibility: true });
    t.after(() => world.cleanup());
    const log = path.join(world.root, 'requests.log');
    world.env.VELM_FAKE_SERVER_ARGS = `--request-log ${log} --report-identity`;
    const atspi = await Atspi.start(world);
    const x = new XDisplay(world);
    const session = await world.openShell('admin');
    const [pid] = world.shellPids('admin');
    const main = await x.waitForWindow({ name: '^Velm Admin$', pid });
    const bar = await menuBar(atspi, { pid });
    const state = async () => {
        const { entries } = await menuBar(atspi, { handle: bar.bar });
        return Object.fromEntries(entries.map((e) => [e.name, { enabled: e.enabled, checked: e.checked }]));
    };
    const tvWindows = () => x.windows({ name: '^Velm TV$', pid });
    return { world, log, atspi, x, session, pid, main, bar, state, tvWindows };
}

test('admin: "Open TV window" follows the admin pages; the TV window opens once, on the second monitor, and full screen follows both menus', { skip, timeout: 240_000 }, async (t) => {
    const { world, log, atspi, x, session, pid, bar, state, tvWindows } = await adminShell(t);
    const openTv = bar.entry('Open TV window');
    const tvFull = bar.entry('Toggle TV Full Screen');

    // The bootstrap page, then the server's login page: no admin page yet.
    assert.equal((await state())['Open TV window'].enabled, false);
    await waitFor('the hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });
    await sleep(1500);
    assert.equal((await state())['Open TV window'].enabled, false);
    await session.navigate(`${ADMIN_SERVER}/admin/orders`);
    await atspi.waitFor(openTv, { enabled: true }, { timeoutMs: SOON_MS });
    // A document changing its own address counts too.
    await session.execute("history.pushState(null, '', '/admin/login');");
    await atspi.waitFor(openTv, { enabled: false }, { timeoutMs: SOON_MS });
    await session.execute("history.pushState(null, '', '/admin/customers');");
    await atspi.waitFor(openTv, { enabled: true }, { timeoutMs: SOON_MS });

    // A saved address with trailing slashes: the TV page of that server, at "/tv".
    world.writeConfig('admin', { serverUrl: `${ADMIN_SERVER}//`, serverLaunch: null });
    const before = Date.now();
    await atspi.click(openTv);
    const tv = await x.waitForWindow({ name: '^Velm TV$', pid });
    const tvPage = await waitFor('the TV page', () => requests(log).find((r) => r.ms >= before && r.url.startsWith('/tv')));
    assert.equal(tvPage.url, '/tv');
    const identity = await waitFor('the TV page to report its identity', () =>
        requests(log).find((r) => r.ms >= tvPage.ms && r.url.startsWith('/api/identity')),
    );
    assert.equal(
        decodeURIComponent(identity.url.split('shell=')[1]),
        JSON.stringify({ version: '2.0.0', role: 'admin' }),
    );

    // At the second monitor's corner, the page at 1280 x 720 below its own two-entry bar.
    const tvFrame = await atspi.find({ pid, role: 'frame', name: 'Velm TV', timeoutMs: 10000 });
    const tvBar = await menuBar(atspi, { handle: tvFrame });
    assert.deepEqual(
        tvBar.entries.map((e) => [e.role, e.name, e.enabled]),
        [
            ['menu item', 'Toggle Full Screen', true],
            ['menu item', 'Check for Updates...', true],
        ],
    );
    // The frame's corner is where the shell asked for; openbox names the frame a moment later.
    const frame = await waitFor('the frame extents', () => {
        const extents = x.frameExtents(tv);
        return extents.top > 0 && extents;
    });
    const geometry = x.geometry(tv);
    // openbox counts the frame once more on a position asked for before the window shows: the
    // corner lands at most one frame's width off, still on the second monitor's corner.
    const corner = [geometry.x - frame.left, geometry.y - frame.top];
    const where = JSON.stringify({ geometry, frame });
    assert.ok(corner[0] >= 1920 && corner[0] <= 1920 + frame.left, where);
    assert.ok(corner[1] >= 0 && corner[1] <= frame.top, where);
    assert.equal(geometry.width, 1280);
    assert.equal(geometry.height, 720 + (await atspi.extents(tvBar.bar)).height);
    await atspi.waitFor(tvFull, { enabled: true, checked: false }, { timeoutMs: SOON_MS });

    // Again: the same window comes forward, no second one.
    x.activate((await x.waitForWindow({ name: '^Velm Admin$', pid })));
    await atspi.click(openTv);
    await waitFor('the TV window to take the focus', () => x.focusedWindow().id === tv);
    assert.deepEqual(tvWindows(), [tv]);

    // Full screen from the TV window's own menu: its bar goes, the admin's entry is checked.
    await atspi.click(tvBar.entry('Toggle Full Screen'));
    await waitFor('the TV window in full screen', () => x.isFullscreen(tv));
    await atspi.waitFor(tvBar.bar, { showing: false });
    await atspi.waitFor(tvFull, { enabled: true, checked: true }, { timeoutMs: SOON_MS });
    // And back from the admin's menu: the same bar returns.
    await atspi.click(tvFull);
    await waitFor('the TV window windowed', () => !x.isFullscreen(tv));
    await atspi.waitFor(tvBar.bar, { showing: true });
    await atspi.waitFor(tvFull, { enabled: true, checked: false }, { timeoutMs: SOON_MS });

    // Closed in full screen: the entry is disabled and unchecked.
    await atspi.click(tvFull);
    await atspi.waitFor(tvFull, { checked: true }, { timeoutMs: SOON_MS });
    await closeWindow(x, tv, () => tvWindows().length > 0);
    await atspi.waitFor(tvFull, { enabled: false, checked: false }, { timeoutMs: SOON_MS });

    // An address that does not parse opens nothing and says nothing.
    world.writeConfig('admin', { serverUrl: 'http://exa mple:4200', serverLaunch: null });
    await atspi.click(openTv);
    await sleep(1500);
    assert.deepEqual(tvWindows(), []);
    assert.deepEqual(x.windows({ pid }).length, 1);
});

test('admin: a page of the main window never opens a window; "/tv" opens or drives the TV window', { skip, timeout: 240_000 }, async (t) => {
    const { log, x, session, pid, tvWindows } = await adminShell(t);
    await waitFor('the hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });
    await session.navigate(`${ADMIN_SERVER}/admin/orders`);
    // As a page does it for a person: a click on the page asks. A page's requests act at most
    // once a second, so each waits that long after the one before.
    const ask = async (url) => {
        await sleep(1100);
        await openByClick(session, url);
    };
    const tvState = () => {
        const list = tvWindows();
        return { count: list.length, fullscreen: list.length === 1 && x.isFullscreen(list[0]) };
    };
    const settles = async (expected, what) => {
        await waitFor(what, () => JSON.stringify(tvState()) === JSON.stringify(expected));
        await sleep(500);
        assert.deepEqual(tvState(), expected, what);
    };

    // Nothing: other paths, other sites, a TV page's sub-path.
    for (const url of ['/tvx', '/tv/x?fullscreen=1', 'http://example.invalid/', '/admin/orders']) {
        await ask(url);
    }
    await sleep(1500);
    assert.deepEqual(tvState(), { count: 0, fullscreen: false });

    await ask('/tv');
    await settles({ count: 1, fullscreen: false }, '/tv to open the TV window');
    await ask('/tv?fullscreen=1');
    await settles({ count: 1, fullscreen: true }, 'fullscreen=1 to enter full screen');
    await ask('/tv?fullscreen=1');
    await settles({ count: 1, fullscreen: false }, 'fullscreen=1 again to leave it');
    await ask('/tv?a=b&fullscreen=1');
    await settles({ count: 1, fullscreen: true }, 'the pair after another');
    await ask('/tv?full%73creen=1');
    await settles({ count: 1, fullscreen: false }, 'an encoded name');
    await ask('/tv?fullscreen=true');
    await sleep(1000);
    assert.deepEqual(tvState(), { count: 1, fullscreen: false }, 'fullscreen=true only focuses');

    // Closed, then opened straight into full screen; a link aimed at a new window alike.
    await closeWindow(x, tvWindows()[0], () => tvWindows().length > 0);
    await settles({ count: 0, fullscreen: false }, 'the TV window to close');
    await ask('/tv/?fullscreen=1');
    await settles({ count: 1, fullscreen: true }, 'opened in full screen');
    await sleep(1100);
    await session.execute(`const link = document.createElement('a');
        link.id = 'tv-link'; link.href = '/tv?fullscreen=1'; link.target = '_blank'; link.textContent = 'TV';
        document.body.appendChild(link); return null;`);
    await click(session, '#tv-link');
    await settles({ count: 1, fullscreen: false }, 'a target="_blank" link');
    await session.execute(`const form = document.createElement('form');
        form.action = '/admin/report'; form.target = '_blank';
        document.body.appendChild(form); form.submit(); return null;`);

    await sleep(1500);
    // Only ever the shell's two windows, and the main window still on its page.
    assert.equal(x.windows({ pid }).length, 2);
    assert.equal(await session.url(), `${ADMIN_SERVER}/admin/orders`);
    // The TV window was always the configured server's /tv, whatever the request asked.
    const tvRequests = requests(log).filter((r) => r.url.startsWith('/tv'));
    assert.ok(tvRequests.length >= 2);
    assert.ok(tvRequests.every((r) => r.url === '/tv'), JSON.stringify(tvRequests));
    assert.equal(requests(log).filter((r) => r.url.startsWith('/admin/report')).length, 0);
});

test('admin: a page opens the TV window on its own (timer, await, load, loop) without taking the keyboard, and puts it into full screen; only a click brings it forward', { skip, timeout: 240_000 }, async (t) => {
    const { x, session, pid, main, tvWindows } = await adminShell(t);
    await waitFor('the hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });

    // A shop page that asks once without a click, from a timer, after an await or as it loads:
    // the TV window opens, and the admin's window keeps the focus.
    for (const later of ['timer', 'await', 'load']) {
        x.activate(main);
        await waitFor('the admin window to have the focus', () => x.focusedWindow().id === main);
        await session.navigate(`${ADMIN_SERVER}/hostile/tv-loop?loop=0&later=${later}`);
        const [tv] = await waitFor(`the TV window opened from a ${later}`, () => {
            const list = tvWindows();
            return list.length === 1 && list;
        }, { timeoutMs: 15000 });
        await sleep(1000);
        assert.equal(x.focusedWindow().id, main, `the TV window opened from a ${later} took the focus`);
        await closeWindow(x, tv, () => tvWindows().length > 0);
        // The page's requests keep their second apart.
        await sleep(1100);
    }

    await session.navigate(`${ADMIN_SERVER}/hostile/tv-loop?ms=250`);
    x.activate(main);
    await session.execute("document.getElementById('typing').focus(); return null;");

    // Four seconds of requests every 250 ms: the TV window opens once, the main window keeps the
    // focus and everything typed arrives.
    const text = 'the admin types while the page asks for the TV window';
    const samples = [];
    const started = Date.now();
    x.type(text, { delayMs: 40 });
    while (Date.now() - started < 4000) {
        samples.push(x.focusedWindow().id);
        await sleep(200);
    }
    assert.equal(tvWindows().length, 1, 'the loop opened one TV window');
    const [tv] = tvWindows();
    assert.ok(samples.every((id) => id === main), `focus samples ${JSON.stringify(samples)}`);
    assert.equal(await session.execute("return document.getElementById('typing').value;"), text);

    // A person's click brings it forward, once, and the loop does not bring it forward again.
    await click(session, '#open-tv');
    await waitFor('the TV window to have the focus', () => x.focusedWindow().id === tv);
    x.activate(main);
    await waitFor('the admin window to have the focus', () => x.focusedWindow().id === main);
    const after = [];
    for (let i = 0; i < 15; i++) {
        after.push(x.focusedWindow().id);
        await sleep(200);
    }
    assert.ok(after.every((id) => id === main), `focus samples ${JSON.stringify(after)}`);
    assert.deepEqual(tvWindows(), [tv]);

    // Full screen from a page: the loop puts the windowed TV window into full screen once and
    // never takes it back out.
    await session.navigate(`${ADMIN_SERVER}/hostile/tv-loop?ms=250&fullscreen=1`);
    await waitFor('the TV window in full screen from the loop', () => x.isFullscreen(tv), { timeoutMs: 15000 });
    await sleep(3000);
    assert.equal(x.isFullscreen(tv), true, 'the loop flipped it back');
});
