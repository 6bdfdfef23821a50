// The native half of the harness on real programs: Xorg with two monitors and openbox, the
// shell seen through GTK, the accessibility tree and X key events, a small GTK program's message
// box and save dialog driven as a person would, and the X screen saver's state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { World, waitFor } from './harness.mjs';
import { Atspi, XDisplay, chooseMenuEntry, clickAsPerson, startDemoApp } from './native.mjs';

const skip = World.canRunXorg() ? false : 'Xorg with the dummy driver needs root';

test('the shell on two monitors with a window manager, seen by GTK, AT-SPI and X', { skip, timeout: 120_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', monitors: 2, windowManager: 'openbox', accessibility: true });
    t.after(() => world.cleanup());
    const session = await world.openShell('client');

    const monitors = await session.invoke('host:monitors', {});
    assert.equal(monitors.ok, true, JSON.stringify(monitors));
    assert.deepEqual(
        monitors.value.map(({ x, y, width, height }) => ({ x, y, width, height })),
        [
            { x: 0, y: 0, width: 1920, height: 1080 },
            { x: 1920, y: 0, width: 1920, height: 1080 },
        ],
    );

    const [pid] = world.shellPids('client');
    assert.ok(pid, 'the shell runs');
    const atspi = await Atspi.start(world);
    const apps = await atspi.applications();
    assert.ok(apps.some((app) => app.pid === pid), JSON.stringify(apps));
    const frame = await atspi.find({ pid, role: 'frame', name: 'Velm Client', timeoutMs: 10000 });
    assert.equal(frame.states.showing, true);
    assert.equal(frame.states.visible, true);
    assert.equal(frame.states.enabled, true);
    await assert.rejects(atspi.find({ pid, role: 'frame', name: 'Velm TV', timeoutMs: 300 }), /no 'frame' named 'Velm TV'/);

    // A real key event reaches the page of the focused shell window.
    const x = new XDisplay(world);
    const window = await x.waitForWindow({ name: '^Velm Client$', pid });
    await session.execute(`window.__keys = [];
        addEventListener('keydown', (event) => window.__keys.push(event.key));`);
    x.key('F11', { window });
    assert.equal(x.focusedWindow().pid, pid);
    await waitFor('F11 in the page', () => session.execute('return window.__keys.includes("F11");'));

    const geometry = x.geometry(window);
    // The page gets the role's inner size; the X window also holds the menu bar above it.
    const viewport = await session.execute('return [window.innerWidth, window.innerHeight];');
    assert.deepEqual(viewport, [1024, 768]);
    assert.equal(geometry.width, 1024);
    assert.ok(geometry.height > 768, JSON.stringify(geometry));
    // openbox frames the window with a title bar: the frame's corner lies above the window's.
    const extents = x.frameExtents(window);
    assert.ok(extents.top > 0, JSON.stringify(extents));
    assert.ok(geometry.x - extents.left >= 0 && geometry.y - extents.top >= 0, JSON.stringify(geometry));
    assert.ok(geometry.x + geometry.width <= 3840, JSON.stringify(geometry));
    assert.equal(x.isFullscreen(window), false);
    assert.deepEqual(await session.invoke('host:window_state', {}).then((s) => s.value.fullscreen), false);
});

