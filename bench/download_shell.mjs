// A large download through the real velm-client (the shell's own default: staged, then placed in
// the download folder): resident memory of the shell process before and during the transfer, and
// the time from the server's last byte to the file at its place.
//
// Usage: node bench/download_shell.mjs [--megabytes N] [--build DIR]
// N is at most 256, the client's bound on one download.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const options = { megabytes: 250 };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--megabytes') options.megabytes = Number(process.argv[++i]);
    else if (arg === '--build') process.env.VELM_BUILD_DIR = path.resolve(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}
const { World, waitFor } = await import('../tests/e2e/harness.mjs');

const BYTES = options.megabytes * 1024 * 1024;
const block = Buffer.alloc(1024 * 1024, 'x');
let lastByteAt = null;

const server = http.createServer((req, res) => {
    if (req.url === '/big') {
        res.writeHead(200, {
            'Content-Type': 'application/octet-stream',
            'Content-Length': String(BYTES),
            'Content-Disposition': 'attachment; filename="big.bin"',
        });
        let sent = 0;
        const pump = () => {
            while (sent < BYTES) {
                sent += block.length;
                if (!res.write(block)) return res.once('drain', pump);
            }
            res.end();
        };
        res.on('finish', () => (lastByteAt = performance.now()));
        return pump();
    }
    if (req.url.startsWith('/api/')) {
        res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ service: 'velm-shop-server', status: 'ok' }));
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><meta charset="utf-8"><title>shop</title><a id="big" href="/big">big</a>');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const serverUrl = `http://127.0.0.1:${server.address().port}`;

function rssKiB(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(status.match(/^VmRSS:\s+(\d+)/m)[1]);
}

const world = await World.create();
try {
    world.writeConfig('client', { serverUrl });
    const session = await world.openShell('client');
    await waitFor('the handover', async () => (await session.url()) === `${serverUrl}/`, { timeoutMs: 30000 });
    const [pid] = world.shellPids('client');
    const target = path.join(world.home, 'Downloads', 'big.bin');

    let before = 0;
    for (let i = 0; i < 20; i++) {
        before = Math.max(before, rssKiB(pid));
        await sleep(50);
    }
    const started = performance.now();
    await session.execute('document.getElementById("big").click();');
    let peak = before;
    let placedAt = null;
    let stagedWholeAt = null;
    const staging = path.join(world.dataHome, 'com.velm.client', 'downloads-tmp');
    const stagedSize = () => {
        try {
            return Math.max(0, ...fs.readdirSync(staging).map((name) => fs.statSync(path.join(staging, name)).size));
        } catch {
            return 0;
        }
    };
    while (placedAt === null && performance.now() - started < 300_000) {
        peak = Math.max(peak, rssKiB(pid));
        if (fs.existsSync(target)) placedAt = performance.now();
        else if (stagedWholeAt === null && lastByteAt !== null && stagedSize() === BYTES) stagedWholeAt = performance.now();
        else await sleep(lastByteAt === null ? 20 : 1);
    }
    if (placedAt === null) throw new Error('the download never arrived');
    const size = fs.statSync(target).size;
    console.log(`download: ${options.megabytes} MiB in ${((placedAt - started) / 1000).toFixed(2)} s, ${size === BYTES ? 'whole' : `WRONG SIZE ${size}`}`);
    console.log(`server's last byte to the file in the download folder: ${(placedAt - lastByteAt).toFixed(1)} ms`);
    if (stagedWholeAt !== null) {
        console.log(`staged file whole to the file in the download folder: ${(placedAt - stagedWholeAt).toFixed(1)} ms`);
    }
    console.log(`shell resident memory: ${(before / 1024).toFixed(1)} MiB before, peak ${(peak / 1024).toFixed(1)} MiB during (+${((peak - before) / 1024).toFixed(1)} MiB)`);
} finally {
    await world.cleanup();
    server.close();
}
