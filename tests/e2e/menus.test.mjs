// Each role's menu bar as a person sees it (through the accessibility tree), the page keeping
// the role's size below the bar, the client's way back to the technician panel, and the TV
// role's F11 and Escape: real X key events on a display with a window manager.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { World, sleep, waitFor } from './harness.mjs';
import { Atspi, XDisplay, menuBar, startDemoApp } from './native.mjs';

const skip = World.canRunXorg() ? false : 'Xorg with the dummy driver needs root';

const ROLES = {
    admin: { title: 'Velm Admin', width: 1100, height: 800 },
    client: { title: 'Velm Client', width: 1024, height: 768 },
    tv: { title: 'Velm TV', width: 1280, height: 720 },
};

const shape = (entries) => entries.map((e) => [e.role, e.name, e.enabled, e.checked]);

async function shell(world, atspi, x, role) {
    const session = await world.openShell(role);
    const [pid] = world.shellPids(role);
    const window = await x.waitForWindow({ name: `^${ROLES[role].title}$`, pid });
    return { session, pid, window };
}

test('every role: its menu bar, entries in order with their states, and the page at the role size below it', { skip, timeout: 180_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', windowManager: 'openbox', accessibility: true, fakeServerArgs: '--health down' });
    t.after(() => world.cleanup());
    const atspi = await Atspi.start(world);
    const x = new XDisplay(world);
    const expected = {
        admin: [
            ['menu item', 'Open TV window', false, false],
            ['check menu item', 'Toggle TV Full Screen', false, false],
            ['menu item', 'Check for Updates...', true, false],
        ],
        client: [
            ['menu item', 'Change Server Address...', true, false],
            ['menu item', 'Check for Updates...', true, false],
        ],
        tv: [
            ['menu item', 'Toggle Full Screen', true, false],
            ['menu item', 'Check for Updates...', true, false],
        ],
    };
    for (const role of Object.keys(ROLES)) {
        const { session, pid, window } = await shell(world, atspi, x, role);
        const { bar, entries } = await menuBar(atspi, { pid });
        assert.equal(bar.states.showing, true, role);
        assert.deepEqual(shape(entries), expected[role], role);

        const { width, height } = ROLES[role];
        assert.deepEqual(await session.execute('return [innerWidth, innerHeight];'), [width, height], role);
        assert.deepEqual((await session.invoke('host:window_inner_size', {})).value, { width, height }, role);
        // The window grew by its bar instead of the page losing height to it.
        const geometry = x.geometry(window);
        assert.equal(geometry.width, width, role);
        const barBox = await atspi.extents(bar);
        assert.ok(barBox.height > 0, role);
        assert.equal(geometry.height, height + barBox.height, role);
    }
});

test('client: "Change Server Address..." brings back the technician panel with the saved address', { skip, timeout: 120_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', windowManager: 'openbox', accessibility: true });
    t.after(() => world.cleanup());
    const server = await world.startFakeServer();
    world.writeConfig('client', { serverUrl: server, serverLaunch: null });
    const atspi = await Atspi.start(world);
    const x = new XDisplay(world);
    const { session, pid } = await shell(world, atspi, x, 'client');
    await waitFor('the hand-over', async () => (await session.url()) === `${server}/`);

    const { entry } = await menuBar(atspi, { pid });
    await atspi.click(entry('Change Server Address...'));
    // The page drops the fragment once it has read it, so the panel is what tells.
    const panel = await waitFor('the technician panel', () =>
        session.execute(`const panel = document.getElementById('panel-technician');
            return location.href.startsWith('velm://localhost/') && panel && !panel.hidden &&
                document.getElementById('server-url-input').value;`),
    );
    assert.equal(panel, server);
});

test('tv: F11 and Escape on the focused main window, the menu entry alike, and nothing taken from other programs', { skip, timeout: 180_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', windowManager: 'openbox', accessibility: true });
    t.after(() => world.cleanup());
    const atspi = await Atspi.start(world);
    const x = new XDisplay(world);
    const { session, pid, window } = await shell(world, atspi, x, 'tv');
    await session.execute(`window.__keys = [];
        addEventListener('keydown', (event) => window.__keys.push(event.key), true);`);
    const pageKeys = () => session.execute('return window.__keys.slice();');
    const { bar, entry } = await menuBar(atspi, { pid });
    const fullscreen = async (on, what) => {
        await waitFor(what, () => x.isFullscreen(window) === on);
        // The bar goes with full screen and comes back, the same bar.
        await atspi.waitFor(bar, { showing: !on });
        assert.deepEqual((await session.invoke('host:window_state', {})).value.fullscreen, on, what);
    };

    x.key('F11', { window });
    await fullscreen(true, 'F11 to enter full screen');
    assert.deepEqual(await session.execute('return [innerWidth, innerHeight];'), [1920, 1080]);
    x.key('Escape', { window });
    await fullscreen(false, 'Escape to leave it');
    assert.deepEqual(await pageKeys(), [], 'the page saw neither key');

    // Windowed, Escape is the page's.
    x.key('Escape', { window });
    await waitFor('Escape in the page', async () => (await pageKeys()).includes('Escape'));
    assert.equal(x.isFullscreen(window), false);

    // The menu entry does what F11 does, Escape included.
    await atspi.click(entry('Toggle Full Screen'));
    await fullscreen(true, 'the menu entry to enter full screen');
    x.key('Escape', { window });
    await fullscreen(false, 'Escape after the menu entry');

    // Another program has the focus: its F11 stays its own.
    const demo = startDemoApp(world);
    const other = await x.waitForWindow({ name: '^Harness Demo$', pid: demo.pid });
    x.key('F11', { window: other });
    assert.deepEqual(await demo.next('key'), { event: 'key', key: 'F11' });
    await sleep(1000);
    assert.equal(x.isFullscreen(window), false);
    assert.equal(x.isFullscreen(other), false);
    assert.deepEqual(await pageKeys(), ['Escape']);
});