test("a GTK program's menus, message box and save dialog, driven through AT-SPI", { skip, timeout: 120_000 }, async (t) => {
    const world = await World.create({ display: 'xorg', windowManager: 'openbox', accessibility: true });
    t.after(() => world.cleanup());
    const demo = startDemoApp(world);
    const atspi = await Atspi.start(world);
    const frame = await atspi.find({ pid: demo.pid, role: 'frame', name: 'Harness Demo', timeoutMs: 10000 });

    // Menus read while closed, in order, with their states; a check entry toggled.
    const { bar, menus } = await atspi.menus({ pid: demo.pid });
    assert.deepEqual([bar.role, bar.states.showing], ['menu bar', true]);
    assert.deepEqual(
        menus.map((menu) => [menu.name, menu.entries.map((e) => [e.role, e.name, e.enabled, e.checked, e.showing])]),
        [
            ['File', [['menu item', 'Unavailable', false, false, false], ['separator', '', true, false, false], ['menu item', 'Quit', true, false, false]]],
            ['View', [['check menu item', 'Full Screen', true, true, false]]],
        ],
    );
    const { entry: fullScreen } = await atspi.menuEntry({ pid: demo.pid }, 'View', 'Full Screen');
    await atspi.click(fullScreen);
    assert.deepEqual(await demo.next('toggled'), { event: 'toggled', active: false });
    await atspi.waitFor(fullScreen, { checked: false });
    const x = new XDisplay(world);
    await chooseMenuEntry(atspi, x, { pid: demo.pid }, 'View', 'Full Screen');
    assert.deepEqual(await demo.next('toggled'), { event: 'toggled', active: true });
    await atspi.waitFor(fullScreen, { checked: true, showing: false });

    // Text typed into an entry through AT-SPI, and through real keys.
    const entry = await atspi.find({ handle: frame, role: 'text' });
    assert.equal(await atspi.setText(entry, 'typed by AT-SPI'), 'typed by AT-SPI');
    await atspi.focus(entry);
    await atspi.waitFor(entry, { focused: true });
    x.key('ctrl+a');
    x.type('by keys');
    await waitFor('the typed text', async () => (await atspi.text(entry)) === 'by keys');

    // The message box: its texts and buttons, one pressed.
    await atspi.click(await atspi.find({ handle: frame, role: 'push button', name: 'Show Message' }));
    const [box] = await atspi.dialogs({ pid: demo.pid });
    assert.equal(box.role, 'alert');
    assert.deepEqual(box.texts, ['The download failed.', 'The connection was cut.']);
    assert.deepEqual(box.buttons.map((b) => b.name), ['Retry', 'Close']);
    await atspi.press(box, 'Close');
    assert.deepEqual(await demo.next('message'), { event: 'message', response: -7 });
    await waitFor('the box to close', async () => (await atspi.dialogs({ pid: demo.pid, count: 0 })).length === 0);

    // A question in a modal loop, as the shell asks, opened by a real click: read and answered
    // from inside that loop.
    await clickAsPerson(atspi, x, await atspi.find({ handle: frame, role: 'push button', name: 'Ask' }));
    const [question] = await atspi.dialogs({ pid: demo.pid });
    assert.deepEqual([question.texts, question.buttons.map((b) => b.name)], [['Replace the file?'], ['Keep', 'Replace']]);
    await atspi.press(question, 'Keep');
    assert.deepEqual(await demo.next('asked'), { event: 'asked', response: 2 });
    await waitFor('the question to close', async () => (await atspi.dialogs({ pid: demo.pid, count: 0 })).length === 0);

    // The save dialog: the proposed name read, a full path typed, Save pressed.
    await atspi.click(await atspi.find({ handle: frame, role: 'push button', name: 'Save As' }));
    const [chooser] = await atspi.dialogs({ pid: demo.pid });
    assert.equal(chooser.role, 'file chooser');
    assert.equal(chooser.name, 'Save File');
    assert.equal(await atspi.text(await atspi.fileChooserName(chooser)), 'report.txt');
    // A name that exists: GTK asks first, in a box of its own.
    const target = `${world.root}/chosen name.txt`;
    fs.writeFileSync(target, 'old');
    await atspi.saveFile(chooser, target, { waitGone: false });
    const confirm = await waitFor('the replace question', async () =>
        (await atspi.dialogs({ pid: demo.pid, count: 2 })).find((d) => d.role === 'alert'),
    );
    assert.match(confirm.texts.join(' '), /already exists/);
    await atspi.press(confirm, 'Replace');
    assert.deepEqual(await demo.next('save'), { event: 'save', accepted: true, path: target });
});

test('the screen saver comes on after idle time and goes off on input', { skip, timeout: 60_000 }, async (t) => {
    const world = await World.create({ display: 'xorg' });
    t.after(() => world.cleanup());
    const x = new XDisplay(world);
    // Off until a test turns it on, so other tests never meet a blank screen.
    assert.equal(x.screenSaver(), 'disabled');
    x.setScreenSaver(2, 2);
    assert.equal(x.screenSaver(), 'off');
    await waitFor('the saver to come on', () => x.screenSaver() === 'on', { timeoutMs: 8000 });
    x.key('shift');
    assert.equal(x.screenSaver(), 'off');
});
