// The shell's own pages are no trap a shop page can set: a hostile page of the fake shop tries
// every way a page can take a window somewhere (a clicked link, a form, location, replace, a
// meta refresh, a named window, history, frames moving the top document, a frame of its own,
// a redirect) to bring the window onto velm://. Each way is first shown to work for an address
// of the shop, then refused for the shell's pages, in the client's and the TV's main window and
// in the admin's main and TV windows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, freePort, sleep, waitFor } from './harness.mjs';
import { XDisplay } from './native.mjs';
import { click, snapshot, startServer, waitForPage } from './pages-support.mjs';

// The traps the shell's pages would make: a display parked on "Stopped retrying", the
// technician panel, a fake update in progress, a retry that goes where the page chose.
const TRAPS = [
    'velm://localhost/?back=web-process&retry=stopped',
    'velm://localhost/#technician',
    'velm://localhost/update-progress.html',
    `velm://localhost/reconnecting.html?to=${encodeURIComponent('http://attacker.invalid/')}&retry=stopped`,
    'VELM://localhost/',
];

// Long enough for a refresh, a frame's script and a redirect to have happened.
const SETTLE_MS = 2000;

function leave(server, way, to) {
    return `${server}/hostile/leave?way=${way}&to=${encodeURIComponent(to)}`;
}

function requests(log) {
    try {
        return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    } catch {
        return [];
    }
}

const href = (session) => session.execute('return location.href;');

// Loads the hostile page and lets it try; "link" needs a person's click.
async function tryWay(session, server, way, to) {
    const [page, target] =
        way === 'redirect'
            ? [leave(server, 'location', `${server}/hostile/redirect?to=${encodeURIComponent(to)}`), to]
            : [leave(server, way, to), to];
    await session.navigate(page);
    if (way === 'link') await click(session, '#go');
    return { page, target };
}

// Every way, on the window that the session drives, which shows a page of `server` now.
async function everyWayIsRefused(session, server, ways) {
    for (const [i, way] of ways.entries()) {
        const allowed = `${server}/hostile/blank?way=${way}`;
        if (way !== 'history') {
            // The way works: the window goes to an address of the shop.
            await tryWay(session, server, way, allowed);
            // A form sent with GET puts its own (empty) fields in place of the query.
            await waitFor(`"${way}" to reach the shop's address`, async () =>
                (await href(session)).startsWith(way === 'form' ? `${server}/hostile/blank` : allowed));
        }
        const trap = TRAPS[i % TRAPS.length];
        const { page } = await tryWay(session, server, way, trap);
        await sleep(SETTLE_MS);
        assert.equal(await href(session), page, `"${way}" to ${trap} was refused`);
        const state = await snapshot(session);
        assert.ok(!state.href.startsWith('velm:'), JSON.stringify(state));
    }
}

async function frameShows(session) {
    return session.execute(`try { return document.getElementById('frame').contentWindow.location.href; }
        catch (error) { return 'blocked: ' + error.name; }`);
}

test('client: no way of a shop page brings the main window onto the shell\'s pages', { timeout: 240_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const server = await startServer(world, { port: await freePort() });
    world.writeConfig('client', { serverUrl: server.url });
    const session = await world.openShell('client', { waitForPage: false });
    await waitForPage(session, 'the handover', (s) => s.href === `${server.url}/`);

    await everyWayIsRefused(session, server.url, [
        'link', 'form', 'location', 'replace', 'meta', 'open-self', 'frame-top', 'frame-link', 'redirect', 'history',
    ]);

    // A frame of the shop's page may show the shop, never the shell's page.
    await session.navigate(leave(server.url, 'frame', `${server.url}/hostile/blank`));
    await waitFor('the frame on the shop', async () => (await frameShows(session)) === `${server.url}/hostile/blank`);
    for (const trap of TRAPS.slice(0, 3)) {
        await session.navigate(leave(server.url, 'frame', trap));
        await sleep(1000);
        assert.equal(await frameShows(session), 'about:blank', trap);
    }

    // A window of its own: none opens, and the main window stays.
    const x = new XDisplay(world);
    const [pid] = world.shellPids('client');
    await tryWay(session, server.url, 'open', TRAPS[0]);
    await sleep(SETTLE_MS);
    assert.equal(x.windows({ pid }).length, 1);
    assert.equal(await href(session), leave(server.url, 'open', TRAPS[0]));
});

test('tv: the TV page cannot park the display on the shell\'s pages', { timeout: 180_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const server = await startServer(world, { port: await freePort() });
    world.writeConfig('tv', { serverUrl: server.url });
    const session = await world.openShell('tv', { waitForPage: false });
    await waitForPage(session, 'the handover', (s) => s.href === `${server.url}/tv`);
    await everyWayIsRefused(session, server.url, ['location', 'meta', 'frame-top', 'history']);
});

const xorg = World.canRunXorg() ? false : 'Xorg with the dummy driver needs root';

test('admin: neither the main window\'s pages nor a TV page in the TV window reach the shell\'s pages', { skip: xorg, timeout: 240_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', monitors: 2, windowManager: 'openbox' });
    t.after(() => world.cleanup());
    const log = path.join(world.root, 'requests.log');
    const tvServer = await startServer(world, { port: await freePort(), args: ['--request-log', log, '--tv-leave', 'location'] });
    world.writeConfig('admin', { serverUrl: tvServer.url, serverLaunch: null });
    const x = new XDisplay(world);
    const session = await world.openShell('admin');
    const [pid] = world.shellPids('admin');
    await waitFor('the hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });

    // The admin's main window is held to it as well.
    await everyWayIsRefused(session, ADMIN_SERVER, ['location', 'meta', 'history']);

    // The TV window, opened by a click on a page of the admin's server.
    await session.navigate(`${ADMIN_SERVER}/hostile/tv-loop?loop=0`);
    await click(session, '#open-tv');
    await x.waitForWindow({ name: '^Velm TV$', pid });
    const stayed = await waitFor('the TV page still there after its try', () =>
        requests(log).find((r) => r.url === '/hostile/stayed?way=location'), { timeoutMs: 20000 });
    assert.ok(stayed);
    // It never went anywhere: no second TV page, nothing but its own requests.
    await sleep(1000);
    const tvPages = requests(log).filter((r) => r.url === '/tv');
    assert.equal(tvPages.length, 1, JSON.stringify(requests(log)));
});
