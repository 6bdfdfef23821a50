// Start-up and memory of velm-client against WebKitGTK's MiniBrowser and `chromium --app`, on one
// Xvfb display, in rounds that run every program once in a fixed order (A B C A B C ...).
//
// Start-up: launching the program to the first request its page makes to a small local server
// (the bootstrap page probes the saved address's /api/health; the others load a local page that
// fetches the same route). Memory: total PSS of the program's whole process tree 3 s later.
//
// Usage: node bench/shell_startup.mjs [--rounds N] [--build DIR] [--no-chromium]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { rounds: 5, build: path.join(here, '..', 'build'), chromium: true };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--rounds') options.rounds = Number(process.argv[++i]);
    else if (arg === '--build') options.build = path.resolve(process.argv[++i]);
    else if (arg === '--no-chromium') options.chromium = false;
    else throw new Error(`unknown argument ${arg}`);
}

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const CHROMIUM = '/usr/bin/chromium';
const SETTLE_MS = 3000;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-bench-'));

// The small local server: notes when the health route is first asked for.
let waiting = null;
const server = http.createServer((req, res) => {
    if (req.url.startsWith('/api/health') && waiting) {
        waiting(performance.now());
        waiting = null;
    }
    if (req.url.startsWith('/api/')) {
        res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ service: 'velm-shop-server', status: 'ok' }));
        return;
    }
    // Where the bootstrap page hands over to: a page as small as the others' probe page.
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><meta charset="utf-8"><title>shop</title><p>shop</p>');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const serverUrl = `http://127.0.0.1:${server.address().port}`;

// The page the other programs load: it does what the bootstrap page does first.
const pageFile = path.join(work, 'page.html');
fs.writeFileSync(
    pageFile,
    `<!doctype html><meta charset="utf-8"><title>probe</title>
<script>fetch(${JSON.stringify(serverUrl + '/api/health')}).catch(() => {});</script>`,
);

function startDaemon(command, args) {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'ignore', 'pipe'] });
    return child;
}

function firstLine(stream) {
    return new Promise((resolve) => {
        let text = '';
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
            text += chunk;
            if (text.includes('\n')) resolve(text.split('\n')[0].trim());
        });
    });
}

const xvfb = startDaemon('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp']);
const display = `:${await firstLine(xvfb.stdio[3])}`;
const bus = startDaemon('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
const busAddress = await firstLine(bus.stdout);

function childrenOf(pid) {
    const out = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            if (Number(fields[1]) === pid) out.push(Number(entry));
        } catch {
            /* gone */
        }
    }
    return out;
}

function processTree(root) {
    const tree = [root];
    for (let i = 0; i < tree.length; i++) tree.push(...childrenOf(tree[i]));
    return tree;
}

// Pss and its anonymous part. The file-backed part of PSS shrinks whenever another program on
// the machine maps the same libraries, so the anonymous part is the steadier comparison.
function pssKiB(pid) {
    try {
        const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
        const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
        return { pss: field('Pss'), anon: field('Pss_Anon') };
    } catch {
        return { pss: 0, anon: 0 };
    }
}

function freshHome(name) {
    const home = path.join(work, `home-${name}-${Date.now()}`);
    fs.mkdirSync(path.join(home, '.config', 'com.velm.client'), { recursive: true });
    fs.writeFileSync(
        path.join(home, '.config', 'com.velm.client', 'shell-config.json'),
        JSON.stringify({ serverUrl, serverLaunch: null }),
    );
    return home;
}

const programs = [
    {
        name: 'velm-client (chosen settings)',
        command: path.join(options.build, 'app-client', 'velm-client'),
        args: () => [],
        env: {},
    },
    {
        name: 'velm-client (WebKit defaults)',
        command: path.join(options.build, 'app-client', 'velm-client'),
        args: () => [],
        env: { VELM_WEBKIT_DEFAULTS: '1' },
    },
    { name: 'MiniBrowser', command: MINIBROWSER, args: () => [`file://${pageFile}`], env: {} },
];
if (options.chromium && fs.existsSync(CHROMIUM)) {
    programs.push({
        name: 'chromium --app',
        command: CHROMIUM,
        args: (home) => [
            `--app=file://${pageFile}`,
            `--user-data-dir=${path.join(home, 'chromium')}`,
            '--no-first-run',
            '--no-default-browser-check',
            '--disable-gpu',
            '--password-store=basic',
            ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
        ],
        env: {},
    });
} else if (options.chromium) {
    console.log('chromium is not installed: bench/run.sh installs it; skipping it here');
}

