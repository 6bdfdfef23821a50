// A supervised server that stops answering (stopped with SIGSTOP, as a Node program whose event
// loop is stuck looks from outside): the admin's supervisor ends it and starts it again, and the
// window that waited on it goes back to the bootstrap page and then to the new server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, readPidFile, waitFor } from './harness.mjs';
import { record } from './pages-support.mjs';
import { reloadPage } from './recovery-support.mjs';

const RESTARTED_NOTE = 'The server stopped answering and was started again.';
// The probe's pace and time limit for this test; the shell's own is 5 s and 3 s.
const LIVENESS_MS = 1000;

function outputLog(world) {
    for (const entry of fs.readdirSync(world.dataHome)) {
        const file = path.join(world.dataHome, entry, 'logs', 'server-output.log');
        if (fs.existsSync(file)) return fs.readFileSync(file, 'utf8');
    }
    return '';
}

test('admin: a hung server is ended and started again, and the waiting window follows it back', { timeout: 150_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const pidFile = path.join(world.root, 'server.pids');
    world.env.VELM_FAKE_SERVER_ARGS = `--boot --milestone-interval-ms 200 --pid-file ${pidFile}`;
    world.env.VELM_TEST_LIVENESS_MS = String(LIVENESS_MS);
    const started = new Set();
    t.after(() => {
        for (const pid of started) {
            try {
                process.kill(pid, 'SIGKILL');
            } catch {
                /* gone */
            }
        }
    });
    const session = await world.openShell('admin');
    const target = `${ADMIN_SERVER}/admin/login`;
    await waitFor('the handover', async () => (await session.url()) === target, { timeoutMs: 30000 });
    const [first] = readPidFile(pidFile);
    started.add(first.pid);

    process.kill(first.pid, 'SIGSTOP');
    const hungAt = Date.now();
    // The reload's load waits on the hung server.
    await reloadPage(session);
    let backAt = null;
    const states = await record(
        session,
        (s) => {
            if (backAt === null && s.href.startsWith('velm:')) backAt = Date.now();
            return backAt !== null && s.href === target;
        },
        { timeoutMs: 60000 },
    );
    const shell = states.filter((s) => s.href.startsWith('velm:'));
    assert.ok(shell.length > 0, 'went back through the bootstrap page');
    // Whichever came first: the load that failed when the server was ended, or the supervisor's
    // status.
    assert.match(shell[0].href, /^velm:\/\/localhost\/\?back=server(&wait=restart)?$/);
    const painted = shell.filter((s) => s.connecting || s.fallback);
    assert.ok(painted.length > 0 && painted.every((s) => s.backNote === 'Lost the connection to the server.'));
    // Far inside the bound: with this pace the hang is found in about six seconds.
    assert.ok(backAt - hungAt < 30000, `back on the bootstrap page ${backAt - hungAt} ms after the hang`);
    assert.ok(
        shell.some((s) => s.restartNote === RESTARTED_NOTE),
        JSON.stringify(shell.map((s) => s.restartNote)),
    );
    const [second] = readPidFile(pidFile);
    started.add(second.pid);
    assert.notEqual(second.pid, first.pid, 'a new server answers');
    assert.equal(states.at(-1).title, 'Fake shop: /admin/login');
    assert.match(outputLog(world), /^--- stopped answering .* missed=3 health checks; ending the server's tree ---$/m);
    assert.throws(() => process.kill(first.pid, 0), 'the hung server is gone');
});
