// End-to-end harness: Xvfb (or Xorg with the dummy driver, several monitors and a window
// manager), a D-Bus session, WebKitWebDriver and the fake shop server, each on a free display or
// port, a private HOME per test, and every process it started ended again. Native widgets
// (AT-SPI, X keys, the screen saver) are driven through native.mjs.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
export const buildDir = process.env.VELM_BUILD_DIR ?? path.join(sourceDir, 'build');
// The admin shell's own server address; admin tests run in a network namespace of their own.
export const ADMIN_SERVER = 'http://127.0.0.1:4200';
export const fakeServerScript = path.join(sourceDir, 'tests', 'fake-server', 'server.js');

// The build's shells, or an installed tree's when VELM_SHELL_DIR names its bin folder.
const shellDir = process.env.VELM_SHELL_DIR;
export const shells = Object.fromEntries(
    ['admin', 'client', 'tv'].map((role) => [
        role,
        shellDir ? path.join(shellDir, `velm-${role}`) : path.join(buildDir, `app-${role}`, `velm-${role}`),
    ]),
);

// Process groups still running, ended at once if the test runner itself is told to stop.
const runningGroups = new Set();
function endEverything() {
    for (const pid of runningGroups) killGroup(pid, 'SIGKILL');
    runningGroups.clear();
}
process.once('exit', endEverything);
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.once(signal, () => {
        endEverything();
        process.exit(128 + os.constants.signals[signal]);
    });
}

// Every process the harness started, ended in reverse order by cleanup().
class ProcessSet {
    constructor() {
        this.children = [];
    }

    // Each child leads a process group of its own, so ending it ends what it started too.
    start(command, args, options = {}) {
        const child = spawn(command, args, { detached: true, stdio: 'ignore', ...options });
        child.exited = new Promise((resolve) =>
            child.once('exit', (code, signal) => resolve({ code, signal })),
        );
        child.once('error', () => {});
        if (child.pid) runningGroups.add(child.pid);
        this.children.push(child);
        return child;
    }

    async endAll() {
        for (const child of this.children.reverse()) {
            await endGroup(child);
            runningGroups.delete(child.pid);
        }
        this.children = [];
    }
}

// A zombie has ended; only its parent has not looked yet.
function alive(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
        return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
    } catch {
        return false;
    }
}

// Every live process below the pid (children, their children, ...), with its name:
// [{pid, name}] in no particular order.
export function descendants(pid) {
    const children = new Map();
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
            const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
            const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            if (state === 'Z') continue;
            const list = children.get(Number(parent)) ?? [];
            list.push({ pid: Number(entry), name });
            children.set(Number(parent), list);
        } catch {
            /* gone */
        }
    }
    const found = [];
    for (let queue = [pid]; queue.length > 0; ) {
        for (const child of children.get(queue.shift()) ?? []) {
            found.push(child);
            queue.push(child.pid);
        }
    }
    return found;
}

async function endGroup(child, graceMs = 3000) {
    if (child.exitCode !== null || child.signalCode !== null) {
        killGroup(child.pid, 'SIGKILL'); // stragglers of an ended leader
        return;
    }
    killGroup(child.pid, 'SIGTERM');
    const ended = await Promise.race([child.exited.then(() => true), deadline(graceMs, false)]);
    if (!ended) killGroup(child.pid, 'SIGKILL');
    await child.exited;
    killGroup(child.pid, 'SIGKILL');
}

function killGroup(pid, signal) {
    try {
        process.kill(-pid, signal);
    } catch {
        /* already gone */
    }
}

// A timer for races that does not keep the test process alive once the race is decided.
export function deadline(ms, value) {
    return sleep(ms, value, { ref: false });
}

