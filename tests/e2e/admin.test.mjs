// The admin shell supervises its local server: not started until the page's connect, started
// once, and its whole tree ended when the window closes or the shell is killed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import { World, alive, fakeServerScript, readPidFile, sleep, waitFor } from './harness.mjs';

// The fake server's tree with --grandchildren 3: itself, a child that left its session, a child
// with a child of its own, and a plain child.
const TREE_SIZE = 5;

function serverTree(pidFile, notServer) {
    const tree = readPidFile(pidFile);
    if (!tree || tree.length !== TREE_SIZE) return null;
    if (notServer !== undefined && tree[0].pid === notServer) return null;
    return tree.every((p) => alive(p.pid)) ? tree : null;
}

async function adminWorld(t) {
    const world = await World.create();
    t.after(() => world.cleanup());
    const pidFile = path.join(world.root, 'server.pids');
    // Never healthy, so the page stays on its own origin instead of handing over.
    world.env.VELM_FAKE_SERVER_ARGS = `--health down --grandchildren 3 --pid-file ${pidFile}`;
    // Whatever a failing test leaves of the server's tree goes too.
    t.after(() => {
        for (const { pid } of readPidFile(pidFile) ?? []) {
            try {
                process.kill(pid, 'SIGKILL');
            } catch {
                /* gone */
            }
        }
    });
    return { world, pidFile };
}

test('admin: the server starts with the page\'s connect, not before, and only once', { timeout: 120_000 }, async (t) => {
    const { world, pidFile } = await adminWorld(t);
    // The configuration file is a pipe, so every time the shell opens it (set-up, then the
    // page's get_config, which comes before its connect) the feeder here says so at once. The
    // shell refuses to read anything but a plain file and does not wait for the pipe, so the
    // count of the server's processes is taken the moment each open is seen, not after a pause
    // in which the page may already have connected. An unreadable file is no settings, which is
    // the development launch here.
    const fifo = world.configFile('admin');
    fs.mkdirSync(path.dirname(fifo), { recursive: true });
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    const feeder = world.processes.start(
        'sh',
        ['-c', 'while :; do exec 3>"$1"; echo opened; read go || exit 0; exec 3>&-; done', 'sh', fifo],
        { stdio: ['pipe', 'pipe', 'ignore'] },
    );
    const serverProcesses = () => world.processesMatching(fakeServerScript).length;
    const seenAtReads = [];
    readline.createInterface({ input: feeder.stdout }).on('line', () => {
        if (seenAtReads.length < 10) seenAtReads.push(serverProcesses() + (fs.existsSync(pidFile) ? 1 : 0));
        feeder.stdin.write('go\n');
    });

    const session = await world.openShell('admin');
    await waitFor('the server tree', () => serverTree(pidFile), { timeoutMs: 30000 });
    await waitFor('the shell to open its configuration', () => seenAtReads.length >= 1, { timeoutMs: 10000 });
    assert.equal(seenAtReads[0], 0, 'no server when the shell first read its configuration');

    assert.deepEqual(await session.invoke('server_status', {}), { ok: true, value: 'running' });
    const [server] = readPidFile(pidFile);
    for (let i = 0; i < 3; i++) assert.deepEqual(await session.invoke('connect', {}), { ok: true, value: null });
    await sleep(1000);
    assert.equal(readPidFile(pidFile)[0].pid, server.pid, 'connect again starts no second server');
    assert.equal(serverProcesses(), 1);
    assert.deepEqual(await session.invoke('server_status', {}), { ok: true, value: 'running' });
});

test('admin: status events reach the page; closing the window ends the server tree', { timeout: 120_000 }, async (t) => {
    const { world, pidFile } = await adminWorld(t);
    const session = await world.openShell('admin');
    const first = await waitFor('the server tree', () => serverTree(pidFile), { timeoutMs: 30000 });

    const listening = await session.evaluate(`(window.__statusEvents = [],
        window.__VELM_HOST__.listen("shell://server-status", (e) => window.__statusEvents.push(e)))
        .then(() => true)`);
    assert.deepEqual(listening, { ok: true, value: true });
    const milestones = await session.invoke('boot_milestones', {});
    assert.equal(milestones.ok, true);
    assert.ok(Array.isArray(milestones.value));
    const tail = await session.invoke('server_output_tail', {});
    assert.equal(tail.ok, true);
    assert.equal(typeof tail.value, 'string');

    // An abnormal end of the server: the supervisor says so to every window and starts anew.
    process.kill(first[0].pid, 'SIGKILL');
    const events = await waitFor('a back-off status event', async () => {
        const seen = await session.execute('return window.__statusEvents;');
        return seen.some((e) => e.payload === 'backoff') && seen;
    });
    assert.ok(events.every((e) => e.event === 'shell://server-status'));
    const second = await waitFor('the restarted server tree', () => serverTree(pidFile, first[0].pid), {
        timeoutMs: 30000,
    });

    const [shell] = world.shellPids('admin');
    assert.ok(shell, 'the shell runs');
    await session.command('DELETE', '/window');
    await waitFor('the shell to end', () => !alive(shell));
    const left = second.filter((p) => alive(p.pid));
    assert.deepEqual(left, [], 'the server tree ended with the shell');
});

test('admin: a SIGKILL of the shell ends the server tree too', { timeout: 120_000 }, async (t) => {
    const { world, pidFile } = await adminWorld(t);
    await world.openShell('admin');
    const tree = await waitFor('the server tree', () => serverTree(pidFile), { timeoutMs: 30000 });
    const [shell] = world.shellPids('admin');
    process.kill(shell, 'SIGKILL');
    await waitFor('the server tree to end', () => tree.every((p) => !alive(p.pid)), { timeoutMs: 15000 });
});
