// Start-up and memory of velm-client against WebKitGTK's MiniBrowser (and `chromium --app` when
// installed), on equal terms: one Xvfb display, one session bus with the accessibility bus
// running as on a desktop, the same environment and a private home for every program.
//
// Two modes: warm (each program keeps one home across rounds, as a terminal that has started
// before) and cold (a new home for every run). Within a mode the programs take turns, the order
// reversed every other round (A B C, C B A, ...), so that all of them meet the same load.
//
// Start-up: launching the program to the first request its page makes to a small local server
// (the bootstrap page probes the saved address's /api/health; the others load a local page that
// fetches the same route). Memory: total PSS of the program's whole process tree 3 s later.
// With --trace the shell prints its start-up marks (VELM_STARTUP_TRACE=1) and the script prints
// where the time went.
//
// The shell holds its web content in WebKit's sandbox, so MiniBrowser runs with --enable-sandbox.
//
// Usage: node bench/shell_startup.mjs [--rounds N] [--mode warm|cold|both] [--build DIR]
//        [--trace] [--webkit-defaults] [--no-chromium] [--bare] [--tv] [--variant NAME=VALUE ...]
//        [--against DIR ...] [--sandbox-cost]
// --sandbox-cost adds velm-client and MiniBrowser without the sandbox (WebKit's
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1, which the shell also honours), so that the
// sandbox's own cost shows beside them.
// --tv adds velm-tv, which keeps WebKit's own hardware acceleration policy.
// --bare adds the floor: a window holding a web view and nothing else (bench/bare_window.c),
// with WebKit's hardware acceleration policy and with it set to never.
// --variant adds velm-client once more per NAME=VALUE[,NAME=VALUE...] with those variables set
// (trying a lever).
// --against adds the velm-client of another build folder (the same program before a change), so
// that a change is measured in the same rounds as what it replaces.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import {
    endTree,
    homeEnv,
    launch,
    loadAverage,
    makeHome,
    median,
    processStarts,
    range,
    startDesktop,
    treeMemory,
} from './launch.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = {
    rounds: 5,
    mode: 'both',
    build: path.join(here, '..', 'build'),
    chromium: true,
    trace: false,
    defaults: false,
    bare: false,
    tv: false,
    variants: [],
    against: [],
    sandboxCost: false,
};
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--rounds') options.rounds = Number(process.argv[++i]);
    else if (arg === '--mode') options.mode = process.argv[++i];
    else if (arg === '--build') options.build = path.resolve(process.argv[++i]);
    else if (arg === '--no-chromium') options.chromium = false;
    else if (arg === '--trace') options.trace = true;
    else if (arg === '--webkit-defaults') options.defaults = true;
    else if (arg === '--bare') options.bare = true;
    else if (arg === '--tv') options.tv = true;
    else if (arg === '--sandbox-cost') options.sandboxCost = true;
    else if (arg === '--variant') options.variants.push(process.argv[++i]);
    else if (arg === '--against') {
        const folder = process.argv[++i];
        if (!folder) throw new Error('--against needs a build folder');
        options.against.push(path.resolve(folder));
    }
    else throw new Error(`unknown argument ${arg}`);
}
if (!Number.isInteger(options.rounds) || options.rounds < 1) throw new Error('--rounds needs a whole number');
if (!['warm', 'cold', 'both'].includes(options.mode)) throw new Error('--mode is warm, cold or both');
for (const v of options.variants) {
    const pairs = v.split(',');
    if (!pairs.every((pair) => /^[A-Z_][A-Z0-9_]*=/.test(pair))) throw new Error(`--variant ${v}: NAME=VALUE[,...]`);
}

const CLIENT = path.join(options.build, 'app-client', 'velm-client');
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const CHROMIUM = '/usr/bin/chromium';
if (!fs.existsSync(CLIENT)) throw new Error(`no ${CLIENT}: build first or pass --build`);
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

const traceEnv = options.trace ? { VELM_STARTUP_TRACE: '1' } : {};
const programs = [
    { name: 'velm-client', command: CLIENT, args: () => [], env: traceEnv, shell: true },
];
if (options.defaults) {
    programs.push({
        name: 'velm-client (WebKit defaults)',
        command: CLIENT,
        args: () => [],
        env: { ...traceEnv, VELM_WEBKIT_DEFAULTS: '1' },
        shell: true,
    });
}
for (const variant of options.variants) {
    const env = { ...traceEnv };
    for (const pair of variant.split(',')) {
        const [name, ...value] = pair.split('=');
        env[name] = value.join('=');
    }
    programs.push({ name: `velm-client ${variant}`, command: CLIENT, args: () => [], env, shell: true });
}
for (const folder of options.against) {
    const other = path.join(folder, 'app-client', 'velm-client');
    if (!fs.existsSync(other)) throw new Error(`no ${other}: build it first`);
    programs.push({ name: `velm-client of ${folder}`, command: other, args: () => [], env: traceEnv, shell: true });
}
if (options.tv) {
    const tv = path.join(options.build, 'app-tv', 'velm-tv');
    if (!fs.existsSync(tv)) throw new Error(`no ${tv}: build first`);
    programs.push({ name: 'velm-tv', command: tv, args: () => [], env: traceEnv, shell: true });
}
if (options.bare) {
    const bare = path.join(options.build, 'bench', 'bench_bare_window');
    if (!fs.existsSync(bare)) throw new Error(`no ${bare}: build first`);
    const page = () => [`file://${pageFile}`];
    programs.push({ name: 'bare window', command: bare, args: page, env: {} });
    programs.push({ name: 'bare window, no GPU', command: bare, args: page, env: { BARE_NO_GPU: '1' } });
}
if (options.sandboxCost) {
    programs.push({
        name: 'velm-client, no sandbox',
        command: CLIENT,
        args: () => [],
        env: { ...traceEnv, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' },
        shell: true,
    });
}
programs.push({
    name: 'MiniBrowser',
    command: MINIBROWSER,
    args: () => ['--enable-sandbox', `file://${pageFile}`],
    env: {},
});
if (options.sandboxCost) {
    programs.push({ name: 'MiniBrowser, no sandbox', command: MINIBROWSER, args: () => [`file://${pageFile}`], env: {} });
}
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
    console.log('chromium is not installed (bench/shell_startup.sh installs it): compared without it');
}