export async function waitFor(what, check, { timeoutMs = 15000, intervalMs = 50 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
        try {
            last = await check();
            if (last) return last;
        } catch (error) {
            last = error;
        }
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
        await sleep(intervalMs);
    }
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// Reads the first line a child writes to the given pipe.
function firstLine(stream, what, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error(`${what} said nothing`)), timeoutMs);
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
            text += chunk;
            const end = text.indexOf('\n');
            if (end >= 0) {
                clearTimeout(timer);
                stream.removeAllListeners('data');
                stream.resume();
                resolve(text.slice(0, end).trim());
            }
        });
        stream.once('end', () => reject(new Error(`${what} ended before it said anything`)));
    });
}

// Minimal W3C WebDriver client over fetch.
export class WebDriverSession {
    constructor(base, id) {
        this.base = base;
        this.id = id;
    }

    async command(method, route, body) {
        const response = await fetch(`${this.base}/session/${this.id}${route}`, {
            method,
            signal: AbortSignal.timeout(60000),
            headers: { 'content-type': 'application/json' },
            body: body === undefined ? undefined : JSON.stringify(body),
        });
        const answer = await response.json();
        if (!response.ok) {
            const error = new Error(`${method} ${route}: ${answer.value?.error}: ${answer.value?.message}`);
            error.webdriver = answer.value?.error;
            throw error;
        }
        return answer.value;
    }

    // Runs a function body in the page; arguments arrive as `arguments`.
    execute(script, args = []) {
        return this.command('POST', '/execute/sync', { script, args });
    }

    // Awaits a promise in the page and answers {ok, value} or {ok: false, error} with the raw
    // rejection reason, so tests can check it is a plain string.
    async evaluate(expression, args = []) {
        const script = `const done = arguments[arguments.length - 1];
            Promise.resolve().then(() => (${expression}))
              .then((value) => done({ ok: true, value: value === undefined ? null : value }),
                    (error) => done({ ok: false, type: typeof error,
                                      isError: error instanceof Error, error: typeof error === 'string' ? error : String(error) }));`;
        return this.command('POST', '/execute/async', { script, args });
    }

    invoke(command, args) {
        return this.evaluate('window.__VELM_HOST__.invoke(arguments[0], arguments[1])', [command, args]);
    }

    navigate(url) {
        return this.command('POST', '/url', { url });
    }

    url() {
        return this.command('GET', '/url');
    }

    title() {
        return this.command('GET', '/title');
    }

    refresh() {
        return this.command('POST', '/refresh', {});
    }

    // Bounded: a driver that hangs must not keep the test from cleaning up.
    async close() {
        await fetch(`${this.base}/session/${this.id}`, {
            method: 'DELETE',
            signal: AbortSignal.timeout(5000),
        }).catch(() => {});
    }
}

// One test's world: its own HOME and XDG folders, display, D-Bus session and WebDriver.
export class World {
    // display: 'xvfb' (one 1920x1080 screen), 'xorg' (needs root; `monitors` outputs of
    // 1920x1080 side by side from 0,0, a working screen saver) or 'weston' (a Wayland session:
    // weston's desktop shell with `monitors` outputs of 1920x1080, each an X window side by side
    // on an Xvfb screen, so that world.display still shows what every output shows, and
    // world.outputs lists those windows; the pointer is on the first output; the shells get
    // WAYLAND_DISPLAY and no DISPLAY).
    // windowManager: 'openbox' or null.
    // accessibility: the session bus may activate the accessibility bus, and GTK exposes its
    // widgets to it (costs about a second per shell start).
    static async create({
        fakeServerArgs = '',
        display = 'xvfb',
        monitors = 1,
        windowManager = null,
        accessibility = false,
    } = {}) {
        const world = new World();
        try {
            await world.#start({ fakeServerArgs, display, monitors, windowManager, accessibility });
        } catch (error) {
            await world.cleanup();
            throw error;
        }
        return world;
    }

