// The admin's TV window on the desktops shops run: two monitors at twice the scale on X (with and
// without a window manager), where it must land on the second monitor and fill, in full screen,
// the monitor it stands on, while the pages' monitor list stays in physical pixels; and a Wayland
// compositor with two outputs, which ignores window positions, where the TV window opens in full
// screen on the second output, leaves it only when asked, and fills that output again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ADMIN_SERVER, World, run, sleep, waitFor } from './harness.mjs';
import { XDisplay } from './native.mjs';
import { openByClick } from './pages-support.mjs';

const xorgSkip = World.canRunXorg() ? false : 'Xorg with the dummy driver needs root';
const westonSkip = World.canRunWeston() ? false : 'weston is not installed';

const SECOND = { x: 1920, y: 0, width: 1920, height: 1080 };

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

async function scaledXorg(t, windowManager) {
    const world = await World.create({ display: 'xorg', monitors: 2, windowManager });
    t.after(() => world.cleanup());
    world.env.GDK_SCALE = '2';
    return { world, x: new XDisplay(world) };
}

test('scale 2 on X: the pages still get the monitors in physical pixels', { skip: xorgSkip, timeout: 120_000 }, async (t) => {
    const { world } = await scaledXorg(t, null);
    const session = await world.openShell('client');
    const monitors = await session.invoke('host:monitors', {});
    assert.equal(monitors.ok, true, JSON.stringify(monitors));
    assert.deepEqual(
        monitors.value.map(({ x, y, width, height, scaleFactor }) => ({ x, y, width, height, scaleFactor })),
        [
            { x: 0, y: 0, width: 1920, height: 1080, scaleFactor: 2 },
            { x: 1920, y: 0, width: 1920, height: 1080, scaleFactor: 2 },
        ],
    );
});

test('scale 2 on X without a window manager: the TV window opens at the second monitor\'s corner', { skip: xorgSkip, timeout: 180_000 }, async (t) => {
    const { world, x } = await scaledXorg(t, null);
    const { session, askFor } = await adminOnAdminPage(world);
    const [pid] = world.shellPids('admin');
    const main = await x.waitForWindow({ name: '^Velm Admin$', pid });
    await askFor('/tv');
    const tv = await x.waitForWindow({ name: '^Velm TV$', pid });
    // Nothing moves the window but the shell: it is exactly where the shell asked, and wholly on
    // the second monitor (1280 x 720 logical units are 2560 x 1440 pixels at scale 2, more than
    // the monitor holds, so only its corner and left edge can be held to).
    await sleep(500);
    const geometry = x.geometry(tv);
    assert.deepEqual([geometry.x, geometry.y], [SECOND.x, SECOND.y], JSON.stringify(geometry));
    assert.equal(geometry.width, 2560);
    // The admin's window stays where it was, on the first monitor.
    assert.ok(x.geometry(main).x < SECOND.x, JSON.stringify(x.geometry(main)));
    assert.equal(await session.url(), `${ADMIN_SERVER}/admin/orders`);
});

test('scale 2 on X with openbox: the TV window opens on the second monitor and fills in full screen the monitor it stands on', { skip: xorgSkip, timeout: 180_000 }, async (t) => {
    const { world, x } = await scaledXorg(t, 'openbox');
    const { askFor } = await adminOnAdminPage(world);
    const [pid] = world.shellPids('admin');
    await askFor('/tv');
    const tv = await x.waitForWindow({ name: '^Velm TV$', pid });
    const frame = await waitFor('the frame extents', () => {
        const extents = x.frameExtents(tv);
        return extents.top > 0 && extents;
    });
    const geometry = x.geometry(tv);
    // openbox may count the frame once more on a position asked for before the window shows.
    const corner = [geometry.x - frame.left, geometry.y - frame.top];
    const where = JSON.stringify({ geometry, frame });
    assert.ok(corner[0] >= SECOND.x && corner[0] <= SECOND.x + frame.left, where);
    assert.ok(corner[1] >= 0 && corner[1] <= frame.top, where);

    const fills = async (monitor, what) => {
        await waitFor(what, () => {
            const g = x.geometry(tv);
            return x.isFullscreen(tv) && g.x === monitor.x && g.y === monitor.y && g.width === monitor.width &&
                g.height === monitor.height;
        }, { timeoutMs: 10000 });
    };
    const fillsTheSecondMonitor = (what) => fills(SECOND, what);
    await askFor('/tv?fullscreen=1');
    await fillsTheSecondMonitor('full screen on the second monitor');
    await askFor('/tv?fullscreen=1');
    await waitFor('windowed again', () => !x.isFullscreen(tv));

    // Moved onto the admin's monitor by hand: full screen fills that one, as the person chose.
    run('xdotool', ['windowmove', '--sync', String(tv), '100', '100'], { DISPLAY: world.display });
    await waitFor('the TV window on the first monitor', () => x.geometry(tv).x < SECOND.x);
    await askFor('/tv?fullscreen=1');
    await fills({ x: 0, y: 0, width: 1920, height: 1080 }, 'full screen on the first monitor it was moved to');
});

// Pixels of each colour on one weston output, as the X server holds its window.
function outputColours(world, x, index) {
    return x.colours(world.outputs[index]);
}

function share(colours, colour) {
    const total = Object.values(colours).reduce((a, b) => a + b, 0);
    return (colours[colour] ?? 0) / total;
}

test('Wayland with two outputs: the TV window opens in full screen on the second output, leaves it only when asked, and never opens over the admin\'s', { skip: westonSkip, timeout: 180_000 }, async (t) => {
    const world = await World.create({ display: 'weston', monitors: 2 });
    t.after(() => world.cleanup());
    const x = new XDisplay(world);
    const { session, askFor } = await adminOnAdminPage(world);
    // The admin's page in a colour of its own; the TV page stays white.
    await session.execute("document.documentElement.style.background = '#FF0000'; document.body.style.background = '#FF0000'; return null;");
    const RED = '#FF0000';
    const WHITE = '#FFFFFF';
    await waitFor('the admin page on the first output', () => share(outputColours(world, x, 0), RED) > 0.2, { timeoutMs: 20000 });

    const second = world.outputs[1];
    const firstIsAdmin = () => share(outputColours(world, x, 0), RED) > 0.2;
    // The TV page over the whole second output, up to its top edge (weston's panel is dark).
    const secondIsTv = () => share(outputColours(world, x, 1), WHITE) > 0.85;
    const topOfSecond = () => share(x.colours(second, { crop: { x: 0, y: 0, width: 1920, height: 24 } }), WHITE);
    const fullScreenTv = () => secondIsTv() && topOfSecond() > 0.95;

    // Opened from the admin's page: straight into full screen there, never a window over the admin.
    await askFor('/tv');
    await waitFor('the TV page over the whole second output', fullScreenTv, { timeoutMs: 20000 });
    assert.ok(firstIsAdmin(), JSON.stringify(outputColours(world, x, 0)));
    // Nothing but a request takes it out of full screen.
    await sleep(3000);
    assert.ok(fullScreenTv(), 'left full screen on its own');

    // Out of full screen on request; the compositor places the window as it likes.
    await askFor('/tv?fullscreen=1');
    await waitFor('the second output without the full-screen TV page', () => !fullScreenTv(), { timeoutMs: 20000 });
    // And back in, from the admin's page again.
    await askFor('/tv?fullscreen=1');
    await waitFor('the TV page over the whole second output again', fullScreenTv, { timeoutMs: 20000 });
    await sleep(500);
    assert.ok(firstIsAdmin(), JSON.stringify(outputColours(world, x, 0)));
});