// "velm-startup: <mark> <CLOCK_MONOTONIC ms>" lines, as ms after the launch.
function traceMarks(text, startedNs) {
    const marks = {};
    const zero = Number(startedNs) / 1e6;
    for (const match of text.matchAll(/^velm-startup: (\S+) ([\d.]+)$/gm)) {
        if (!(match[1] in marks)) marks[match[1]] = Number(match[2]) - zero;
    }
    return marks;
}

async function measure(program, home) {
    const requested = new Promise((resolve) => (waiting = resolve));
    const run = launch(program.command, program.args(home), homeEnv(desktop, home, program.env), {
        stderr: program.shell && options.trace,
    });
    const first = await Promise.race([requested, sleep(30000, null)]);
    let result = { startupMs: null, pssMiB: null, anonMiB: null, processes: null, marks: {} };
    if (first !== null) {
        const startupMs = first - run.started;
        const marks = {};
        for (const p of processStarts(run.child.pid)) marks[`${p.name} started`] ??= p.ms;
        await sleep(SETTLE_MS);
        result = { startupMs, ...treeMemory(run.child.pid), marks };
    }
    waiting = null;
    await endTree(run);
    if (first !== null && options.trace) {
        if (program.shell) Object.assign(result.marks, traceMarks(run.stderr(), run.startedNs));
        result.marks['first probe'] = result.startupMs;
    }
    return result;
}

const fmt = (v, digits = 0) => (v === null || v === undefined ? '-' : v.toFixed(digits));

async function runMode(mode) {
    const slug = (name) => name.replace(/\W+/g, '-');
    const homes = new Map(programs.map((p) => [p.name, makeHome(work, `${mode}-${slug(p.name)}`, serverUrl)]));
    const homeFor = (program, run) =>
        mode === 'warm' ? homes.get(program.name) : makeHome(work, `${mode}-${slug(program.name)}-${run}`, serverUrl);
    const results = new Map(programs.map((p) => [p.name, []]));
    const loadBefore = loadAverage();
    console.log(`\n${mode} homes: ${options.rounds} rounds, load average ${loadBefore} (1, 5, 15 min)`);
    // One unmeasured run each: it fills the warm homes and the disk caches.
    for (const program of programs) await measure(program, homeFor(program, 'warm-up'));
    for (let round = 1; round <= options.rounds; round++) {
        const order = round % 2 ? programs : [...programs].reverse();
        for (const program of order) {
            const r = await measure(program, homeFor(program, round));
            results.get(program.name).push(r);
            console.log(
                `  round ${round} ${program.name}: start-up ${fmt(r.startupMs)} ms, ` +
                    `PSS ${fmt(r.pssMiB, 1)} MiB (anonymous ${fmt(r.anonMiB, 1)}) in ${r.processes ?? '-'} processes`,
            );
        }
    }
    const loadAfter = loadAverage();

    const figures = (name, key) => results.get(name).map((r) => r[key]);
    const reference = {
        startupMs: median(figures('MiniBrowser', 'startupMs')),
        pssMiB: median(figures('MiniBrowser', 'pssMiB')),
        anonMiB: median(figures('MiniBrowser', 'anonMiB')),
    };
    console.log(
        `\n${mode} homes: medians over ${options.rounds} rounds [min-max] (ratio of medians to MiniBrowser); ` +
            `load average ${loadBefore} before, ${loadAfter} after`,
    );
    for (const program of programs) {
        const cell = (key, digits) => {
            const m = median(figures(program.name, key));
            const r = range(figures(program.name, key));
            const ratio = m !== null && reference[key] ? (m / reference[key]).toFixed(2) : '-';
            return `${fmt(m, digits)} [${fmt(r?.min, digits)}-${fmt(r?.max, digits)}] (${ratio})`;
        };
        const failed = results.get(program.name).filter((r) => r.startupMs === null).length;
        console.log(
            `  ${program.name.padEnd(34)} start-up ms ${cell('startupMs', 0)}   PSS MiB ${cell('pssMiB', 1)}   ` +
                `anonymous PSS MiB ${cell('anonMiB', 1)}${failed ? `   (${failed} runs without a probe in 30 s)` : ''}`,
        );
    }
    if (options.trace) {
        for (const program of programs) {
            const names = new Set(results.get(program.name).flatMap((r) => Object.keys(r.marks)));
            const rows = [...names]
                .map((name) => ({ name, ms: median(results.get(program.name).map((r) => r.marks[name])) }))
                .sort((a, b) => a.ms - b.ms);
            console.log(`  where the time goes, ${program.name} (median ms after launch):`);
            for (const row of rows) console.log(`    ${fmt(row.ms).padStart(6)}  ${row.name}`);
        }
    }
}

const desktop = await startDesktop(work);
try {
    console.log(
        `${os.cpus().length} cores; programs: ${programs.map((p) => p.name).join(', ')}; ` +
            'Xvfb, session bus, accessibility bus running, private homes',
    );
    for (const mode of options.mode === 'both' ? ['warm', 'cold'] : [options.mode]) await runMode(mode);
} finally {
    server.close();
    desktop.stop();
    fs.rmSync(work, { recursive: true, force: true });
}
process.exit(0);
