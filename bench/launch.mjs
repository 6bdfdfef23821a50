// What the start-up benchmarks share: a desktop-like session (Xvfb, a session bus with the
// accessibility bus already running, one runtime folder), private homes holding the client's
// saved address, launching a program in that environment, its process tree, its PSS, ending
// it without leftovers, and the statistics the scripts print.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export function firstLine(stream) {
    return new Promise((resolve) => {
        let text = '';
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
            text += chunk;
            if (text.includes('\n')) resolve(text.split('\n')[0].trim());
        });
    });
}

// The bus may activate the accessibility bus and nothing else, as in the end-to-end tests.
function busConfig(work) {
    const services = path.join(work, 'dbus-services');
    fs.mkdirSync(services, { recursive: true });
    fs.writeFileSync(
        path.join(services, 'org.a11y.Bus.service'),
        '[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n',
    );
    const file = path.join(work, 'session-bus.conf');
    fs.writeFileSync(
        file,
        `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
    );
    return file;
}

// Xvfb, the session bus and, as on a desktop, the accessibility bus and its registry running
// before any measured program starts, so none of them pays for starting it.
export async function startDesktop(work) {
    const runtimeDir = path.join(work, 'runtime');
    fs.mkdirSync(runtimeDir, { mode: 0o700, recursive: true });
    const daemons = [];
    // A random high display number: WebKit's sandboxed web process reaches the X server only
    // through its socket file, which an X server of another run in namespaces of its own could
    // hold under the same low number that -displayfd would pick.
    let display = null;
    for (let attempt = 0; attempt < 10 && !display; attempt++) {
        const number = 200 + Math.floor(Math.random() * 800);
        if (fs.existsSync(`/tmp/.X11-unix/X${number}`) || fs.existsSync(`/tmp/.X${number}-lock`)) continue;
        const xvfb = spawn('Xvfb', [`:${number}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
        const exited = new Promise((resolve) => xvfb.once('exit', () => resolve(true)));
        for (let i = 0; i < 200 && !display; i++) {
            if (await Promise.race([exited, sleep(50, false)])) break;
            try {
                execFileSync('xset', ['q'], { env: { DISPLAY: `:${number}` }, stdio: 'ignore', timeout: 5000 });
                display = `:${number}`;
                daemons.push(xvfb);
            } catch {
                /* not up yet */
            }
        }
        if (!display) xvfb.kill('SIGKILL');
    }
    if (!display) throw new Error('Xvfb: no free display found');
    const bus = spawn(
        'dbus-daemon',
        [`--config-file=${busConfig(work)}`, '--nofork', '--nopidfile', '--print-address=1'],
        { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, XDG_RUNTIME_DIR: runtimeDir, DISPLAY: display } },
    );
    daemons.push(bus);
    const busAddress = await firstLine(bus.stdout);
    const baseEnv = {
        PATH: process.env.PATH,
        DISPLAY: display,
        DBUS_SESSION_BUS_ADDRESS: busAddress,
        XDG_RUNTIME_DIR: runtimeDir,
        GDK_BACKEND: 'x11',
        LANG: 'C.UTF-8',
        // No dconf service in this session; GTK would otherwise warn and fall back anyway.
        GSETTINGS_BACKEND: 'memory',
    };
    const a11yAddress = execFileSync(
        'dbus-send',
        ['--session', '--print-reply=literal', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress'],
        { env: baseEnv, encoding: 'utf8', timeout: 20000 },
    ).trim();
    // The registry is activated on the accessibility bus at its first use; use it once now.
    // On a loaded machine that can take long: then the programs meet it starting, said so.
    try {
        execFileSync(
            'dbus-send',
            [`--bus=${a11yAddress}`, '--print-reply', '--reply-timeout=60000', '--dest=org.a11y.atspi.Registry',
             '/org/a11y/atspi/registry', 'org.freedesktop.DBus.Peer.Ping'],
            { env: baseEnv, stdio: 'ignore', timeout: 65000 },
        );
    } catch {
        console.log('the accessibility registry did not answer within 60 s');
    }
    return {
        env: baseEnv,
        stop() {
            // The accessibility bus launcher and the registry are children of the session bus.
            for (const daemon of daemons.reverse()) {
                for (const pid of processTree(daemon.pid).reverse()) {
                    try {
                        process.kill(pid, 'SIGTERM');
                    } catch {
                        /* gone */
                    }
                }
            }
        },
    };
}

