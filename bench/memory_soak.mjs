// Memory over a long run, with the real velm-tv under Xvfb: the fake shop's TV page reloads itself
// every 2 s with a meta refresh (a rotating offer), which grows the engine's web process load by
// load. The shell runs with a low web process memory limit (VELM_WEB_MEMORY_LIMIT_MB), so that
// within the soak the engine replaces the web process more than once. Printed once a minute: the
// shell's own RSS, the web process's pid and RSS, the page loads of that minute and the
// replacements so far. At the end: each replacement and how long the TV page took to come back,
// and the shell's own memory at the start and at the end of the soak, with its slope.
//
// Usage: node bench/memory_soak.mjs [--minutes N] [--limit-mb N] [--refresh-s N] [--build DIR]
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { minutes: 30, limitMb: 200, refreshS: 2, build: path.join(here, '..', 'build') };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    const next = () => Number(process.argv[++i]);
    if (arg === '--minutes') options.minutes = next();
    else if (arg === '--limit-mb') options.limitMb = next();
    else if (arg === '--refresh-s') options.refreshS = next();
    else if (arg === '--build') options.build = path.resolve(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}
for (const name of ['minutes', 'limitMb', 'refreshS']) {
    if (!(options[name] > 0)) throw new Error(`--${name} needs a positive number`);
}
process.env.VELM_BUILD_DIR = options.build;
const { World, shells, descendants } = await import('../tests/e2e/harness.mjs');
if (!fs.existsSync(shells.tv)) throw new Error(`no ${shells.tv}: build first or pass --build`);

const SAMPLE_MS = 5000;

function rssMiB(pid) {
    try {
        const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
        const kb = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1]);
        return Number.isFinite(kb) ? kb / 1024 : null;
    } catch {
        return null;
    }
}

// What the engine measures against the limit on Linux: the private dirty memory of the process's
// anonymous mappings (the heaps, not the libraries' relocated data).
function footprintMiB(pid) {
    try {
        let kb = 0;
        let anonymous = false;
        for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'latin1').split('\n')) {
            const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
            if (mapping) anonymous = mapping[1] === '' || mapping[1].startsWith('[');
            else if (anonymous && line.startsWith('Private_Dirty:')) kb += Number(line.split(/\s+/)[1]);
        }
        return kb / 1024;
    } catch {
        return null;
    }
}

// Least squares slope of (minute, MiB) pairs, in MiB a minute.
function slope(points) {
    const n = points.length;
    if (n < 2) return 0;
    const mx = points.reduce((s, [x]) => s + x, 0) / n;
    const my = points.reduce((s, [, y]) => s + y, 0) / n;
    const sxy = points.reduce((s, [x, y]) => s + (x - mx) * (y - my), 0);
    const sxx = points.reduce((s, [x]) => s + (x - mx) ** 2, 0);
    return sxx === 0 ? 0 : sxy / sxx;
}
const mean = (values) => values.reduce((s, v) => s + v, 0) / values.length;
const fmt = (v, digits = 1) => (v === null || v === undefined ? 'n/a' : v.toFixed(digits));

