// The admin shell under a page that starts a download from a new frame every 50 ms (the fake
// shop's /download/flood), as nobody answers the save dialog: the shell's threads, resident memory
// and windows every second, and whether it and its server still run at the end.
//
// Usage: run-isolated (the admin uses 127.0.0.1:4200):
//   tests/e2e/run-isolated.sh node bench/download_flood.mjs [--seconds N] [--build DIR]
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const options = { seconds: 20 };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--seconds') options.seconds = Number(process.argv[++i]);
    else if (arg === '--build') process.env.VELM_BUILD_DIR = path.resolve(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}
const { ADMIN_SERVER, World, waitFor } = await import('../tests/e2e/harness.mjs');
const { XDisplay } = await import('../tests/e2e/native.mjs');

function field(pid, name) {
    return Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

const world = await World.create();
try {
    const session = await world.openShell('admin');
    await waitFor('the handover', async () => (await session.url()).startsWith(`${ADMIN_SERVER}/admin`), { timeoutMs: 60000 });
    const [pid] = world.shellPids('admin');
    const x = new XDisplay(world);
    const sample = () => ({ threads: field(pid, 'Threads'), rssMiB: Math.round(field(pid, 'VmRSS') / 1024), windows: x.windows({ pid }).length });
    const before = sample();
    const href = encodeURIComponent('/download/file?name=flood.csv&bytes=2000');
    await session.navigate(`${ADMIN_SERVER}/download/flood?href=${href}&every=50`);
    let peak = { ...before };
    let alive = true;
    for (let s = 1; s <= options.seconds && alive; s++) {
        await sleep(1000);
        try {
            const now = sample();
            peak = { threads: Math.max(peak.threads, now.threads), rssMiB: Math.max(peak.rssMiB, now.rssMiB), windows: Math.max(peak.windows, now.windows) };
            console.log(`${s} s: ${now.threads} threads, ${now.rssMiB} MiB resident, ${now.windows} windows`);
        } catch {
            alive = false;
        }
    }
    const serverUp = await fetch(`${ADMIN_SERVER}/api/health`).then((r) => r.ok, () => false);
    console.log(`before: ${before.threads} threads, ${before.rssMiB} MiB, ${before.windows} windows; ` +
        `peak: ${peak.threads} threads, ${peak.rssMiB} MiB, ${peak.windows} windows; ` +
        `shell ${alive && world.shellPids('admin').includes(pid) ? 'running' : 'GONE'}, server ${serverUp ? 'up' : 'DOWN'}`);
} finally {
    await world.cleanup();
}
