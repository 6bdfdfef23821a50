// From `kill -SEGV` of velm-tv to the TV page shown again, under the real systemd user manager
// and the shipped unit (Restart=on-failure, RestartSec=2), beside the cold start of the same
// unit (session start to the TV page). "Shown" is the TV page's own script reaching the fake
// shop server. Run as root, in namespaces of its own:
//   tests/e2e/run-isolated.sh node bench/service_restart.mjs [--runs 10] [--cold 5]
import fs from 'node:fs';
import path from 'node:path';

import { World, alive, waitFor } from '../tests/e2e/harness.mjs';
import {
    canFakeBoot, crashWithSigsegv, installUnits, startUserManager, tvPageShownSince, unitValue,
} from '../tests/e2e/service-support.mjs';

function option(name, fallback) {
    const at = process.argv.indexOf(name);
    return at > 0 ? Number(process.argv[at + 1]) : fallback;
}
const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const summary = (values) =>
    `median ${median(values)} ms, min ${Math.min(...values)} ms, max ${Math.max(...values)} ms (n=${values.length})`;

const why = canFakeBoot();
if (why) {
    console.error(`service_restart: cannot run systemd here: ${why}`);
    process.exit(77);
}
const runs = option('--runs', 10);
const coldRuns = option('--cold', 5);
const world = await World.create();
let manager = null;
try {
    const requestLog = path.join(world.root, 'requests.jsonl');
    const url = await world.startFakeServer(['--report-identity', '--request-log', requestLog]);
    world.writeConfig('tv', { serverUrl: url });
    manager = await startUserManager(world);
    const { systemctl, unitDir } = manager;
    installUnits(unitDir, 'tv');
    systemctl('daemon-reload');
    systemctl('enable', 'velm-tv.service');

    const cold = [];
    for (let i = 0; i < coldRuns; i++) {
        const at = Date.now();
        systemctl('start', 'velm-test-session.target');
        const shown = await waitFor('the TV page', () => tvPageShownSince(requestLog, at), { timeoutMs: 60000 });
        cold.push(shown.ms - at);
        if (i + 1 < coldRuns) {
            systemctl('stop', 'velm-test-session.target');
            await waitFor('the unit to stop', () => unitValue(systemctl, 'velm-tv.service', 'ActiveState') === 'inactive', { timeoutMs: 30000 });
        }
    }

    const restarts = [];
    for (let i = 0; i < runs; i++) {
        const pid = Number(unitValue(systemctl, 'velm-tv.service', 'MainPID'));
        // The start limit allows five starts a minute; keep under it, as a single crash would be.
        await new Promise((resolve) => setTimeout(resolve, 12000));
        const at = Date.now();
        await crashWithSigsegv(pid);
        const shown = await waitFor('the TV page again', () => tvPageShownSince(requestLog, at), { timeoutMs: 60000 });
        restarts.push(shown.ms - at);
        if (alive(pid)) throw new Error('the crashed shell is still there');
    }
    console.log(`cold start (session start to TV page):   ${summary(cold)}`);
    console.log(`kill -SEGV to TV page again (RestartSec=2): ${summary(restarts)}`);
    console.log(`restarts counted by systemd: ${unitValue(systemctl, 'velm-tv.service', 'NRestarts')}`);
    fs.writeFileSync(path.join(world.root, 'done'), '');
} finally {
    await manager?.stop();
    await world.cleanup();
}
