// The TV windows on an X desktop with a window manager: the admin's TV window goes full screen on
// the monitor it stands on, wherever a person moved it; its dialogs are its own, not the admin
// window's; and over a full-screen TV page (the admin's TV window, the TV role's main window) the
// pointer hides once it has rested a few seconds and shows again when it moves, never windowed.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ADMIN_SERVER, World, freePort, run, sleep, waitFor } from './harness.mjs';
import { Atspi, XDisplay, menuBar } from './native.mjs';
import { openByClick, startServer } from './pages-support.mjs';

const CHECK_FAILED =
    'Could not reach the update server. Check the internet connection and try again. Contact Velm support.';

const skip = World.canRunXorg() ? false : 'Xorg with the dummy driver needs root';

const monitor = (index) => ({ x: 1920 * index, y: 0, width: 1920, height: 1080 });
// The README names this: the pointer hides after 3 s at rest. Timings on a loaded machine vary,
// so only "not before about that" and "within a generous while" are held to.
const IDLE_MS = 3000;

// The admin shell handed over and on an admin page, from which a page may ask for the TV window.
async function adminOnAdminPage(world) {
    const session = await world.openShell('admin');
    await waitFor('the hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });
    await session.navigate(`${ADMIN_SERVER}/admin/orders`);
    // A page's requests count only after a click on it, and at most once a second.
    let last = 0;
    const askFor = async (url) => {
        const wait = last + 1100 - Date.now();
        if (wait > 0) await sleep(wait);
        last = Date.now();
        await openByClick(session, url);
    };
    return { session, askFor };
}

// Rests the pointer over a point and checks that it shows at first, hides only after about the
// idle time, and shows again on a small movement.
async function pointerHidesAtRest(x, point, what) {
    x.movePointer(point.x, point.y);
    const moved = Date.now();
    const hidden = await waitFor(`${what}: the pointer hidden at rest`, () => x.pointer().visiblePixels === 0 && Date.now(),
        { timeoutMs: IDLE_MS + 15000, intervalMs: 200 });
    assert.ok(hidden - moved >= IDLE_MS - 500, `${what}: hidden after ${hidden - moved} ms, before the idle time`);
    x.movePointer(point.x + 40, point.y + 30);
    await waitFor(`${what}: the pointer shown on movement`, () => x.pointer().visiblePixels > 0, { timeoutMs: 5000, intervalMs: 100 });
}

// Windowed, the pointer stays however long it rests.
async function pointerStaysWindowed(x, point, what) {
    x.movePointer(point.x, point.y);
    await sleep(IDLE_MS + 2000);
    assert.ok(x.pointer().visiblePixels > 0, `${what}: the pointer was hidden over a window`);
}

test('X with three monitors and openbox: the TV window\'s full screen fills the monitor it stands on', { skip, timeout: 240_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', monitors: 3, windowManager: 'openbox' });
    t.after(() => world.cleanup());
    const x = new XDisplay(world);
    const { askFor } = await adminOnAdminPage(world);
    const main = await x.waitForWindow({ name: '^Velm Admin$' });
    const adminPlace = x.geometry(main);
    await askFor('/tv');
    const tv = await x.waitForWindow({ name: '^Velm TV$' });
    // Windowed where X lets the shell place it: on the second monitor.
    await waitFor('the TV window on the second monitor', () => x.geometry(tv).x >= monitor(1).x);
    assert.equal(x.isFullscreen(tv), false);

    const fills = (index, what) =>
        waitFor(what, () => {
            const g = x.geometry(tv);
            const m = monitor(index);
            return x.isFullscreen(tv) && g.x === m.x && g.y === m.y && g.width === m.width && g.height === m.height;
        }, { timeoutMs: 15000 });
    const toggle = async (on, what) => {
        await askFor('/tv?fullscreen=1');
        await waitFor(what, () => x.isFullscreen(tv) === on, { timeoutMs: 15000 });
    };

    await askFor('/tv?fullscreen=1');
    await fills(1, 'full screen on the second monitor, where it opened');
    await toggle(false, 'windowed again');

    const moveTo = async (px, py, index) => {
        run('xdotool', ['windowmove', '--sync', String(tv), String(px), String(py)], { DISPLAY: world.display });
        await waitFor(`the TV window moved to monitor ${index + 1}`, () => {
            const g = x.geometry(tv);
            return g.x >= monitor(index).x && g.x < monitor(index).x + 1920;
        });
    };
    // A person moves it to the third monitor: full screen there.
    await moveTo(monitor(2).x + 100, 100, 2);
    await askFor('/tv?fullscreen=1');
    await fills(2, 'full screen on the third monitor it was moved to');
    assert.deepEqual(x.geometry(main), adminPlace, 'the admin window moved');
    await toggle(false, 'windowed on the third monitor');
    // And back to the first: full screen there too, as the person asked.
    await moveTo(100, 100, 0);
    await askFor('/tv?fullscreen=1');
    await fills(0, 'full screen on the first monitor it was moved to');
    await toggle(false, 'windowed on the first monitor');
});

test('X with two monitors and openbox: the TV window\'s dialogs are its own, and the pointer hides over its full-screen page', { skip, timeout: 240_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', monitors: 2, windowManager: 'openbox', accessibility: true });
    t.after(() => world.cleanup());
    const atspi = await Atspi.start(world);
    t.after(() => atspi.close());
    const x = new XDisplay(world);
    const { askFor } = await adminOnAdminPage(world);
    const [pid] = world.shellPids('admin');
    const main = await x.waitForWindow({ name: '^Velm Admin$' });
    await askFor('/tv');
    const tv = await x.waitForWindow({ name: '^Velm TV$' });
    await waitFor('the TV window on the second monitor', () => x.geometry(tv).x >= monitor(1).x);

    // "Check for Updates..." from each window's own menu; without a network the check fails at
    // once and says so in a box, which belongs to the window whose menu was clicked.
    const boxFrom = async (frameName, owner) => {
        const frame = await atspi.find({ pid, role: 'frame', name: frameName, timeoutMs: 10000 });
        const bar = await menuBar(atspi, { handle: frame });
        // The flow runs on a thread of its own, so the entry's action opens no modal loop. A
        // choice made as the previous flow's box closed may come before that flow has ended and
        // is then dropped: chosen again until a box shows.
        let box;
        for (let attempt = 1; !box; ++attempt) {
            await atspi.click(bar.entry('Check for Updates...'));
            try {
                [box] = await atspi.dialogs({ pid, timeoutMs: attempt < 3 ? 5000 : 40000 });
            } catch (error) {
                if (attempt >= 3) throw error;
            }
        }
        assert.deepEqual(box.texts, [CHECK_FAILED]);
        // The box carries the product's name, as the admin window does; the display is this test's
        // own, so the names are enough.
        const shown = () => x.windows({ name: '^Velm Admin$' }).filter((w) => w !== main);
        const id = await waitFor('the box on the screen', () => shown()[0]);
        assert.equal(x.transientFor(id), owner, `the box from the ${frameName} window`);
        // Centred over that window, so on its monitor.
        const g = x.geometry(id);
        const o = x.geometry(owner);
        const centre = { x: g.x + g.width / 2, y: g.y + g.height / 2 };
        assert.ok(centre.x > o.x && centre.x < o.x + o.width && centre.y > o.y && centre.y < o.y + o.height,
            JSON.stringify({ box: g, owner: o }));
        await atspi.press(box, 'OK');
        await atspi.waitGone(box);
        await waitFor('the box gone', () => !shown().includes(id), { timeoutMs: 10000 });
    };
    await boxFrom('Velm TV', tv);
    await boxFrom('Velm Admin', main);

    // The pointer over the TV page: it stays while windowed, hides at rest in full screen.
    const overTv = () => {
        const g = x.geometry(tv);
        return { x: g.x + g.width / 2, y: g.y + g.height / 2 };
    };
    await pointerStaysWindowed(x, overTv(), 'the TV window windowed');
    await askFor('/tv?fullscreen=1');
    await waitFor('the TV window in full screen', () => x.isFullscreen(tv), { timeoutMs: 15000 });
    await pointerHidesAtRest(x, { x: monitor(1).x + 700, y: 500 }, 'the TV window in full screen');
    // Over the admin's window the pointer is never hidden.
    await pointerStaysWindowed(x, { x: 400, y: 400 }, 'the admin window');
    // Out of full screen, a hidden pointer comes back and stays.
    x.movePointer(monitor(1).x + 700, 500);
    await waitFor('hidden again', () => x.pointer().visiblePixels === 0, { timeoutMs: IDLE_MS + 15000, intervalMs: 200 });
    await askFor('/tv?fullscreen=1');
    await waitFor('the TV window windowed', () => !x.isFullscreen(tv), { timeoutMs: 15000 });
    await waitFor('the pointer back without movement', () => x.pointer().visiblePixels > 0, { timeoutMs: 5000 });
    await pointerStaysWindowed(x, overTv(), 'the TV window windowed again');
});

test('TV role on X with openbox: the pointer hides over the full-screen TV page and shows on movement', { skip, timeout: 180_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', windowManager: 'openbox' });
    t.after(() => world.cleanup());
    const port = await freePort();
    await startServer(world, { port });
    world.writeConfig('tv', { serverUrl: `http://127.0.0.1:${port}` });
    const session = await world.openShell('tv');
    await waitFor('the TV page', async () => (await session.url()) === `http://127.0.0.1:${port}/tv`, { timeoutMs: 60000 });
    const x = new XDisplay(world);
    const window = await x.waitForWindow({ name: '^Velm TV$' });

    await pointerStaysWindowed(x, { x: 300, y: 300 }, 'the TV role windowed');
    x.key('F11', { window });
    await waitFor('full screen', () => x.isFullscreen(window), { timeoutMs: 15000 });
    await pointerHidesAtRest(x, { x: 960, y: 540 }, 'the TV role in full screen');
    // Hidden again, then Escape: windowed, the pointer is back.
    await waitFor('hidden again', () => x.pointer().visiblePixels === 0, { timeoutMs: IDLE_MS + 15000, intervalMs: 200 });
    x.key('Escape', { window });
    await waitFor('windowed', () => !x.isFullscreen(window), { timeoutMs: 15000 });
    await waitFor('the pointer back', () => x.pointer().visiblePixels > 0, { timeoutMs: 5000 });
});
