// The admin shell's main thread under a page that floods the local server with frames: twenty
// iframes replaced every 10 ms, all pages of 127.0.0.1:4200. A round trip to the shell's menu bar
// through the accessibility tree (answered on the main thread) is timed with the main window
// on a quiet admin page, then during the flood, and once more on a page of the same flood aimed
// at another origin; the figures are medians.
//
// Needs root (Xorg) and 127.0.0.1:4200 to itself: run it in a network namespace of its own.
// Usage: tests/e2e/run-isolated.sh node bench/frame_flood.mjs [--samples N]
import fs from 'node:fs';
import os from 'node:os';

import { ADMIN_SERVER, World, freePort, sleep, waitFor } from '../tests/e2e/harness.mjs';
import { Atspi, menuBar } from '../tests/e2e/native.mjs';
import { startServer } from '../tests/e2e/pages-support.mjs';

const options = { samples: 40 };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--samples') options.samples = Number(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}

const TICKS = 100; // USER_HZ on Linux

function cpuTicks(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
}

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

if (!World.canRunXorg()) {
    console.error('frame_flood: Xorg with the dummy driver needs root');
    process.exit(2);
}
const world = await World.create({ display: 'xorg', windowManager: 'openbox', accessibility: true });
try {
    const atspi = await Atspi.start(world);
    const session = await world.openShell('admin');
    const [pid] = world.shellPids('admin');
    await waitFor('the hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });
    const bar = await menuBar(atspi, { pid });
    const other = await startServer(world, { port: await freePort() });

    // One round trip: the bar's entries and their states, read from the shell. Also how busy
    // the shell's process was meanwhile, in % of one core.
    const roundTrips = async () => {
        const times = [];
        const ticks = cpuTicks(pid);
        const started = performance.now();
        for (let i = 0; i < options.samples; i++) {
            const t0 = performance.now();
            await menuBar(atspi, { handle: bar.bar });
            times.push(performance.now() - t0);
            await sleep(50);
        }
        times.shell = ((cpuTicks(pid) - ticks) / TICKS / ((performance.now() - started) / 1000)) * 100;
        return times;
    };
    // The flooding page comes from a server of its own, so that a build whose local server
    // knows no such page can be measured too; its frames go to `origin`.
    const flood = async (origin) => {
        await session.navigate(`${other.url}/hostile/frame-flood?count=20&ms=10&origin=${encodeURIComponent(origin)}`);
        // The flood is under way once it has replaced its frames a few times.
        await waitFor('the flood', async () => Number((await session.title()).split(' ').pop()) > 20);
    };
    const line = (what, times) =>
        console.log(`  ${what.padEnd(34)} median ${median(times).toFixed(1)} ms (min ${Math.min(...times).toFixed(1)},` +
            ` max ${Math.max(...times).toFixed(1)}); shell process ${times.shell.toFixed(0)} % of a core`);

    console.log(`menu bar round trip through the accessibility tree, ${options.samples} samples each:`);
    await session.navigate(`${ADMIN_SERVER}/admin/orders`);
    await sleep(2000);
    const idle = await roundTrips();
    line('idle, on /admin/orders', idle);
    await flood(ADMIN_SERVER);
    const local = await roundTrips();
    line('flood of frames on the local server', local);
    await flood(other.url);
    const elsewhere = await roundTrips();
    line('flood of frames on another origin', elsewhere);
    console.log(`  local flood / idle: ${(median(local) / median(idle)).toFixed(2)}x;` +
        ` local flood / other origin: ${(median(local) / median(elsewhere)).toFixed(2)}x` +
        ` (${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)})`);
} finally {
    await world.cleanup();
}
