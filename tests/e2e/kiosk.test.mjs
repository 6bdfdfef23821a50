// The kiosk sessions of the displays, as a display manager starts them: the session script from
// the package (packaging/kiosk-session.sh) runs cage headless as an ordinary user (cage refuses
// root) with the shell alone in it, and grim takes what the output shows. The TV and the client
// hand over to the fake shop and fill the output, the TV in full screen without its menu bar; the
// TV out of full screen (what F11 or Escape leaves) still fills it, as cage sizes every window to
// the output; a shell that crashes is started again at once, and after repeated early ends only
// after a pause.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { fakeServerScript, freePort, shells, sleep, sourceDir, waitFor } from './harness.mjs';

const commandExists = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
const skip = ['cage', 'grim', 'Xwayland', 'convert'].find((c) => !commandExists(c));
const skipReason = skip ? `${skip} is not installed` : false;
const asRoot = process.getuid() === 0;
const SESSION_SCRIPT = path.join(sourceDir, 'packaging', 'kiosk-session.sh');
// cage's headless output (1280 x 720) turned a quarter (cage -r): portrait, which no window of the
// shell asks for, so only a window that cage sized to the output can fill it. (Unturned, this
// headless, pixman-drawn output was seen to stop showing a window's new frames once the window
// covered it exactly: the compositor tries to show the window's buffer as it is and fails.)
const PORTRAIT = { width: 720, height: 1280 };

// An ordinary user with folders of this test's own.
class Kiosk {
    constructor() {
        this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-kiosk-'));
        fs.chmodSync(this.root, 0o755);
        // nobody: an ordinary user that the password database knows, as dbus-daemon needs. Its
        // processes of this test are told apart from any other by their HOME.
        this.uid = asRoot ? 65534 : process.getuid();
        this.home = path.join(this.root, 'home');
        this.runtime = path.join(this.root, 'run');
        this.app = path.join(this.root, 'app');
        this.bin = path.join(this.root, 'bin');
        for (const dir of [this.home, this.runtime, this.app, this.bin]) fs.mkdirSync(dir, { mode: 0o700 });
        // The application folder as installed: the script beside the shells it starts.
        fs.copyFileSync(SESSION_SCRIPT, path.join(this.app, 'velm-kiosk-session'));
        fs.chmodSync(path.join(this.app, 'velm-kiosk-session'), 0o755);
        for (const role of ['tv', 'client']) fs.symlinkSync(shells[role], path.join(this.app, `velm-${role}`));
        this.children = [];
        this.env = {
            PATH: `${this.bin}:/usr/bin:/bin`,
            HOME: this.home,
            XDG_RUNTIME_DIR: this.runtime,
            XDG_CONFIG_HOME: path.join(this.home, '.config'),
            XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
            XDG_CACHE_HOME: path.join(this.home, '.cache'),
            LANG: 'C.UTF-8',
            NO_AT_BRIDGE: '1',
            WLR_BACKENDS: 'headless',
            WLR_RENDERER: 'pixman',
            WLR_LIBINPUT_NO_DEVICES: '1',
        };
    }

    // cage as the display manager would find it, here with options of the test's own.
    cageWith(options) {
        const wrapper = path.join(this.bin, 'cage');
        fs.writeFileSync(wrapper, `#!/bin/sh\nexec /usr/bin/cage ${options} "$@"\n`, { mode: 0o755 });
    }

