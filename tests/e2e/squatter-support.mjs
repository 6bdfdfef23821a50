// Another local user's program on the admin server's port, for the tests of what the admin's
// session gives away to it: a copy of the fake server that user can read, run as that user.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ADMIN_SERVER, fakeServerScript } from './harness.mjs';

// The fake server's modules in a new folder that every user may read and enter.
function readableCopyOfFakeServer() {
    const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-squatter-'));
    fs.chmodSync(copy, 0o755);
    const source = path.dirname(fakeServerScript);
    for (const name of fs.readdirSync(source)) {
        if (!name.endsWith('.js') || name.endsWith('.test.js')) continue;
        fs.copyFileSync(path.join(source, name), path.join(copy, name));
        fs.chmodSync(path.join(copy, name), 0o644);
    }
    return copy;
}

// Another user's program that takes 127.0.0.1:4200 as soon as it can (it tries again every
// 50 ms until it has the port, or with `tight` every millisecond from one process) and answers
// like the shop, WebSockets included; every request it gets is logged.
export function startSquatter(world, t, { tight = false } = {}) {
    // The checkout may lie where other users cannot read (a private temporary folder): the
    // squatter runs a copy of the fake server that it can read, and logs where it may write.
    const copy = readableCopyOfFakeServer();
    t.after(() => fs.rmSync(copy, { recursive: true, force: true }));
    const log = path.join(copy, 'requests.log');
    fs.writeFileSync(log, '');
    fs.chmodSync(log, 0o666);
    const script = path.join(copy, path.basename(fakeServerScript));
    const asOther = process.getuid() === 0 ? 'setpriv --reuid=65534 --regid=65534 --clear-groups' : '';
    const retry = tight ? '--retry-bind' : '';
    const loop = `until ${asOther} node '${script}' --host 127.0.0.1 --port 4200 --health healthy ${retry} --request-log '${log}'; do sleep 0.05; done`;
    const child = world.processes.start('sh', ['-c', loop], { env: { PATH: process.env.PATH }, cwd: copy });
    return {
        child,
        requests: () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)),
        stop: async () => {
            try {
                process.kill(-child.pid, 'SIGKILL');
            } catch {
                /* gone */
            }
            await child.exited;
        },
    };
}

export async function squatterAnswers() {
    try {
        const answer = await fetch(`${ADMIN_SERVER}/api/health`, { signal: AbortSignal.timeout(1000) });
        return answer.ok && (await answer.json()).service === 'velm-shop-server';
    } catch {
        return false;
    }
}

// Nothing but the bootstrap page's probe, which carries no cookie, reached the squatter.
export function onlyProbes(squatter, what) {
    const requests = squatter.requests();
    const other = requests.filter((r) => r.method !== 'GET' || r.url !== '/api/health' || r.cookie !== null);
    assert.deepEqual(other, [], `${what}: the squatter got ${JSON.stringify(other)}`);
    return requests.length;
}
