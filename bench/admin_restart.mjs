// The admin's server asks for a restart (exit code 86): from its exit to the admin page working
// again, with the real velm-admin under Xvfb and the fake shop server under its supervisor.
// Between the two the shell blocks the server's origin, holds the port until its window has left
// the server's page, lets the port go, starts the server, the bootstrap page finds it and hands
// the window over again. "Working" is the first request the new page's script makes. Each
// server exits 3 s after its boot; the exits and the page's requests are timed by the fake
// server's own request log. Median printed.
//
// Usage (in a network namespace of its own: the admin always uses 127.0.0.1:4200):
//   tests/e2e/run-isolated.sh node bench/admin_restart.mjs [--rounds N] [--build DIR]
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const options = { rounds: 10, build: path.join(here, '..', 'build') };
for (let i = 2; i < process.argv.length; i++) {
    const arg = process.argv[i];
    if (arg === '--rounds') options.rounds = Number(process.argv[++i]);
    else if (arg === '--build') options.build = path.resolve(process.argv[++i]);
    else throw new Error(`unknown argument ${arg}`);
}
if (!Number.isInteger(options.rounds) || options.rounds < 1) throw new Error('--rounds needs a whole number');
process.env.VELM_BUILD_DIR = options.build;
const { World, shells } = await import('../tests/e2e/harness.mjs');
if (!fs.existsSync(shells.admin)) throw new Error(`no ${shells.admin}: build first or pass --build`);

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const world = await World.create();
const log = path.join(world.root, 'requests.log');
fs.writeFileSync(log, '');
world.env.VELM_FAKE_SERVER_ARGS =
    `--boot --milestone-interval-ms 0 --exit-code 86 --exit-after-ms 3000 --report-identity --request-log ${log}`;
const entries = () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
const figures = [];
try {
    world.startShell('admin');
    const deadline = Date.now() + options.rounds * 20000 + 30000;
    while (Date.now() < deadline) {
        const all = entries();
        const exits = all.filter((e) => e.exit === 86);
        // Each exit counts once the page after it has worked, or the next exit came first.
        const done = exits.filter((exit, i) => {
            const next = exits[i + 1]?.ms ?? Infinity;
            return all.some((e) => e.url?.startsWith('/api/identity') && e.ms > exit.ms && e.ms < next);
        });
        if (done.length >= options.rounds) break;
        await sleep(500);
    }
    const all = entries();
    const exits = all.filter((e) => e.exit === 86);
    for (const [i, exit] of exits.entries()) {
        const next = exits[i + 1]?.ms ?? Infinity;
        const working = all.find((e) => e.url?.startsWith('/api/identity') && e.ms > exit.ms && e.ms < next);
        if (!working) {
            console.log(`exit ${i + 1}: the page did not work again before the next exit`);
            continue;
        }
        figures.push(working.ms - exit.ms);
        console.log(`exit ${i + 1}: the page worked again ${working.ms - exit.ms} ms after the exit`);
        if (figures.length >= options.rounds) break;
    }
} finally {
    await world.cleanup();
}
if (figures.length === 0) {
    console.log('no restart was timed');
    process.exit(1);
}
console.log(`\nmedian over ${figures.length} restarts of velm-admin's server (exit 86 to the page working): ${median(figures)} ms`);
