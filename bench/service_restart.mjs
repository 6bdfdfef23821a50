// From `kill -SEGV` of velm-tv to the TV page shown again, beside the cold start in the same run,
// under both managers a display has:
//  - unit:  the real systemd user manager and the shipped unit (Restart=on-failure, at once);
//           cold start: the session target started to the TV page;
//  - kiosk: the shipped kiosk session (packaging/kiosk-session.sh) running cage headless as an
//           ordinary user (nobody), as the kiosk test runs it; cold start: the session script
//           started (bus, compositor, shell) to the TV page.
// Each run is a cold start, the page, one crash and the page again, then a clean stop: every
// crash is a first one, which both managers answer at once (only repeated early ends are
// slowed). "Shown" is the TV page's own script reaching the fake shop server. Once WebKit's
// JavaScript engine runs in the shell its fault handler takes the first SIGSEGV sent by kill()
// and only puts the default back: the next one is sent as soon as that has happened (the
// signal mask in /proc says so), and the time counts from the first.
// With --trace the shell's start-up marks (VELM_STARTUP_TRACE) split each restart into its steps.
// With --core-dumps the unit's shell may dump core (LimitCORE=infinity, into a folder of the
// bench's), which the kernel writes before the shell's end reaches the manager: what a machine
// whose core handler keeps dumps pays on top.
// Run as root, in namespaces of its own:
//   tests/e2e/run-isolated.sh node bench/service_restart.mjs [--runs 10] [--only unit|kiosk] [--trace] [--core-dumps]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { World, alive, shells, sleep, sourceDir, waitFor } from '../tests/e2e/harness.mjs';
import { canFakeBoot, installUnits, startUserManager, tvPageShownSince, unitValue } from '../tests/e2e/service-support.mjs';

function option(name, fallback) {
    const at = process.argv.indexOf(name);
    return at > 0 ? process.argv[at + 1] : fallback;
}
const runs = Number(option('--runs', 10));
const only = option('--only', null);
const trace = process.argv.includes('--trace');
const coreDumps = process.argv.includes('--core-dumps');

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const summary = (values) =>
    `median ${Math.round(median(values))} ms, min ${Math.round(Math.min(...values))} ms, max ${Math.round(Math.max(...values))} ms (n=${values.length})`;
// CLOCK_MONOTONIC in ms, the clock of the shell's start-up marks.
const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

// Whether the process has a handler of its own for SIGSEGV (bit 11 of SigCgt).
function catchesSegv(pid) {
    try {
        const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
        return (BigInt(`0x${status.match(/^SigCgt:\s*([0-9a-f]+)/m)[1]}`) & (1n << 10n)) !== 0n;
    } catch {
        return false;
    }
}

// Sends SIGSEGV until the process has gone: again as soon as the engine's handler has put the
// default back. Answers the wall and monotonic times of the first signal, and when it had gone.
async function crash(pid) {
    const at = { wall: Date.now(), monotonic: monotonicMs() };
    for (let sent = 1; sent <= 3; sent++) {
        process.kill(pid, 'SIGSEGV');
        // Not yet handled by the engine's handler, if there is one.
        for (let i = 0; i < 2000 && alive(pid) && catchesSegv(pid); i++) await sleep(1);
        // The default action ends it within a few ms; a process still running took it.
        for (let i = 0; i < (sent === 3 ? 5000 : 50) && alive(pid); i++) await sleep(1);
        if (!alive(pid)) return { ...at, gone: monotonicMs() - at.monotonic };
    }
    throw new Error(`pid ${pid} survived three SIGSEGV`);
}

// "velm-startup: <mark> <ms>" lines of the shell started after `since` (monotonic ms).
function marksSince(text, since) {
    const marks = {};
    for (const match of text.matchAll(/^velm-startup: (\S+) ([0-9.]+)$/gm)) {
        const ms = Number(match[2]);
        if (ms >= since && !(match[1] in marks)) marks[match[1]] = ms - since;
    }
    return marks;
}
const traced = {};
function noteMarks(mode, marks) {
    for (const [name, ms] of Object.entries(marks)) (traced[`${mode} ${name}`] ??= []).push(ms);
}

