// Client handover: from launching velm-client with the saved address of a healthy server to the
// server's page loaded, minus the start-up (launch to the page's first request, the figure of
// shell_startup.mjs). What is left is the bootstrap page's own work: one health probe and one
// navigation. Target: at most 150 ms.
//
// Both figures come from the same launch, so each handover is a paired difference: launch-to-
// loaded minus launch-to-probe of that launch, with nothing of the next launch's noise in it.
// A small local server notes when the probe, the navigation and the loaded page reach it. Every
// launch gets a fresh private home with the saved address, in the desktop-like session of
// launch.mjs; one warm-up launch is not counted.
//
// Usage: node bench/handover.mjs [--rounds N] [--build DIR]
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { endTree, homeEnv, launch, makeHome, median, startDesktop } from './launch.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { rounds: 15, build: path.join(here, '..', 'build') };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--rounds') options.rounds = Number(process.argv[++i]);
    else if (arg === '--build') options.build = path.resolve(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}
if (!Number.isInteger(options.rounds) || options.rounds < 1) throw new Error('--rounds needs a whole number');
const CLIENT = path.join(options.build, 'app-client', 'velm-client');
if (!fs.existsSync(CLIENT)) throw new Error(`no ${CLIENT}: build first or pass --build`);
const TARGET_MS = 150;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-handover-'));

// The shop server stand-in. Its page reports its own load event back, so "loaded" means the
// document and everything it holds are in, as the user would see it.
let marks = null;
const server = http.createServer((req, res) => {
    const now = performance.now();
    const url = req.url.split('?')[0];
    if (url === '/api/health') {
        marks?.probe.push(now);
        res.writeHead(200, {
            'Access-Control-Allow-Origin': '*',
            'Cache-Control': 'no-store',
            'Content-Type': 'application/json',
        });
        res.end(JSON.stringify({ service: 'velm-shop-server', status: 'ok' }));
    } else if (url === '/') {
        marks?.navigation.push(now);
        res.writeHead(200, { 'Cache-Control': 'no-store', 'Content-Type': 'text/html; charset=utf-8' });
        res.end(
            '<!doctype html><meta charset="utf-8"><title>shop</title><p>shop</p>' +
                '<script>addEventListener("load", () => fetch("/loaded", { cache: "no-store" }));</script>',
        );
    } else if (url === '/loaded') {
        if (marks && marks.loaded === null) {
            marks.loaded = now;
            marks.done();
        }
        res.writeHead(204, { 'Cache-Control': 'no-store' });
        res.end();
    } else {
        res.writeHead(404);
        res.end();
    }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const serverUrl = `http://127.0.0.1:${server.address().port}`;

const desktop = await startDesktop(work);

async function launchOnce(run) {
    const loaded = new Promise((resolve) => {
        marks = { probe: [], navigation: [], loaded: null, done: resolve };
    });
    const launched = launch(CLIENT, [], homeEnv(desktop, makeHome(work, run, serverUrl)));
    const finished = await Promise.race([loaded.then(() => true), sleep(30000, false)]);
    const m = marks;
    marks = null;
    await endTree(launched);

    if (!finished || m.probe.length === 0 || m.navigation.length === 0) return null;
    const started = launched.started;
    return {
        startup: m.probe[0] - started,
        total: m.loaded - started,
        probeToNavigation: m.navigation[0] - m.probe[0],
        navigationToLoaded: m.loaded - m.navigation[0],
        probes: m.probe.length,
    };
}

const runs = [];
try {
    await launchOnce('warm-up');
    for (let round = 1; round <= options.rounds; round++) {
        const r = await launchOnce(round);
        if (r === null) {
            console.log(`round ${round}: no handover within 30 s`);
            continue;
        }
        r.handover = r.total - r.startup;
        runs.push(r);
        console.log(
            `round ${round}: start-up ${r.startup.toFixed(0)} ms, launch to loaded ${r.total.toFixed(0)} ms, ` +
                `handover ${r.handover.toFixed(1)} ms (probe to navigation ${r.probeToNavigation.toFixed(1)}, ` +
                `navigation to loaded ${r.navigationToLoaded.toFixed(1)}; ${r.probes} probe)`,
        );
    }
} finally {
    server.close();
    desktop.stop();
    fs.rmSync(work, { recursive: true, force: true });
}

if (runs.length === 0) {
    console.log('no launch handed over');
    process.exit(1);
}
const handover = median(runs.map((r) => r.handover));
const figure = (name) => median(runs.map((r) => r[name])).toFixed(1);
console.log(`\nmedians over ${runs.length} launches of velm-client:`);
console.log(`  start-up (launch to first probe)     ${figure('startup')} ms`);
console.log(`  launch to the server's page loaded   ${figure('total')} ms`);
console.log(`  probe to navigation                  ${figure('probeToNavigation')} ms`);
console.log(`  navigation to loaded                 ${figure('navigationToLoaded')} ms`);
console.log(`  handover (paired difference)         ${handover.toFixed(1)} ms (target at most ${TARGET_MS} ms)`);
const worst = Math.max(...runs.map((r) => r.handover));
console.log(`  slowest handover                     ${worst.toFixed(1)} ms`);
process.exit(0);