    constructor() {
        this.processes = new ProcessSet();
        this.sessions = [];
        // Standard error of the shells started through WebKitWebDriver.
        this.shellOutput = '';
        this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-e2e-'));
        this.home = path.join(this.root, 'home');
        this.configHome = path.join(this.home, '.config');
        this.dataHome = path.join(this.home, '.local', 'share');
        this.runtimeDir = path.join(this.root, 'runtime');
        for (const dir of [this.home, this.configHome, this.dataHome, this.runtimeDir]) {
            fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
        }
    }

    async #start({ fakeServerArgs, display, monitors, windowManager, accessibility }) {
        if (display === 'xorg') {
            this.display = await this.#startXorg(monitors);
        } else if (display === 'weston') {
            this.display = await this.#startXvfb(`${1920 * monitors}x1080x24`);
        } else if (display === 'xvfb' && monitors === 1) {
            this.display = await this.#startXvfb('1920x1080x24');
        } else {
            throw new Error(`no display ${display} with ${monitors} monitors (Xvfb has one)`);
        }

        const bus = this.processes.start(
            'dbus-daemon',
            [`--config-file=${this.#busConfig(accessibility)}`, '--nofork', '--nopidfile', '--print-address=1'],
            {
                stdio: ['ignore', 'pipe', 'ignore'],
                // Activated services (the accessibility bus) inherit this environment.
                env: {
                    PATH: process.env.PATH,
                    HOME: this.home,
                    DISPLAY: this.display,
                    XDG_RUNTIME_DIR: this.runtimeDir,
                },
            },
        );
        this.busAddress = await firstLine(bus.stdout, 'dbus-daemon');

        this.env = {
            PATH: process.env.PATH,
            HOME: this.home,
            XDG_CONFIG_HOME: this.configHome,
            XDG_DATA_HOME: this.dataHome,
            XDG_CACHE_HOME: path.join(this.home, '.cache'),
            XDG_RUNTIME_DIR: this.runtimeDir,
            DISPLAY: this.display,
            DBUS_SESSION_BUS_ADDRESS: this.busAddress,
            GDK_BACKEND: 'x11',
            LANG: 'C.UTF-8',
            VELM_FAKE_SERVER_ARGS: fakeServerArgs,
        };
        if (accessibility) {
            // GTK's file chooser keeps settings; there is no dconf service in the test session.
            this.env.GSETTINGS_BACKEND = 'memory';
        } else {
            this.env.NO_AT_BRIDGE = '1';
        }
        this.accessibility = accessibility;

