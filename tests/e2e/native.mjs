// Native widgets in end-to-end tests: the accessibility tree (AT-SPI), real X key events
// (xdotool), window state (xprop) and the X screen saver.
//
// A display with two monitors side by side, a window manager and the accessibility bus:
//
//     const world = await World.create({ display: 'xorg', monitors: 2, windowManager: 'openbox',
//                                        accessibility: true });   // Xorg needs root:
//     if (!World.canRunXorg()) t.skip(...)                          // check first
//     const session = await world.openShell('client');             // as before, via WebDriver
//     const [pid] = world.shellPids('client');
//
// AT-SPI (one driver process per test, every call bounded in time; widgets are plain objects
// {handle, role, name, states: {enabled, sensitive, checked, showing, visible, focused, ...},
// actions}; pass the object or its handle back):
//
//     const atspi = await Atspi.start(world);
//     await atspi.applications();                         // [{handle, name, pid}]
//     const frame = await atspi.find({ pid, role: 'frame', name: 'Velm Client' });
//     const save = await atspi.find({ handle: frame, role: 'push button', name: 'Save',
//                                     states: ['showing'], timeoutMs: 5000 });
//     await atspi.findAll({ pid, role: 'push button' });  // every match (limit: 100)
//     await atspi.info(save);                             // fresh states
//     await atspi.waitFor(save, { enabled: true });        // polls until the states match
//     await atspi.click(save);                            // doAction 'click' (or the first)
//     await atspi.setText(entry, 'text');  await atspi.text(entry);
//     const { bar, menus } = await atspi.menus({ pid }); // bar: the menu bar widget (its states
//                                                         //   say whether it shows); menus: [{name,
//                                                         //   enabled, entries: [{name, role,
//                                                         //   enabled, checked, showing}]}]
//     const { entry } = await atspi.menuEntry({ pid }, 'View', 'Full Screen');  // then click() it
//     const [box] = await atspi.dialogs({ pid });        // showing alerts/dialogs/file choosers:
//                                                         //   {handle, role, name, texts, buttons}
//     await atspi.press(box, 'Close');                   // a showing button of that dialog
//     await atspi.saveFile(chooser, '/path/name.txt');    // type into the name field, press Save,
//                                                         //   wait until the dialog has gone
//     await atspi.tree({ pid }, 8);                      // role/name outline, for debugging
//     await atspi.extents(widget);                        // {x, y, width, height} on the screen
//
// Real input on a widget found through AT-SPI (use these where the click opens a message box or
// a save dialog: an AT-SPI action that opens a modal loop leaves the program deaf to AT-SPI
// until the box closes):
//
//     await clickAsPerson(atspi, x, widget);             // mouse click in its middle
//     await chooseMenuEntry(atspi, x, { pid }, 'View', 'Full Screen');   // open menu, click
//
// VELM_ATSPI_TRACE=1 in the test's environment prints every request and answer.
// Roles are AT-SPI role names with spaces: 'frame', 'push button', 'menu bar', 'menu',
// 'menu item', 'check menu item', 'text', 'alert', 'dialog', 'file chooser', 'label'. Searches
// skip the web page inside a shell window ('document web') unless skipRoles says otherwise.
//
// X (xdotool, xprop), all on the world's display:
//
//     const x = new XDisplay(world);
//     x.key('F11');  x.key('Escape', { window: id });    // XTEST keys; with a window: focus it
//     x.type('some text');
//     x.focusedWindow();                                 // {id, name, pid}
//     x.windows({ name: '^Velm Client$' });  x.windows({ pid });   // ids of mapped windows
//     x.geometry(id);                                     // {x, y, width, height} on the screen
//     x.colours(id);                                      // {'#F4F5F7': pixels, ...} as shown
//     x.colours(id, { crop: {x, y, width, height} });     //   of a part of the window only
//     x.pointer();                                        // {width, height, visiblePixels, name}
//     x.movePointer(x, y);                                // XTEST pointer movement
//     x.transientFor(id);                                 // WM_TRANSIENT_FOR's window, or null
//     x.frameExtents(id);                                 // the WM's frame: {left, right, top, bottom}
//     x.netWmState(id);  x.isFullscreen(id);              // _NET_WM_STATE atoms; needs a WM
//     x.screenSaver();                                    // 'on' | 'off' | 'disabled' (the
//                                                         //   default), read with libXss
//     x.setScreenSaver(2, 2);                             // xset s 2 2
//
// Another program's window: const demo = startDemoApp(world); await demo.next('ready');
// demo.events lists what happened to it ({event: 'key', key: 'F11'}, ...).
//
// Costs, roughly, on an idle machine: Xorg 1-2 s to start, each further monitor a few tenths,
// openbox under one second, the AT-SPI driver about one second.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { run, sleep, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const nativeDir = path.join(here, 'native');
// Debian's interpreter: python3-pyatspi and python3-gi are installed for it, not for whatever
// python3 comes first on the PATH.
export const systemPython = '/usr/bin/python3';
const demoApp = path.join(nativeDir, 'demo_app.py');