    writeConfig(role, config) {
        const dir = path.join(this.env.XDG_CONFIG_HOME, `com.velm.${role}`);
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'shell-config.json'), JSON.stringify(config));
    }

    #asUser(command, args) {
        if (asRoot) spawnSync('chown', ['-R', `${this.uid}:${this.uid}`, this.home, this.runtime, this.app, this.bin]);
        const prefix = asRoot ? ['setpriv', `--reuid=${this.uid}`, `--regid=${this.uid}`, '--clear-groups', '--'] : [];
        return [...prefix, 'env', '-i', ...Object.entries(this.env).map(([k, v]) => `${k}=${v}`), command, ...args];
    }

    // Started with no session bus, as some display managers do: the script makes one.
    start(command, args) {
        const [program, ...rest] = this.#asUser(command, args);
        const child = spawn(program, rest, { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
        child.stderrText = '';
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (chunk) => (child.stderrText += chunk));
        child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
        this.children.push(child);
        return child;
    }

    session(role) {
        return this.start(path.join(this.app, 'velm-kiosk-session'), [role]);
    }

    // What the output shows, through grim as the user, on the compositor's socket.
    screenshot(name) {
        const file = path.join(this.runtime, `${name}.png`);
        fs.rmSync(file, { force: true });
        const socket = fs.readdirSync(this.runtime).find((f) => /^wayland-\d+$/.test(f));
        if (!socket) return null;
        const [program, ...rest] = this.#asUser('env', [`WAYLAND_DISPLAY=${socket}`, 'grim', file]);
        spawnSync(program, rest, { timeout: 20000 });
        return fs.existsSync(file) ? file : null;
    }

    // Pids of this test's processes of the user (with that name).
    userPids(name) {
        const found = [];
        for (const entry of fs.readdirSync('/proc')) {
            if (!/^\d+$/.test(entry)) continue;
            try {
                if (fs.statSync(`/proc/${entry}`).uid !== this.uid) continue;
                if (name && fs.readFileSync(`/proc/${entry}/comm`, 'latin1').trim() !== name) continue;
                const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
                if (environ.includes(`HOME=${this.home}`)) found.push(Number(entry));
            } catch {
                /* gone */
            }
        }
        return found;
    }

    pidsNamed(name) {
        return this.userPids(name);
    }

    async cleanup() {
        for (const child of this.children) {
            try {
                process.kill(-child.pid, 'SIGTERM');
            } catch {
                /* gone */
            }
        }
        await Promise.race([Promise.all(this.children.map((c) => c.exited)), sleep(5000)]);
        for (const child of this.children) {
            try {
                process.kill(-child.pid, 'SIGKILL');
            } catch {
                /* gone */
            }
        }
        // Whatever of this test's processes left its group (a web process below bubblewrap).
        if (asRoot) {
            for (const pid of this.userPids()) {
                try {
                    process.kill(pid, 'SIGKILL');
                } catch {
                    /* gone */
                }
            }
        }
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

// The fake shop on loopback, its pages reporting the shell identity they see, every request logged.
async function fakeShop(kiosk) {
    const port = await freePort();
    const log = path.join(kiosk.root, 'requests.jsonl');
    const server = spawn(process.execPath, [fakeServerScript, '--port', String(port), '--report-identity', '--request-log', log], {
        detached: true,
        stdio: 'ignore',
        env: { PATH: process.env.PATH },
    });
    server.exited = new Promise((resolve) => server.once('exit', resolve));
    kiosk.children.push(server);
    const url = `http://127.0.0.1:${port}`;
    await waitFor('the fake shop server', async () => (await fetch(`${url}/api/health`).catch(() => ({ status: 0 }))).status > 0);
    const requests = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
    // The shop page ran in the shell of that role: its identity report arrived.
    const handedOver = (role, since = 0) =>
        requests().some((r) => r.ms >= since && r.url.startsWith('/api/identity?') &&
            JSON.parse(new URLSearchParams(r.url.split('?')[1]).get('shell'))?.role === role);
    return { url, requests, handedOver };
}

// Pixel colours of a region of a picture: {'#FFFFFF': 1234, ...}.
function colours(file, { x = 0, y = 0, width, height } = {}) {
    const crop = width ? ['-crop', `${width}x${height}+${x}+${y}`, '+repage'] : [];
    const result = spawnSync('convert', [file, ...crop, '-depth', '8', '-format', '%c', 'histogram:info:-'], { encoding: 'utf8' });
    const counts = {};
    for (const match of result.stdout.matchAll(/^\s*(\d+):.*?(#[0-9A-F]{6})\b/gm)) counts[match[2]] = Number(match[1]);
    return counts;
}
const share = (counts, colour) => (counts[colour] ?? 0) / Object.values(counts).reduce((a, b) => a + b, 0);
function size(file) {
    const bytes = fs.readFileSync(file);
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

const WHITE = '#FFFFFF';
const BLACK = '#000000'; // cage's own background, where no window is

// The shop page (white) fills the output: no strip of cage's black at the right or bottom edge,
// where a window of the shell's own size would end.
function fillsOutput(file, output) {
    const right = colours(file, { x: output.width - 8, y: 40, width: 8, height: output.height - 80 });
    const bottom = colours(file, { x: 0, y: output.height - 8, width: output.width, height: 8 });
    return share(right, WHITE) > 0.95 && share(bottom, WHITE) > 0.95;
}
// The top rows: the page's white in full screen, the menu bar's grey out of it.
const topIsPage = (file, output) => share(colours(file, { x: 0, y: 0, width: output.width, height: 12 }), WHITE) > 0.95;

async function shotWhen(kiosk, name, check, what) {
    let last = null;
    try {
        return await waitFor(what, () => {
            last = kiosk.screenshot(name);
            return last && check(last) ? last : null;
        }, { timeoutMs: 30000, intervalMs: 1000 });
    } catch (error) {
        if (last) fs.copyFileSync(last, path.join(os.tmpdir(), `velm-kiosk-failed-${name}.png`));
        throw error;
    }
}

test('velm-tv-kiosk: the TV hands over and fills a portrait output in full screen; a killed shell comes back, a crash loop more slowly', { skip: skipReason, timeout: 180_000 }, async (t) => {
    const kiosk = new Kiosk();
    t.after(() => kiosk.cleanup());
    const shop = await fakeShop(kiosk);
    kiosk.writeConfig('tv', { serverUrl: shop.url });
    kiosk.cageWith('-r');
    const session = kiosk.session('tv');
    t.after(() => fs.writeFileSync(path.join(os.tmpdir(), 'velm-kiosk-tv-session.log'), session.stderrText));

    await waitFor('the TV page in the kiosk', () => shop.handedOver('tv'), { timeoutMs: 60000 });
    const shot = await shotWhen(kiosk, 'tv', (f) => fillsOutput(f, PORTRAIT) && topIsPage(f, PORTRAIT), 'the TV page over the whole output, no menu bar');
    assert.deepEqual(size(shot), PORTRAIT);
    fs.copyFileSync(shot, path.join(os.tmpdir(), 'velm-kiosk-tv.png'));
    t.diagnostic(`screenshot kept at ${path.join(os.tmpdir(), 'velm-kiosk-tv.png')}`);
    assert.ok(kiosk.pidsNamed('cage').length === 1, 'one compositor');

    // The kernel's out-of-memory killer ends the shell: the session starts it again, and it
    // hands over again. (Not SIGSEGV from outside: once the engine's JavaScript runs in the
    // shell, its fault handler takes a SIGSEGV that no fault caused and goes on.)
    const [first, ...others] = kiosk.pidsNamed('velm-tv');
    assert.ok(first, 'velm-tv runs');
    assert.deepEqual(others, [], 'one velm-tv');
    let killedAt = Date.now();
    process.kill(first, 'SIGKILL');
    await waitFor('the TV page back after the kill', () => shop.handedOver('tv', killedAt), { timeoutMs: 60000 });
    assert.match(session.stderrText, /velm-kiosk-session: velm-tv ended \(status 137\) after \d+ s; starting it again at once/);
    assert.equal(kiosk.pidsNamed('cage').length, 1, 'the same compositor: no trip to a login screen');
    await shotWhen(kiosk, 'tv-again', (f) => fillsOutput(f, PORTRAIT) && topIsPage(f, PORTRAIT), 'the TV page over the whole output again');

    // It crashes again at once (an abort): an early end again, and now the loop pauses.
    const [second] = await waitFor('the new velm-tv', () => kiosk.pidsNamed('velm-tv').filter((p) => p !== first).length > 0 && kiosk.pidsNamed('velm-tv'));
    killedAt = Date.now();
    process.kill(second, 'SIGABRT');
    await waitFor('the TV page back after the second crash', () => shop.handedOver('tv', killedAt), { timeoutMs: 60000 });
    assert.match(session.stderrText, /velm-tv ended \(status 134\) after \d+ s; starting it again in 1 s/);
    assert.equal(session.exitCode, null, 'the session goes on');
});

test('velm-client-kiosk: the client hands over and fills the output, its menu bar kept', { skip: skipReason, timeout: 120_000 }, async (t) => {
    const kiosk = new Kiosk();
    t.after(() => kiosk.cleanup());
    const shop = await fakeShop(kiosk);
    kiosk.writeConfig('client', { serverUrl: shop.url });
    kiosk.cageWith('-r');
    kiosk.session('client');

    await waitFor('the shop page in the client kiosk', () => shop.handedOver('client'), { timeoutMs: 60000 });
    // The client asks for 1024 x 768, wider than the portrait output: only a window that cage
    // sized reaches its bottom edge.
    const shot = await shotWhen(kiosk, 'client', (f) => fillsOutput(f, PORTRAIT) && !topIsPage(f, PORTRAIT), 'the client over the whole output');
    assert.deepEqual(size(shot), PORTRAIT);
    fs.copyFileSync(shot, path.join(os.tmpdir(), 'velm-kiosk-client.png'));
});

test('under cage, the TV out of full screen (as F11 or Escape leaves it) still fills the output', { skip: skipReason, timeout: 120_000 }, async (t) => {
    const kiosk = new Kiosk();
    t.after(() => kiosk.cleanup());
    const shop = await fakeShop(kiosk);
    kiosk.writeConfig('tv', { serverUrl: shop.url });
    // No --kiosk: the TV starts windowed, at 1280 x 720, which a portrait output cannot hold.
    kiosk.start('dbus-run-session', ['--', '/usr/bin/cage', '-d', '-r', '--', path.join(kiosk.app, 'velm-tv')]);
    await waitFor('the TV page', () => shop.handedOver('tv'), { timeoutMs: 60000 });
    const shot = await shotWhen(kiosk, 'tv-windowed', (f) => fillsOutput(f, PORTRAIT) && !topIsPage(f, PORTRAIT), 'the windowed TV over the whole output, menu bar on top');
    fs.copyFileSync(shot, path.join(os.tmpdir(), 'velm-kiosk-tv-windowed.png'));
});