async function measure(program) {
    const home = freshHome(program.name.replace(/\W+/g, '-'));
    const env = {
        PATH: process.env.PATH,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, '.config'),
        XDG_DATA_HOME: path.join(home, '.local', 'share'),
        XDG_CACHE_HOME: path.join(home, '.cache'),
        DISPLAY: display,
        DBUS_SESSION_BUS_ADDRESS: busAddress,
        NO_AT_BRIDGE: '1',
        LANG: 'C.UTF-8',
        ...program.env,
    };
    const requested = new Promise((resolve) => (waiting = resolve));
    const started = performance.now();
    const child = spawn(program.command, program.args(home), { env, stdio: 'ignore', detached: true });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    const first = await Promise.race([requested, sleep(30000, null)]);
    let result = { startupMs: null, pssMiB: null, anonMiB: null };
    if (first !== null) {
        await sleep(SETTLE_MS);
        const tree = processTree(child.pid);
        const parts = tree.map(pssKiB);
        result = {
            startupMs: first - started,
            pssMiB: parts.reduce((sum, p) => sum + p.pss, 0) / 1024,
            anonMiB: parts.reduce((sum, p) => sum + p.anon, 0) / 1024,
            processes: tree.length,
        };
    }
    waiting = null;
    try {
        process.kill(-child.pid, 'SIGTERM');
    } catch {
        /* gone */
    }
    await Promise.race([exited, sleep(5000)]);
    try {
        process.kill(-child.pid, 'SIGKILL');
    } catch {
        /* gone */
    }
    const tree = processTree(child.pid);
    for (const pid of tree) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            /* gone */
        }
    }
    // Shared pages count towards the PSS of every process that maps them: the next program
    // starts only once nothing of this one is left.
    for (let i = 0; i < 100 && tree.some((pid) => fs.existsSync(`/proc/${pid}`)); i++) await sleep(50);
    await sleep(300);
    return result;
}

const median = (values) => {
    const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
    if (sorted.length === 0) return null;
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const results = new Map(programs.map((p) => [p.name, []]));
try {
    // One warm-up run each, so the first measured round does not pay for cold disk caches.
    for (const program of programs) await measure(program);
    for (let round = 1; round <= options.rounds; round++) {
        for (const program of programs) {
            const r = await measure(program);
            results.get(program.name).push(r);
            console.log(
                `round ${round} ${program.name}: start-up ${r.startupMs?.toFixed(0) ?? 'none'} ms, ` +
                    `PSS ${r.pssMiB?.toFixed(1) ?? '-'} MiB (anonymous ${r.anonMiB?.toFixed(1) ?? '-'}) ` +
                    `in ${r.processes ?? '-'} processes`,
            );
        }
    }
} finally {
    server.close();
    xvfb.kill();
    bus.kill();
    fs.rmSync(work, { recursive: true, force: true });
}

const summary = programs.map((p) => ({
    name: p.name,
    startup: median(results.get(p.name).map((r) => r.startupMs)),
    pss: median(results.get(p.name).map((r) => r.pssMiB)),
    anon: median(results.get(p.name).map((r) => r.anonMiB)),
}));
const reference = summary.find((s) => s.name === 'MiniBrowser');
console.log(`\nmedians over ${options.rounds} rounds (ratio to MiniBrowser):`);
for (const s of summary) {
    const startRatio = s.startup && reference.startup ? (s.startup / reference.startup).toFixed(2) : '-';
    const pssRatio = s.pss && reference.pss ? (s.pss / reference.pss).toFixed(2) : '-';
    const anonRatio = s.anon && reference.anon ? (s.anon / reference.anon).toFixed(2) : '-';
    console.log(
        `  ${s.name.padEnd(32)} start-up ${s.startup?.toFixed(0) ?? '-'} ms (${startRatio})   ` +
            `PSS ${s.pss?.toFixed(1) ?? '-'} MiB (${pssRatio})   ` +
            `anonymous PSS ${s.anon?.toFixed(1) ?? '-'} MiB (${anonRatio})`,
    );
}
process.exit(0);