        if (display === 'weston') {
            if (windowManager) throw new Error('weston is its own window manager');
            await this.#startWeston(monitors);
        }
        if (windowManager === 'openbox') {
            await this.#startOpenbox();
        } else if (windowManager) {
            throw new Error(`unknown window manager ${windowManager}`);
        }
    }

    async #startXvfb(screen) {
        return this.#startXServer('Xvfb', ['-screen', '0', screen, '-nolisten', 'tcp', '-noreset']);
    }

    // A display number picked at random well above the ones -displayfd hands out. The web
    // process in WebKit's sandbox reaches the X server only through its socket file in
    // /tmp/.X11-unix, and X servers of other test runs on this machine, in mount and network
    // namespaces of their own, may claim the same low number without seeing each other's lock
    // file; the shell's own connection would still find its server, its web process another one.
    async #startXServer(command, args, { timeoutMs = 20000 } = {}) {
        for (let attempt = 0; attempt < 10; attempt++) {
            const number = 200 + Math.floor(Math.random() * 800);
            if (fs.existsSync(`/tmp/.X11-unix/X${number}`) || fs.existsSync(`/tmp/.X${number}-lock`)) continue;
            const display = `:${number}`;
            const server = this.processes.start(command, [display, ...args]);
            const state = await waitFor(`${command} on ${display}`, () => {
                if (server.exitCode !== null || server.signalCode !== null) return 'ended';
                try {
                    run('xset', ['q'], { DISPLAY: display }, 5000);
                    return 'ready';
                } catch {
                    return null;
                }
            }, { timeoutMs, intervalMs: 100 });
            if (state === 'ready') return display;
        }
        throw new Error(`${command}: no free display found`);
    }

    static canRunWeston() {
        return commandExists('weston');
    }

    // weston's X11 back end opens one X window per output, all at 0,0; each is moved to its
    // place so that every output can be looked at on the X screen.
    async #startWeston(monitors) {
        if (!World.canRunWeston()) throw new Error('no weston (Debian package weston)');
        if (!Number.isInteger(monitors) || monitors < 1 || monitors > 4) {
            throw new Error(`monitors must be 1..4, not ${monitors}`);
        }
        const socket = 'wayland-velm';
        this.westonLog = path.join(this.root, 'weston.log');
        this.processes.start(
            'weston',
            ['--backend=x11-backend.so', `--output-count=${monitors}`, '--width=1920', '--height=1080',
             `--socket=${socket}`, '--idle-time=0', '--no-config', `--log=${this.westonLog}`],
            { env: { ...this.env, DISPLAY: this.display } },
        );
        const x = { DISPLAY: this.display };
        // weston names its windows in _NET_WM_NAME only, which xdotool's search does not read.
        const outputs = await waitFor('weston\'s outputs', () => {
            if (!fs.existsSync(path.join(this.runtimeDir, socket))) return null;
            const tree = run('xwininfo', ['-root', '-children'], x);
            const found = Array.from({ length: monitors }, (_, i) =>
                new RegExp(`(0x[0-9a-f]+) "Weston Compositor - screen${i}"`).exec(tree)?.[1]);
            return found.every(Boolean) && found.map(Number);
        }, { timeoutMs: 30000 });
        outputs.forEach((window, i) => run('xdotool', ['windowmove', '--sync', String(window), String(1920 * i), '0'], x));
        // The pointer starts on the first output, where the compositor then opens new windows.
        run('xdotool', ['mousemove', '--sync', '960', '540'], x);
        this.outputs = outputs;
        this.env.WAYLAND_DISPLAY = socket;
        this.env.GDK_BACKEND = 'wayland';
        delete this.env.DISPLAY;
    }

    static canRunXorg() {
        return process.getuid?.() === 0 && commandExists('Xorg');
    }

    // Xorg with the dummy driver: one screen spanning every monitor, one RandR output per
    // monitor placed right of the one before, then one full probe so that each output reports
    // itself connected (GDK reads outputs but never probes).
    async #startXorg(monitors) {
        if (!World.canRunXorg()) throw new Error('Xorg with the dummy driver needs root and Xorg');
        if (!Number.isInteger(monitors) || monitors < 1 || monitors > 8) {
            throw new Error(`monitors must be 1..8, not ${monitors}`);
        }
        const dir = path.join(this.root, 'xorg');
        const configDir = path.join(dir, 'conf.d'); // empty: no machine-wide snippets
        fs.mkdirSync(configDir, { recursive: true });
        const config = path.join(dir, 'xorg.conf');
        fs.writeFileSync(config, xorgConfig(monitors));
        this.xorgLog = path.join(dir, 'xorg.log');
        // The screen saver is off until a test turns it on (xset s).
        let display;
        try {
            display = await this.#startXServer('Xorg', ['-config', config, '-configdir', configDir,
                '-logfile', this.xorgLog, '-nolisten', 'tcp', '-noreset', '-novtswitch', '-sharevts',
                '-s', '0', '-dpms']);
        } catch (error) {
            const log = fs.existsSync(this.xorgLog) ? fs.readFileSync(this.xorgLog, 'utf8') : '';
            const errors = log.split('\n').filter((line) => line.includes('(EE)'));
            throw new Error(`${error.message}; its log says:\n${errors.slice(-10).join('\n')}`);
        }
        const xrandr = (...args) => run('xrandr', args, { DISPLAY: display });
        const outputs = ['--output', 'DUMMY0', '--mode', '1920x1080', '--pos', '0x0'];
        for (let i = 1; i < monitors; ++i) {
            xrandr('--addmode', `DUMMY${i}`, '1920x1080');
            outputs.push('--output', `DUMMY${i}`, '--mode', '1920x1080', '--right-of', `DUMMY${i - 1}`);
        }
        xrandr(...outputs);
        const probe = xrandr('-q');
        const connected = [...probe.matchAll(/^DUMMY\d+ connected (?:primary )?(\d+x\d+\+\d+\+\d+)/gm)];
        const want = Array.from({ length: monitors }, (_, i) => `1920x1080+${1920 * i}+0`);
        if (JSON.stringify(connected.map((m) => m[1])) !== JSON.stringify(want)) {
            throw new Error(`Xorg outputs are not as asked:\n${probe}`);
        }
        return display;
    }

    async #startOpenbox() {
        // Openbox reads the machine's rc.xml when the private config home has none.
        this.processes.start('openbox', ['--sm-disable'], { env: this.env });
        await waitFor('openbox to manage the display', () =>
            /_NET_SUPPORTING_WM_CHECK\(WINDOW\): window id/.test(
                run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { DISPLAY: this.display }),
            ),
        );
    }

    // The test's own session bus. With accessibility it may activate only the accessibility bus
    // (a private service folder holding that one service); without, it activates nothing, so no
    // portal or other service starts behind the test's back.
    #busConfig(accessibility) {
        if (!accessibility) return path.join(here, 'session-bus.conf');
        const services = path.join(this.root, 'dbus-services');
        fs.mkdirSync(services, { recursive: true });
        fs.writeFileSync(
            path.join(services, 'org.a11y.Bus.service'),
            '[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n',
        );
        const base = fs.readFileSync(path.join(here, 'session-bus.conf'), 'utf8');
        const file = path.join(this.root, 'session-bus.conf');
        fs.writeFileSync(file, base.replace('</busconfig>', `  <servicedir>${services}</servicedir>\n</busconfig>`));
        return file;
    }

    // One WebKitWebDriver per shell, so shells of several roles can run side by side.
    async startDriver() {
        const port = await freePort();
        const driver = this.processes.start('WebKitWebDriver', [`--port=${port}`], {
            env: this.env,
            stdio: ['ignore', 'ignore', 'pipe'],
        });
        // The shells it starts write their standard error here; the newest megabyte is kept.
        driver.stderr.setEncoding('utf8');
        driver.stderr.on('data', (chunk) => {
            this.shellOutput = (this.shellOutput + chunk).slice(-1_000_000);
        });
        const base = `http://127.0.0.1:${port}`;
        await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok);
        return base;
    }

    identifier(role) {
        return `com.velm.${role}`;
    }

    configFile(role) {
        return path.join(this.configHome, this.identifier(role), 'shell-config.json');
    }

    writeConfig(role, config) {
        fs.mkdirSync(path.dirname(this.configFile(role)), { recursive: true });
        fs.writeFileSync(this.configFile(role), JSON.stringify(config, null, 2));
    }

    // Starts the shell of a role through WebKitWebDriver and answers the session once its main
    // window shows the bootstrap page, or the server's page where the bootstrap page handed over
    // before the first look (a healthy server on a quiet machine takes well under 50 ms).
    // binary: a program that runs the role's shell in the end (a wrapper that prepares its
    // process), given the same arguments.
    async openShell(role, { args = ['--automation'], waitForPage = true, binary = shells[role] } = {}) {
        const base = await this.startDriver();
        const response = await fetch(`${base}/session`, {
            method: 'POST',
            signal: AbortSignal.timeout(60000),
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({
                capabilities: {
                    alwaysMatch: {
                        'webkitgtk:browserOptions': { binary, args },
                    },
                },
            }),
        });
        const answer = await response.json();
        if (!response.ok) {
            const error = new Error(`no session: ${answer.value?.error}: ${answer.value?.message}`);
            error.webdriver = answer.value?.error;
            throw error;
        }
        const session = new WebDriverSession(base, answer.value.sessionId);
        this.sessions.push(session);
        if (waitForPage) {
            await waitFor('the bootstrap page', async () => {
                const ready = await session.execute(
                    'return document.readyState === "complete" && location.href;',
                );
                return ready && /^(velm:\/\/localhost\/|https?:)/.test(ready);
            }).catch((error) => {
                // What the shell said is the first thing to read when it never showed its page.
                throw new Error(`${error.message}; the shell said: ${this.shellOutput.slice(-3000)}`);
            });
        }
        return session;
    }

    // Starts an executable directly (not through WebDriver), in this world's environment.
    startShell(role, args = [], extraEnv = {}) {
        return this.processes.start(shells[role], args, {
            env: { ...this.env, ...extraEnv },
            stdio: ['ignore', 'ignore', 'pipe'],
        });
    }

    // A fake shop server of our own on a free loopback port, for client and TV tests.
    async startFakeServer(args = []) {
        const port = await freePort();
        const server = this.processes.start('node', [fakeServerScript, '--port', String(port), ...args], {
            env: { PATH: process.env.PATH },
        });
        const url = `http://127.0.0.1:${port}`;
        await waitFor('the fake shop server', async () => (await fetch(`${url}/api/health`)).status > 0);
        return url;
    }

    // Live processes of this world (by its HOME) whose command line contains the text.
    processesMatching(text) {
        const pids = [];
        for (const entry of fs.readdirSync('/proc')) {
            if (!/^\d+$/.test(entry) || !alive(Number(entry))) continue;
            try {
                const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1');
                if (!cmdline.includes(text)) continue;
                const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
                if (environ.includes(`HOME=${this.home}`)) pids.push(Number(entry));
            } catch {
                /* gone, or not ours to read */
            }
        }
        return pids;
    }

    // Pids of the running shells of a role in this world.
    shellPids(role) {
        return this.processesMatching(shells[role]);
    }

    async cleanup() {
        for (const session of this.sessions) await session.close();
        this.sessions = [];
        await this.processes.endAll();
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

// Runs a short X client to its end and answers what it printed; bounded in time.
export function run(command, args, extraEnv = {}, timeoutMs = 10000, { allowStatus = [] } = {}) {
    const result = spawnSync(command, args, {
        env: { ...process.env, ...extraEnv },
        encoding: 'utf8',
        timeout: timeoutMs,
    });
    if (result.error) throw new Error(`${command}: ${result.error.message}`);
    if (result.status !== 0 && !allowStatus.includes(result.status)) {
        throw new Error(`${command} ${args.join(' ')}: exit ${result.status}: ${result.stderr.trim()}`);
    }
    return result.stdout;
}

function commandExists(name) {
    return (process.env.PATH ?? '').split(':').some((dir) => {
        try {
            fs.accessSync(path.join(dir, name), fs.constants.X_OK);
            return true;
        } catch {
            return false;
        }
    });
}

// One screen wide enough for every monitor; the outputs themselves are set through RandR.
function xorgConfig(monitors) {
    return `Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
    Option "AllowMouseOpenFail" "true"
    Option "PciForceNone" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam ${Math.max(256000, 1920 * 1080 * 4 * monitors / 1024 + 16384)}
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "1920x1080"
        Virtual ${1920 * monitors} 1080
    EndSubSection
EndSection
`;
}

export function readPidFile(file) {
    try {
        return fs
            .readFileSync(file, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((line) => {
                const [pid, role] = line.split(' ');
                return { pid: Number(pid), role };
            });
    } catch {
        return null;
    }
}

export { alive, sleep, spawnSync };
