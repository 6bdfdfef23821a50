// The admin shell's native surface, measured on the end-to-end harness's display (Xorg with two
// monitors, openbox, the accessibility bus):
//
// - idle cost: CPU time of the admin shell process (and of its web processes) over a quiet
//   stretch, with the menu watcher running and the main window on an admin page;
// - TV window: from activating "Open TV window" through the accessibility tree to the
//   TV page's first request reaching the shop server; median over several openings.
//
// Needs root (Xorg) and 127.0.0.1:4200 to itself: run it in a network namespace of its own.
// Usage: tests/e2e/run-isolated.sh node bench/menu_surface.mjs [--runs N] [--idle-seconds S]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ADMIN_SERVER, World, sleep, waitFor } from '../tests/e2e/harness.mjs';
import { Atspi, XDisplay, menuBar } from '../tests/e2e/native.mjs';

const options = { runs: 9, idleSeconds: 30 };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--runs') options.runs = Number(process.argv[++i]);
    else if (arg === '--idle-seconds') options.idleSeconds = Number(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}

const TICKS = 100; // USER_HZ on Linux

function cpuTicks(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
}

function childrenOf(pid) {
    const found = [];
    for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
            const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            if (ppid === pid) found.push(Number(entry));
        } catch {
            /* gone */
        }
    }
    return found;
}

function requests(log) {
    try {
        return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    } catch {
        return [];
    }
}

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

if (!World.canRunXorg()) {
    console.error('menu_surface: Xorg with the dummy driver needs root');
    process.exit(2);
}
const world = await World.create({ display: 'xorg', monitors: 2, windowManager: 'openbox', accessibility: true });
try {
    const log = path.join(world.root, 'requests.log');
    world.env.VELM_FAKE_SERVER_ARGS = `--request-log ${log}`;
    const atspi = await Atspi.start(world);
    const x = new XDisplay(world);
    const session = await world.openShell('admin');
    const [pid] = world.shellPids('admin');
    await waitFor('the hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });
    await session.navigate(`${ADMIN_SERVER}/admin/orders`);
    const bar = await menuBar(atspi, { pid });
    const openTv = bar.entry('Open TV window');
    await atspi.waitFor(openTv, { enabled: true });

    // Idle: nothing moves on screen; the watcher has nothing to hear of.
    await sleep(3000);
    const web = childrenOf(pid).filter((child) => fs.readFileSync(`/proc/${child}/cmdline`, 'latin1').includes('WebKit'));
    const before = { shell: cpuTicks(pid), web: web.map(cpuTicks) };
    const start = performance.now();
    await sleep(options.idleSeconds * 1000);
    const seconds = (performance.now() - start) / 1000;
    const shellPercent = ((cpuTicks(pid) - before.shell) / TICKS / seconds) * 100;
    const webPercent = (web.map(cpuTicks).reduce((a, b) => a + b, 0) - before.web.reduce((a, b) => a + b, 0)) / TICKS / seconds * 100;
    console.log(`idle admin shell on /admin/orders, watcher running, ${seconds.toFixed(1)} s:`);
    console.log(`  shell process ${shellPercent.toFixed(3)} % of one core; its ${web.length} WebKit processes ${webPercent.toFixed(3)} %`);
    console.log(`  (resolution ${(100 / TICKS / seconds).toFixed(3)} % of one core: one clock tick over the stretch)`);

    // Opening the TV window.
    const latencies = [];
    for (let run = 0; run < options.runs; run++) {
        const t0 = Date.now();
        await atspi.click(openTv);
        const first = await waitFor('the TV page request', () => requests(log).find((r) => r.ms >= t0 && r.url.startsWith('/tv')));
        latencies.push(first.ms - t0);
        const tv = await x.waitForWindow({ name: '^Velm TV$', pid });
        await sleep(500);
        x.key('alt+F4', { window: tv });
        await waitFor('the TV window to close', () => x.windows({ name: '^Velm TV$', pid }).length === 0);
        x.activate((await x.waitForWindow({ name: '^Velm Admin$', pid })));
        await sleep(500);
    }
    console.log(`"Open TV window" click to the TV page's first request, ${options.runs} runs:`);
    console.log(`  median ${median(latencies)} ms (min ${Math.min(...latencies)}, max ${Math.max(...latencies)}; ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)})`);
} finally {
    await world.cleanup();
}