async function benchUnit(world, requestLog) {
    const manager = await startUserManager(world);
    try {
        const { systemctl, unitDir } = manager;
        installUnits(unitDir, 'tv');
        const errors = path.join(world.root, 'unit.stderr');
        fs.mkdirSync(path.join(unitDir, 'velm-tv.service.d'), { recursive: true });
        if (trace) {
            fs.writeFileSync(path.join(unitDir, 'velm-tv.service.d', 'trace.conf'),
                `[Service]\nEnvironment=VELM_STARTUP_TRACE=1\nStandardError=append:${errors}\n`);
        }
        if (coreDumps) {
            const cores = path.join(world.root, 'cores');
            fs.mkdirSync(cores);
            fs.writeFileSync(path.join(unitDir, 'velm-tv.service.d', 'cores.conf'), `[Service]\nLimitCORE=infinity\nWorkingDirectory=${cores}\n`);
        }
        systemctl('daemon-reload');
        systemctl('enable', 'velm-tv.service');
        const cold = [];
        const restarts = [];
        let counted = '';
        for (let i = 0; i < runs; i++) {
            const at = Date.now();
            systemctl('start', 'velm-test-session.target');
            const shown = await waitFor('the TV page', () => tvPageShownSince(requestLog, at), { timeoutMs: 60000 });
            cold.push(shown.ms - at);
            const pid = Number(unitValue(systemctl, 'velm-tv.service', 'MainPID'));
            const crashed = await crash(pid);
            const again = await waitFor('the TV page again', () => tvPageShownSince(requestLog, crashed.wall), { timeoutMs: 60000 });
            restarts.push(again.ms - crashed.wall);
            counted = unitValue(systemctl, 'velm-tv.service', 'NRestarts');
            if (trace) noteMarks('unit', { gone: crashed.gone, ...marksSince(fs.readFileSync(errors, 'utf8'), crashed.monotonic), shown: again.ms - crashed.wall });
            systemctl('stop', 'velm-test-session.target');
            await waitFor('the unit to stop', () => unitValue(systemctl, 'velm-tv.service', 'ActiveState') === 'inactive', { timeoutMs: 30000 });
            // Two starts a run: the start limit (five a minute) is for crash loops, not this. A unit
            // the manager has already unloaded starts with a fresh count anyway.
            try {
                systemctl('reset-failed', 'velm-tv.service');
            } catch {}
        }
        return { cold, restarts, restartedBy: `systemd counted ${counted} restart(s) in the last run` };
    } finally {
        await manager.stop();
    }
}