const handleOf = (widget) => (typeof widget === 'object' && widget !== null ? widget.handle : widget);

// Time a call may take beyond its own wait: the driver's D-Bus calls are bounded at 3 s each.
const CALL_GRACE_MS = 15000;

export class Atspi {
    // Starts the driver in the world's session; the world ends it at cleanup.
    static async start(world) {
        if (!world.accessibility) throw new Error('World.create({ accessibility: true }) first');
        const child = world.processes.start(systemPython, [path.join(nativeDir, 'atspi_driver.py')], {
            env: { ...world.env, VELM_ATSPI_TRACE: process.env.VELM_ATSPI_TRACE ?? '' },
            stdio: ['pipe', 'pipe', 'pipe'],
        });
        const driver = new Atspi(child);
        // The driver's first line, unasked, says it reached the accessibility bus.
        const { loudRules } = await driver.#request({ op: 'start' }, 20000, 0);
        // A library that subscribes differently could deadlock the driver now and then.
        if (loudRules.length > 0) throw new Error(`AT-SPI driver: cannot drop ${loudRules.join('; ')}`);
        return driver;
    }

    constructor(child) {
        this.child = child;
        this.pending = new Map();
        this.nextId = 1;
        this.stderr = '';
        let buffered = '';
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (chunk) => {
            buffered += chunk;
            for (let end; (end = buffered.indexOf('\n')) >= 0; ) {
                const line = buffered.slice(0, end);
                buffered = buffered.slice(end + 1);
                this.#answer(line);
            }
        });
        child.stdin.on('error', () => {}); // a driver that died: its exit rejects the calls
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (chunk) => {
            this.stderr = (this.stderr + chunk).slice(-4000);
            if (process.env.VELM_ATSPI_TRACE === '1') process.stderr.write(chunk);
        });
        child.once('exit', () => {
            for (const { reject } of this.pending.values()) {
                reject(new Error(`the AT-SPI driver ended: ${this.stderr.trim()}`));
            }
            this.pending.clear();
        });
    }

    #answer(line) {
        let answer;
        try {
            answer = JSON.parse(line);
        } catch {
            return;
        }
        const waiting = this.pending.get(answer.id);
        if (!waiting) return;
        this.pending.delete(answer.id);
        clearTimeout(waiting.timer);
        if (answer.ok) waiting.resolve(answer.value);
        else waiting.reject(new Error(`AT-SPI ${waiting.op}: ${answer.error}`));
    }

    // One request at a time is enough for a test; a driver that does not answer in time is
    // ended, so no test waits on a hung D-Bus peer.
    #request(request, timeoutMs = (request.timeoutMs ?? 5000) + CALL_GRACE_MS, id = this.nextId++) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.pending.delete(id);
                this.child.kill('SIGKILL');
                reject(new Error(`AT-SPI ${request.op}: no answer within ${timeoutMs} ms`));
            }, timeoutMs);
            this.pending.set(id, { resolve, reject, timer, op: request.op });
            if (id !== 0) this.child.stdin.write(`${JSON.stringify({ ...request, id })}\n`);
        });
    }

    // Where a search starts: {pid}, {app: name}, {handle} (a widget or its handle) or nothing
    // (the whole desktop).
    static #root(target = {}) {
        const root = {};
        if (target.pid !== undefined) root.pid = target.pid;
        if (target.app !== undefined) root.app = target.app;
        if (target.handle !== undefined) root.handle = handleOf(target.handle);
        return root;
    }

    applications() {
        return this.#request({ op: 'apps' });
    }

    // The first widget below the root with the role, exact name and states asked for, waiting
    // up to timeoutMs (default 5 s) for it to appear.
    find({ role, name, states, timeoutMs = 5000, skipRoles, ...target }) {
        return this.#request({ op: 'find', ...Atspi.#root(target), role, name, states, timeoutMs, skipRoles });
    }

    findAll({ role, name, states, timeoutMs = 5000, skipRoles, limit = 100, ...target }) {
        return this.#request({
            op: 'find',
            ...Atspi.#root(target),
            role,
            name,
            states,
            timeoutMs,
            skipRoles,
            limit,
        });
    }

    info(widget) {
        return this.#request({ op: 'info', handle: handleOf(widget) });
    }

    children(target) {
        return this.#request({ op: 'children', ...Atspi.#root(target) });
    }

    tree(target, depth = 6) {
        return this.#request({ op: 'tree', ...Atspi.#root(target), depth });
    }

    // Polls the widget until every state named has the value given, e.g. {enabled: false}.
    waitFor(widget, states, { timeoutMs = 5000 } = {}) {
        return waitFor(
            `${JSON.stringify(states)} on widget ${handleOf(widget)}`,
            async () => {
                const info = await this.info(widget);
                return Object.entries(states).every(([state, value]) => info.states[state] === value) && info;
            },
            { timeoutMs },
        );
    }

    // Runs an action by name or index: {done: true} once the program took it.
    action(widget, action = 0) {
        return this.#request({ op: 'action', handle: handleOf(widget), action });
    }

    async click(widget) {
        const info = typeof widget === 'object' && widget.actions ? widget : await this.info(widget);
        return this.action(widget, info.actions.includes('click') ? 'click' : 0);
    }

    setText(widget, text) {
        return this.#request({ op: 'set_text', handle: handleOf(widget), text });
    }

    text(widget) {
        return this.#request({ op: 'text', handle: handleOf(widget) });
    }

    focus(widget) {
        return this.#request({ op: 'focus', handle: handleOf(widget) });
    }

    // The widget's place on the screen: {x, y, width, height}.
    extents(widget) {
        return this.#request({ op: 'extents', handle: handleOf(widget) });
    }

    // The first menu bar below the root (hidden or not), its menus in order with their entries
    // in order, read whether the menus are open or closed.
    menus({ timeoutMs = 5000, ...target } = {}) {
        return this.#request({ op: 'menus', ...Atspi.#root(target), timeoutMs });
    }

    async menuEntry(target, menuName, entryName) {
        const { menus } = await this.menus(target);
        const menu = menus.find((m) => m.name === menuName);
        if (!menu) throw new Error(`no menu ${menuName} (has ${menus.map((m) => m.name).join(', ')})`);
        const entry = menu.entries.find((e) => e.name === entryName);
        if (!entry) throw new Error(`no entry ${entryName} in ${menuName}`);
        return { menu, entry };
    }

    // The showing alerts, dialogs and file choosers of an application, once at least `count`
    // show (count 0: whatever shows now).
    dialogs({ count = 1, timeoutMs = 5000, ...target }) {
        return this.#request({ op: 'dialogs', ...Atspi.#root(target), count, timeoutMs });
    }

    press(dialog, buttonName, { timeoutMs = 5000 } = {}) {
        return this.#request({ op: 'press', handle: handleOf(dialog), name: buttonName, timeoutMs });
    }

    // A save dialog's name field: the editable text that holds the proposed name.
    async fileChooserName(chooser, { timeoutMs = 5000 } = {}) {
        const fields = await this.findAll({ handle: chooser, role: 'text', states: ['editable', 'showing'], timeoutMs });
        if (fields.length === 0) throw new Error('no name field in the file chooser');
        return fields[0];
    }

    // Types a name or full path into a save dialog and presses its Save button.
    // Answers once the dialog has gone, so that a box it leads to is not mistaken for it; where
    // Save leads to a question over the dialog (replace?), pass { waitGone: false }.
    async saveFile(chooser, name, { button = 'Save', waitGone = true } = {}) {
        const field = await this.fileChooserName(chooser);
        await this.setText(field, name);
        const pressed = await this.press(chooser, button);
        if (waitGone) await this.waitGone(chooser);
        return pressed;
    }

    // Polls until the widget no longer shows: hidden, or gone from the tree.
    waitGone(widget, { timeoutMs = 10000 } = {}) {
        return waitFor(
            `widget ${handleOf(widget)} gone`,
            async () => {
                try {
                    return !(await this.info(widget)).states.showing;
                } catch {
                    return true;
                }
            },
            { timeoutMs },
        );
    }

    async close() {
        this.child.stdin.end();
        await Promise.race([this.child.exited, sleep(2000)]);
        this.child.kill('SIGKILL');
    }
}

