// The admin's TV window on the desktops shops run: two monitors at twice the scale on X (with and
// without a window manager), where it must land on the second monitor and fill, in full screen,
// the monitor it stands on, while the pages' monitor list stays in physical pixels; and a Wayland
// compositor with two outputs, which ignores window positions, where the TV window fills the
// second output windowed and in full screen alike and never covers the admin's.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, run, sleep, waitFor } from './harness.mjs';
import { Atspi, XDisplay, menuBar } from './native.mjs';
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

function share(colours, colour) {
    const total = Object.values(colours).reduce((a, b) => a + b, 0);
    return (colours[colour] ?? 0) / total;
}

// Colours of one weston output, as the X server holds its window: shares over the whole output
// (every fourth pixel each way, which keeps colours exact and the check quick on a loaded
// machine) and over its top strip, from one picture.
function outputShares(world, index) {
    const file = path.join(world.root, `output-${index}.png`);
    run('import', ['-silent', '-window', String(world.outputs[index]), '-depth', '8', `png:${file}`], { DISPLAY: world.display });
    const shares = (area) => {
        const text = run('convert', [file, ...area, '-format', '%c', 'histogram:info:-'], {}, 20000);
        const counts = {};
        for (const match of text.matchAll(/^\s*(\d+):.*?(#[0-9A-F]{6})\b/gm)) counts[match[2]] = Number(match[1]);
        return (colour) => share(counts, colour);
    };
    return { whole: shares(['-sample', '25%']), top: shares(['-crop', '1920x16+0+0', '+repage']) };
}

// On Wayland the TV window never leaves the compositor's full screen on the second output (out of
// it the compositor would put it over the admin's): windowed it shows its menu bar there, in full
// screen only its page. Both menus and the page drive it through those states alike.
test('Wayland with two outputs: the TV window stays on the second output in both its states, from the menus and from the page, never over the admin\'s', { skip: westonSkip, timeout: 240_000 }, async (t) => {
    const began = Date.now();
    const world = await World.create({ display: 'weston', monitors: 2, accessibility: true });
    t.after(() => world.cleanup());
    const atspi = await Atspi.start(world);
    t.after(() => atspi.close());
    const { session, askFor } = await adminOnAdminPage(world);
    const [pid] = world.shellPids('admin');
    t.diagnostic(`set up in ${Date.now() - began} ms`);
    // The admin's page in a colour of its own; the TV page stays white.
    await session.execute("document.documentElement.style.background = '#FF0000'; document.body.style.background = '#FF0000'; return null;");
    const RED = '#FF0000';
    const WHITE = '#FFFFFF';
    // The admin's page shows and no TV page lies over it (the TV window alone would be two fifths
    // of the output).
    const adminAlone = () => {
        const first = outputShares(world, 0).whole;
        return first(RED) > 0.2 && first(WHITE) < 0.05;
    };
    await waitFor('the admin page on the first output', adminAlone, { timeoutMs: 20000 });
    // The TV page over the second output; its top edge is its menu bar when windowed.
    const tvState = () => {
        const second = outputShares(world, 1);
        if (second.whole(WHITE) <= 0.85) return 'elsewhere';
        return second.top(WHITE) > 0.95 ? 'full screen' : second.top(WHITE) < 0.5 ? 'windowed' : 'elsewhere';
    };

    const bar = await menuBar(atspi, { pid });
    const openTv = bar.entry('Open TV window');
    const tvFull = bar.entry('Toggle TV Full Screen');
    await atspi.waitFor(openTv, { enabled: true }, { timeoutMs: 10000 });
    // Each step ends on the second output in the state asked for, as the menu shows it, with the
    // admin's page uncovered.
    const step = async (what, full) => {
        const stepBegan = Date.now();
        const wanted = full ? 'full screen' : 'windowed';
        await waitFor(`${what}: the TV window ${wanted} on the second output`, () => tvState() === wanted, { timeoutMs: 20000 });
        await atspi.waitFor(tvFull, { enabled: true, checked: full }, { timeoutMs: 10000 });
        assert.ok(adminAlone(), `${what}: the admin's page covered`);
        t.diagnostic(`${what}: ${Date.now() - stepBegan} ms`);
    };

    // The menu: open, toggle, toggle.
    await atspi.click(openTv);
    await step('opened from the menu', false);
    await sleep(1000);
    assert.equal(tvState(), 'windowed', 'left its state on its own');
    await atspi.click(tvFull);
    await step('toggled from the menu', true);
    await atspi.click(tvFull);
    await step('toggled back from the menu', false);

    // The page: a script alone puts the windowed TV window into full screen, and only a click
    // takes it out.
    const scriptOpens = (url) => session.execute('window.open(arguments[0]); return null;', [url]);
    await scriptOpens('/tv?fullscreen=1');
    await step('a script\'s fullscreen=1', true);
    await sleep(1100);
    await scriptOpens('/tv?fullscreen=1');
    await sleep(1000);
    assert.equal(tvState(), 'full screen', 'a script took it out of full screen');
    await askFor('/tv?fullscreen=1');
    await step('a click\'s fullscreen=1', false);
    await askFor('/tv?fullscreen=1');
    await step('a click\'s fullscreen=1 again', true);
    // The menu takes it from there, and bringing it forward changes nothing of its place.
    await atspi.click(tvFull);
    await step('toggled from the menu after the page', false);
    await atspi.click(openTv);
    await step('brought forward from the menu', false);
    t.diagnostic(`the whole test: ${Date.now() - began} ms`);
});