// The kiosk session as the kiosk test starts it: as nobody, no session bus (the script makes
// one), cage headless.
async function benchKiosk(url, requestLog) {
    const uid = 65534;
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-bench-kiosk-'));
    fs.chmodSync(root, 0o755);
    const home = path.join(root, 'home');
    const runtime = path.join(root, 'run');
    const app = path.join(root, 'app');
    for (const dir of [home, runtime, app]) fs.mkdirSync(dir, { mode: 0o700 });
    fs.copyFileSync(path.join(sourceDir, 'packaging', 'kiosk-session.sh'), path.join(app, 'velm-kiosk-session'));
    fs.chmodSync(path.join(app, 'velm-kiosk-session'), 0o755);
    fs.symlinkSync(shells.tv, path.join(app, 'velm-tv'));
    const config = path.join(home, '.config', 'com.velm.tv');
    fs.mkdirSync(config, { recursive: true });
    fs.writeFileSync(path.join(config, 'shell-config.json'), JSON.stringify({ serverUrl: url }));
    spawnSync('chown', ['-R', `${uid}:${uid}`, home, runtime, app]);
    const env = {
        PATH: '/usr/bin:/bin',
        HOME: home,
        XDG_RUNTIME_DIR: runtime,
        XDG_CONFIG_HOME: path.join(home, '.config'),
        XDG_DATA_HOME: path.join(home, '.local', 'share'),
        XDG_CACHE_HOME: path.join(home, '.cache'),
        LANG: 'C.UTF-8',
        NO_AT_BRIDGE: '1',
        WLR_BACKENDS: 'headless',
        WLR_RENDERER: 'pixman',
        WLR_LIBINPUT_NO_DEVICES: '1',
        ...(trace ? { VELM_STARTUP_TRACE: '1' } : {}),
    };
    const tvPids = () => fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number).filter((pid) => {
        try {
            return fs.readFileSync(`/proc/${pid}/comm`, 'latin1').trim() === 'velm-tv' && alive(pid) &&
                fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home}`);
        } catch {
            return false;
        }
    });
    const cold = [];
    const restarts = [];
    let lines = '';
    try {
        for (let i = 0; i < runs; i++) {
            const at = Date.now();
            const session = spawn('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--', 'env', '-i',
                ...Object.entries(env).map(([k, v]) => `${k}=${v}`), path.join(app, 'velm-kiosk-session'), 'tv'],
            { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
            let stderr = '';
            session.stderr.setEncoding('utf8');
            session.stderr.on('data', (chunk) => (stderr += chunk));
            const ended = new Promise((resolve) => session.once('exit', resolve));
            try {
                const shown = await waitFor('the TV page in the kiosk', () => tvPageShownSince(requestLog, at), { timeoutMs: 60000 });
                cold.push(shown.ms - at);
                const [pid] = tvPids();
                const crashed = await crash(pid);
                if (trace) {
                    // The old shell's last thread gone and the loop's wait done; then the loop's
                    // new shell there (its exec done), before any mark of its own.
                    await waitFor('the old shell reaped', () => !fs.existsSync(`/proc/${pid}`), { timeoutMs: 60000, intervalMs: 10 });
                    crashed.reaped = monotonicMs() - crashed.monotonic;
                    await waitFor('the new shell', () => tvPids().some((p) => p !== pid), { timeoutMs: 60000, intervalMs: 10 });
                    crashed.exec = monotonicMs() - crashed.monotonic;
                }
                const again = await waitFor('the TV page again in the kiosk', () => tvPageShownSince(requestLog, crashed.wall), { timeoutMs: 60000 });
                restarts.push(again.ms - crashed.wall);
                if (trace) noteMarks('kiosk', { gone: crashed.gone, reaped: crashed.reaped, exec: crashed.exec, ...marksSince(stderr, crashed.monotonic), shown: again.ms - crashed.wall });
            } finally {
                process.kill(-session.pid, 'SIGTERM');
                await Promise.race([ended, sleep(10000)]);
                try {
                    process.kill(-session.pid, 'SIGKILL');
                } catch {}
                // Whatever left the group (a web process below bubblewrap) before the next run.
                await waitFor('the last run to end', () => tvPids().length === 0, { timeoutMs: 10000 });
            }
            lines = stderr.split('\n').filter((l) => l.startsWith('velm-kiosk-session:')).join('\n');
        }
        return { cold, restarts, restartedBy: `the session said: ${lines}` };
    } finally {
        fs.rmSync(root, { recursive: true, force: true });
    }
}

const why = canFakeBoot();
if (why) {
    console.error(`service_restart: cannot run here: ${why}`);
    process.exit(77);
}
const world = await World.create();
const results = {};
try {
    const requestLog = path.join(world.root, 'requests.jsonl');
    const url = await world.startFakeServer(['--report-identity', '--request-log', requestLog]);
    world.writeConfig('tv', { serverUrl: url });
    if (only !== 'kiosk') results.unit = await benchUnit(world, requestLog);
    if (only !== 'unit') results.kiosk = await benchKiosk(url, requestLog);
} finally {
    await world.cleanup();
}
console.log(`load average at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} (${os.cpus().length} cores)`);
for (const [mode, r] of Object.entries(results)) {
    console.log(`${mode}: cold start to TV page:        ${summary(r.cold)}`);
    console.log(`${mode}: kill -SEGV to TV page again:  ${summary(r.restarts)}`);
    console.log(`${mode}: ${r.restartedBy}`);
}
if (trace) {
    console.log('steps after kill -SEGV (median ms; marks of the new shell):');
    for (const [name, values] of Object.entries(traced)) console.log(`  ${name}: ${Math.round(median(values))} (n=${values.length})`);
}