// X clients run against the world's display; each call is bounded (10 s).
export class XDisplay {
    constructor(world) {
        this.world = world;
        this.env = { DISPLAY: world.display };
    }

    #x(command, ...args) {
        return run(command, args, this.env);
    }

    // Real key events through XTEST to whatever has the focus; with a window, focus it first
    // (through the window manager when one runs).
    key(keys, { window } = {}) {
        if (window !== undefined) this.activate(window);
        this.#x('xdotool', 'key', '--clearmodifiers', ...[keys].flat());
    }

    // A real pointer click (XTEST) at a point of the screen.
    click(x, y, { button = 1 } = {}) {
        this.#x('xdotool', 'mousemove', '--sync', String(Math.round(x)), String(Math.round(y)));
        this.#x('xdotool', 'click', String(button));
    }

    type(text, { window, delayMs = 5 } = {}) {
        if (window !== undefined) this.activate(window);
        this.#x('xdotool', 'type', '--delay', String(delayMs), '--', text);
    }

    // Through the window manager where one runs (EWMH), else straight X input focus.
    activate(window) {
        try {
            this.#x('xdotool', 'windowactivate', '--sync', String(window));
        } catch {
            this.#x('xdotool', 'windowfocus', '--sync', String(window));
        }
    }

    focusedWindow() {
        const id = Number(this.#x('xdotool', 'getwindowfocus').trim());
        let name = null;
        let pid = null;
        try {
            name = this.#x('xdotool', 'getwindowname', String(id)).replace(/\n$/, '');
        } catch {
            /* a window without a name */
        }
        try {
            pid = Number(this.#x('xdotool', 'getwindowpid', String(id)).trim());
        } catch {
            /* no _NET_WM_PID */
        }
        return { id, name, pid };
    }

    // Mapped windows by title (a regular expression, as xdotool takes it), pid and class, all
    // that are given. Each is its own search: xdotool's --all would hold the title pattern
    // against the class too.
    windows({ name, pid, className } = {}) {
        const search = (...args) =>
            run('xdotool', ['search', '--onlyvisible', ...args], this.env, 10000, { allowStatus: [1] })
                .split('\n')
                .filter(Boolean)
                .map(Number);
        const lists = [];
        if (name !== undefined) lists.push(search('--name', name));
        if (className !== undefined) lists.push(search('--class', className));
        if (pid !== undefined) lists.push(search('--pid', String(pid)));
        if (lists.length === 0) lists.push(search('--name', ''));
        return lists.reduce((all, list) => all.filter((id) => list.includes(id)));
    }

    async waitForWindow(query, { timeoutMs = 15000 } = {}) {
        return waitFor(`a window ${JSON.stringify(query)}`, () => this.windows(query)[0], { timeoutMs });
    }

    // How many pixels of each colour the window shows on the screen, as the X server holds
    // them (what a person sees, not WebKit's own snapshot): {'#F4F5F7': 672238, ...}.
    colours(window, { crop } = {}) {
        const file = path.join(this.world.root, `window-${window}.png`);
        this.#x('import', '-silent', '-window', String(window), '-depth', '8', `png:${file}`);
        const area = crop ? ['-crop', `${crop.width}x${crop.height}+${crop.x}+${crop.y}`, '+repage'] : [];
        const text = run('convert', [file, ...area, '-format', '%c', 'histogram:info:-'], this.env, 20000);
        const counts = {};
        for (const match of text.matchAll(/^\s*(\d+):.*?(#[0-9A-F]{6})\b/gm)) counts[match[2]] = Number(match[1]);
        return counts;
    }

    // The pointer as the X server draws it now: {width, height, visiblePixels, name}; a hidden
    // pointer has no visible pixel.
    pointer() {
        return JSON.parse(run(systemPython, [path.join(nativeDir, 'cursor.py')], this.env));
    }

    // Real pointer movement (XTEST) to a point of the screen.
    movePointer(x, y) {
        this.#x('xdotool', 'mousemove', '--sync', String(Math.round(x)), String(Math.round(y)));
    }

    // The window this one is a dialog of (WM_TRANSIENT_FOR), or null.
    transientFor(window) {
        const text = this.#x('xprop', '-id', String(window), 'WM_TRANSIENT_FOR');
        const id = /window id # (0x[0-9a-f]+)/.exec(text)?.[1];
        return id ? Number.parseInt(id, 16) : null;
    }

    geometry(window) {
        const text = this.#x('xdotool', 'getwindowgeometry', '--shell', String(window));
        const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)`, 'm').exec(text)?.[1]);
        return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
    }

    netWmState(window) {
        const text = this.#x('xprop', '-id', String(window), '_NET_WM_STATE');
        const list = /=\s*(.*)$/m.exec(text);
        return list ? list[1].split(',').map((atom) => atom.trim()).filter(Boolean) : [];
    }

    // The window manager's frame around the window ({left, right, top, bottom}; zeros without
    // one): geometry() is the window's own area, the frame's corner lies further out.
    frameExtents(window) {
        const text = this.#x('xprop', '-id', String(window), '_NET_FRAME_EXTENTS');
        const values = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(text);
        const [left, right, top, bottom] = values ? values.slice(1).map(Number) : [0, 0, 0, 0];
        return { left, right, top, bottom };
    }

    isFullscreen(window) {
        return this.netWmState(window).includes('_NET_WM_STATE_FULLSCREEN');
    }

    screenSaver() {
        return run(systemPython, [path.join(nativeDir, 'screensaver.py')], this.env).split(' ')[0];
    }

    setScreenSaver(timeoutSeconds, cycleSeconds = timeoutSeconds) {
        this.#x('xset', 's', String(timeoutSeconds), String(cycleSeconds));
    }
}

// A real mouse click in the middle of a showing widget. Unlike an AT-SPI action it leaves the
// program's accessibility answering when the click opens a modal loop (the shell's message
// boxes and save dialog run one): an action's handler runs inside the program's accessibility
// dispatch, which a nested loop cannot re-enter, so the program answers nothing until the box
// closes.
export async function clickAsPerson(atspi, x, widget) {
    const info = await atspi.waitFor(widget, { showing: true });
    const box = await atspi.extents(info);
    if (box.width <= 0 || box.height <= 0) throw new Error(`${info.role} ${info.name} has no area`);
    x.click(box.x + box.width / 2, box.y + box.height / 2);
}

// A bar whose entries sit in the bar itself, without submenus: the bar, its entries in order
// ({handle, role, name, enabled, checked}) and a look-up by name.
export async function menuBar(atspi, target) {
    const { bar, menus } = await atspi.menus(target);
    const entries = menus.map((m) => ({
        handle: m.handle,
        role: m.role,
        name: m.name,
        enabled: m.enabled,
        checked: m.states.checked,
    }));
    return { bar, entries, entry: (name) => entries.find((e) => e.name === name) };
}

// Opens a menu of the bar with the mouse and clicks one of its entries, as a person would.
export async function chooseMenuEntry(atspi, x, target, menuName, entryName) {
    const { menu, entry } = await atspi.menuEntry(target, menuName, entryName);
    await clickAsPerson(atspi, x, menu);
    await clickAsPerson(atspi, x, entry);
}

// A small GTK program ("Harness Demo": a File and a View menu, buttons "Show Message" and
// "Save As", a text entry) for a window that is not the shell's, e.g. to hold the focus. It
// reports what happened to it: next('key') answers the next {event: 'key', key: 'F11'}.
export function startDemoApp(world, { folder = world.root } = {}) {
    const child = world.processes.start(systemPython, [demoApp, folder], {
        env: world.env,
        stdio: ['ignore', 'pipe', 'ignore'],
    });
    const events = [];
    let buffered = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
        buffered += chunk;
        for (let end; (end = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(end + 1)) {
            events.push(JSON.parse(buffered.slice(0, end)));
        }
    });
    // Each event is answered once: a second next('key') waits for the second key.
    const taken = new Set();
    const next = (kind, { timeoutMs = 10000 } = {}) =>
        waitFor(
            `the demo's ${kind} event`,
            () => {
                const event = events.find((e) => e.event === kind && !taken.has(e));
                if (event) taken.add(event);
                return event;
            },
            { timeoutMs },
        );
    return { pid: child.pid, events, next };
}