const world = await World.create();
let failed = false;
try {
    const requestLog = path.join(world.root, 'requests.jsonl');
    const url = await world.startFakeServer(['--tv-refresh-s', String(options.refreshS), '--request-log', requestLog]);
    world.writeConfig('tv', { serverUrl: url });
    const shell = world.startShell('tv', [], { VELM_WEB_MEMORY_LIMIT_MB: String(options.limitMb) });
    const started = Date.now();
    const replacements = []; // ms since start of each "exceeded its memory limit" line
    const otherEnds = [];
    let stderrTail = '';
    shell.stderr.setEncoding('utf8');
    shell.stderr.on('data', (chunk) => {
        stderrTail += chunk;
        const lines = stderrTail.split('\n');
        stderrTail = lines.pop();
        for (const line of lines) {
            if (/web process of window "main" exceeded its memory limit/.test(line)) replacements.push(Date.now() - started);
            else if (/web process of window/.test(line)) otherEnds.push(line);
            if (line.startsWith('velm:')) console.log(`  [${((Date.now() - started) / 60000).toFixed(2)} min] ${line}`);
        }
    });
    const tvLoads = () => {
        if (!fs.existsSync(requestLog)) return [];
        return fs.readFileSync(requestLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
            .filter((r) => r.url.split('?')[0] === '/tv').map((r) => r.ms - started);
    };

    console.log(`velm-tv soak: ${options.minutes} min, web process limit ${options.limitMb} MiB, ` +
        `TV page reloading every ${options.refreshS} s`);
    console.log('minute  shell RSS MiB  web pid  web RSS MiB  web anon dirty MiB  /tv loads  replaced');
    const shellSamples = []; // [minute, MiB]
    const webSamples = [];
    const webPids = new Set();
    let lastLoads = 0;
    const end = started + options.minutes * 60000;
    let nextReport = started + 60000;
    while (Date.now() < end) {
        await sleep(SAMPLE_MS);
        if (shell.exitCode !== null || shell.signalCode !== null) throw new Error('velm-tv ended during the soak');
        const minute = (Date.now() - started) / 60000;
        const shellRss = rssMiB(shell.pid);
        if (shellRss !== null) shellSamples.push([minute, shellRss]);
        const web = descendants(shell.pid).filter((p) => p.name.startsWith('WebKitWebProces'));
        for (const p of web) webPids.add(p.pid);
        const webRss = web.length > 0 ? Math.max(...web.map((p) => rssMiB(p.pid) ?? 0)) : null;
        const webDirty = web.length > 0 ? Math.max(...web.map((p) => footprintMiB(p.pid) ?? 0)) : null;
        if (webRss !== null) webSamples.push([minute, webRss]);
        if (Date.now() >= nextReport) {
            nextReport += 60000;
            const loads = tvLoads().length;
            console.log(`${minute.toFixed(0).padStart(6)}  ${fmt(shellRss).padStart(13)}  ` +
                `${String(web.map((p) => p.pid).join(',') || '-').padStart(7)}  ${fmt(webRss).padStart(11)}  ` +
                `${fmt(webDirty).padStart(18)}  ` +
                `${String(loads - lastLoads).padStart(9)}  ${String(replacements.length).padStart(8)}`);
            lastLoads = loads;
        }
    }

    const loads = tvLoads();
    console.log(`\nreplacements of the web process (memory limit): ${replacements.length}; other ends: ${otherEnds.length}`);
    const backAfter = [];
    for (const at of replacements) {
        const next = loads.find((ms) => ms > at);
        backAfter.push(next === undefined ? null : next - at);
        console.log(`  at ${(at / 60000).toFixed(2)} min: TV page requested again ` +
            `${next === undefined ? 'never' : `after ${((next - at) / 1000).toFixed(1)} s`}`);
    }
    const third = options.minutes / 3;
    const early = shellSamples.filter(([m]) => m <= third).map(([, v]) => v);
    const late = shellSamples.filter(([m]) => m >= options.minutes - third).map(([, v]) => v);
    const settled = shellSamples.filter(([m]) => m >= 2);
    console.log(`web processes seen: ${webPids.size}; web RSS max ${fmt(Math.max(...webSamples.map(([, v]) => v)))} MiB`);
    console.log(`/tv loads: ${loads.length} (${(loads.length / options.minutes).toFixed(1)} a minute)`);
    console.log(`shell RSS: first third mean ${fmt(mean(early))} MiB, last third mean ${fmt(mean(late))} MiB, ` +
        `min ${fmt(Math.min(...settled.map(([, v]) => v)))} max ${fmt(Math.max(...settled.map(([, v]) => v)))} MiB ` +
        `(after minute 2), slope ${fmt(slope(settled), 3)} MiB/min`);
    failed = replacements.length === 0 || backAfter.some((v) => v === null);
    if (failed) console.log('FAILED: no replacement, or a page that did not come back');
} finally {
    await world.cleanup();
}
process.exit(failed ? 1 : 0);
