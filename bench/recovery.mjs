// Recovery of an unattended TV display, with the real velm-tv under Xvfb:
//  - a lost server: the shop page reloads itself once the server stops answering (as a TV page
//    that polls does), the shell takes the window back to the bootstrap page, and the server
//    comes back after a random 6 to 11 s. Measured: from the server answering again to the
//    shop page loaded again (it includes the rest of the page's 5 s countdown, by design), and
//    the shell's own part, from the probe that found the server back to the page loaded;
//  - a dead web process: SIGKILL to the shell's web processes, then the page loaded again
//    (a new web process, the bootstrap page, its probe, the handover). Three kills per shell,
//    the reload budget of a window within a minute; each group of three in a fresh shell.
// A small local server notes when the probe and the loaded page reach it. Medians are printed.
//
// Usage: node bench/recovery.mjs [--rounds N] [--build DIR]   (N lost servers, 3*ceil(N/3) kills)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { rounds: 6, build: path.join(here, '..', 'build') };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--rounds') options.rounds = Number(process.argv[++i]);
    else if (arg === '--build') options.build = path.resolve(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}
if (!Number.isInteger(options.rounds) || options.rounds < 1) throw new Error('--rounds needs a whole number');
process.env.VELM_BUILD_DIR = options.build;
const { World, shells } = await import('../tests/e2e/harness.mjs');
const { killWebProcesses } = await import('../tests/e2e/recovery-support.mjs');
if (!fs.existsSync(shells.tv)) throw new Error(`no ${shells.tv}: build first or pass --build`);

// The shop stand-in: a health route, a TV page that reports its load and reloads itself when
// the server stops answering, and the ability to go away and come back on the same port.
let marks = { probes: [], loaded: [] };
let waiter = null;
function handle(req, res) {
    const now = performance.now();
    const url = req.url.split('?')[0];
    const common = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
    if (url === '/api/health') {
        marks.probes.push(now);
        res.writeHead(200, { ...common, 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ service: 'velm-shop-server', status: 'ok' }));
    } else if (url === '/tv') {
        res.writeHead(200, { ...common, 'Content-Type': 'text/html; charset=utf-8' });
        res.end(
            '<!doctype html><meta charset="utf-8"><title>tv</title><p>tv</p><script>' +
                'addEventListener("load", () => fetch("/loaded", { cache: "no-store" }));' +
                'setInterval(() => fetch("/ping", { cache: "no-store" }).catch(() => location.reload()), 250);' +
                '</script>',
        );
    } else if (url === '/loaded') {
        marks.loaded.push(now);
        waiter?.();
        res.writeHead(204, common);
        res.end();
    } else {
        res.writeHead(204, common);
        res.end();
    }
}
let server = null;
let port = 0;
async function serverUp() {
    server = http.createServer(handle);
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    port = server.address().port;
}
async function serverDown() {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
}
function nextLoad(timeoutMs = 30000) {
    return Promise.race([
        new Promise((resolve) => (waiter = () => resolve(performance.now()))),
        sleep(timeoutMs, null),
    ]).finally(() => (waiter = null));
}

const median = (values) => {
    const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
    if (sorted.length === 0) return null;
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

await serverUp();
let world = await World.create();
const regained = [];
const shellPart = [];
const afterKill = [];
try {
    world.writeConfig('tv', { serverUrl: `http://127.0.0.1:${port}` });
    world.startShell('tv');
    if ((await nextLoad()) === null) throw new Error('velm-tv never handed over');

    for (let round = 1; round <= options.rounds; round++) {
        await serverDown();
        await sleep(6000 + Math.random() * 5000);
        marks = { probes: [], loaded: [] };
        const upAt = performance.now();
        const loaded = nextLoad(20000);
        await serverUp();
        const at = await loaded;
        if (at === null) {
            console.log(`lost server ${round}: not shown again within 20 s`);
            continue;
        }
        regained.push(at - upAt);
        shellPart.push(at - marks.probes[0]);
        console.log(
            `lost server ${round}: shown again ${(at - upAt).toFixed(0)} ms after the server came back ` +
                `(probe to loaded ${(at - marks.probes[0]).toFixed(1)} ms)`,
        );
    }

    const groups = Math.ceil(options.rounds / 3);
    for (let group = 1; group <= groups; group++) {
        // A fresh shell per group: three automatic reloads per window and minute.
        await world.cleanup();
        world = await World.create();
        world.writeConfig('tv', { serverUrl: `http://127.0.0.1:${port}` });
        world.startShell('tv');
        if ((await nextLoad()) === null) throw new Error('velm-tv never handed over');
        for (let kill = 1; kill <= 3; kill++) {
            await sleep(500);
            const loaded = nextLoad(20000);
            const killedAt = performance.now();
            await killWebProcesses(world, 'tv');
            const at = await loaded;
            const ms = at === null ? null : at - killedAt;
            afterKill.push(ms);
            console.log(`kill ${group}.${kill}: ${ms === null ? 'not shown again within 20 s' : `shown again after ${ms.toFixed(0)} ms`}`);
        }
    }
} finally {
    await world.cleanup();
    await serverDown().catch(() => {});
}

const fmt = (v) => (v === null ? 'n/a' : `${v.toFixed(0)} ms`);
console.log(`\nmedians (velm-tv under Xvfb, ${regained.length} lost servers, ${afterKill.filter((v) => v !== null).length} kills):`);
console.log(`  server answering again to the shop page loaded   ${fmt(median(regained))}`);
console.log(`  of which the shell's part (probe to loaded)       ${fmt(median(shellPart))}`);
console.log(`  web process killed to the shop page loaded        ${fmt(median(afterKill))}`);
process.exit(regained.length > 0 && afterKill.some((v) => v !== null) ? 0 : 1);