// A private home with the client's saved address, as a terminal that has been set up has.
export function makeHome(work, name, serverUrl) {
    const home = path.join(work, `home-${name}`);
    for (const role of ['client', 'tv']) {
        const folder = path.join(home, '.config', `com.velm.${role}`);
        fs.mkdirSync(folder, { recursive: true });
        fs.writeFileSync(path.join(folder, 'shell-config.json'), JSON.stringify({ serverUrl, serverLaunch: null }));
    }
    return home;
}

export function homeEnv(desktop, home, extra = {}) {
    return {
        ...desktop.env,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, '.config'),
        XDG_DATA_HOME: path.join(home, '.local', 'share'),
        XDG_CACHE_HOME: path.join(home, '.cache'),
        ...extra,
    };
}

// Starts a program in its own process group. `started` is on the same clock as
// performance.now(); `startedNs` on CLOCK_MONOTONIC, the clock of the shell's start-up trace.
export function launch(command, args, env, { stderr = false } = {}) {
    const startedNs = process.hrtime.bigint();
    const started = performance.now();
    const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', stderr ? 'pipe' : 'ignore'], detached: true });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    let errorText = '';
    if (stderr) {
        child.stderr.setEncoding('utf8');
        child.stderr.on('data', (chunk) => {
            if (errorText.length < 1 << 20) errorText += chunk;
        });
    }
    return { child, started, startedNs, exited, stderr: () => errorText };
}

function childrenOf(pid) {
    const out = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        const stat = procStat(Number(entry));
        if (stat && stat.ppid === pid) out.push(Number(entry));
    }
    return out;
}

// The fields of /proc/PID/stat after the command name, which may hold spaces.
function procStat(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return { name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), ppid: Number(fields[1]), startTicks: Number(fields[19]) };
    } catch {
        return null;
    }
}

export function processTree(root) {
    const tree = [root];
    for (let i = 0; i < tree.length; i++) tree.push(...childrenOf(tree[i]));
    return tree;
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// When each process of the tree started, in ms after the root (resolution of a clock tick).
export function processStarts(root) {
    const rootStat = procStat(root);
    if (!rootStat) return [];
    return processTree(root)
        .slice(1)
        .map(procStat)
        .filter(Boolean)
        .map((s) => ({ name: s.name, ms: ((s.startTicks - rootStat.startTicks) * 1000) / ticksPerSecond }));
}

// Pss and its anonymous part. The file-backed part of PSS shrinks whenever another program on
// the machine maps the same libraries, so the anonymous part is the steadier comparison.
export function pssKiB(pid) {
    try {
        const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
        const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
        return { pss: field('Pss'), anon: field('Pss_Anon') };
    } catch {
        return { pss: 0, anon: 0 };
    }
}

export function treeMemory(root) {
    const tree = processTree(root);
    const parts = tree.map(pssKiB);
    return {
        pssMiB: parts.reduce((sum, p) => sum + p.pss, 0) / 1024,
        anonMiB: parts.reduce((sum, p) => sum + p.anon, 0) / 1024,
        processes: tree.length,
    };
}

// Ends the program's whole tree politely, then surely, and waits until nothing of it is left:
// shared pages count towards the PSS of every process that maps them.
export async function endTree(launched) {
    const { child, exited } = launched;
    const tree = processTree(child.pid);
    try {
        process.kill(-child.pid, 'SIGTERM');
    } catch {
        /* gone */
    }
    await Promise.race([exited, sleep(5000)]);
    for (const pid of [...tree, ...processTree(child.pid)]) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            /* gone */
        }
    }
    for (let i = 0; i < 100 && tree.some((pid) => fs.existsSync(`/proc/${pid}`)); i++) await sleep(50);
    await sleep(300);
}

const present = (values) => values.filter((v) => v !== null && v !== undefined && !Number.isNaN(v));

export function median(values) {
    const sorted = present(values).sort((a, b) => a - b);
    if (sorted.length === 0) return null;
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export function range(values) {
    const list = present(values);
    return list.length ? { min: Math.min(...list), max: Math.max(...list) } : null;
}

export function loadAverage() {
    return os.loadavg().map((v) => v.toFixed(2)).join(' ');
}
