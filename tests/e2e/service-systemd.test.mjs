// The real user units under a real systemd user manager. systemd --user refuses to start on a
// machine not booted with systemd; in this test's own mount namespace (run-isolated.sh) an empty
// /run/systemd/system says it was, and the manager runs as a child of the test, in a graphical
// session of its own (a target bound to graphical-session.target) on an Xvfb display. Proves:
// the enabled unit starts with the session; kill -SEGV brings the TV page back within seconds; a
// main thread that hangs is ended by the watchdog and the page comes back; the report's record
// counts the restarts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, alive, readPidFile, waitFor } from './harness.mjs';
import {
    canFakeBoot, crashWithSigsegv, installUnits, startUserManager, tvPageShownSince, unitValue,
} from './service-support.mjs';

const why = canFakeBoot();

test('velm-tv.service under systemd: started with the session, back after SIGSEGV and after a hang', { skip: why ?? false, timeout: 280_000 }, async (t) => {
    const world = await World.create();
    const hold = path.join(world.root, 'hold-main-thread');
    let manager = null;
    t.after(async () => {
        fs.rmSync(hold, { force: true });
        await manager?.stop();
        await world.cleanup();
    });
    const requestLog = path.join(world.root, 'requests.jsonl');
    const url = await world.startFakeServer(['--report-identity', '--request-log', requestLog]);
    world.writeConfig('tv', { serverUrl: url });
    manager = await startUserManager(world, { VELM_TEST_HOLD_MAIN_FILE: hold });
    const { systemctl, unitDir } = manager;
    installUnits(unitDir, 'tv');
    systemctl('daemon-reload');
    systemctl('enable', 'velm-tv.service');

    const sessionStart = Date.now();
    systemctl('start', 'velm-test-session.target');
    await waitFor('the TV page', () => tvPageShownSince(requestLog, sessionStart), { timeoutMs: 60000 });
    assert.equal(unitValue(systemctl, 'velm-tv.service', 'ActiveState'), 'active');
    const first = Number(unitValue(systemctl, 'velm-tv.service', 'MainPID'));
    assert.ok(first > 0);

    // A crash: back on the TV page, a new process, one restart.
    const crashAt = Date.now();
    const signals = await crashWithSigsegv(first);
    const back = await waitFor('the TV page after SIGSEGV', () => tvPageShownSince(requestLog, crashAt), { timeoutMs: 60000 });
    const second = Number(unitValue(systemctl, 'velm-tv.service', 'MainPID'));
    assert.ok(second > 0 && second !== first && !alive(first));
    assert.equal(unitValue(systemctl, 'velm-tv.service', 'NRestarts'), '1');
    t.diagnostic(`SIGSEGV (${signals} sent) to the TV page again: ${back.ms - crashAt} ms`);

    // A hang: the watchdog ends it (SIGABRT), the unit starts it again.
    const hangAt = Date.now();
    fs.writeFileSync(hold, '');
    // Nothing but the watchdog ends a shell whose main thread sleeps; the unit starts it again at
    // once, so its result shows "watchdog" only for a moment and the restart count tells instead.
    await waitFor('the watchdog to end the hung shell', () => !alive(second), { timeoutMs: 90000, intervalMs: 200 });
    await waitFor('the unit to start it again', () => unitValue(systemctl, 'velm-tv.service', 'NRestarts') === '2', { timeoutMs: 30000 });
    fs.rmSync(hold);
    await waitFor('the TV page after the hang', () => tvPageShownSince(requestLog, hangAt + 1000), { timeoutMs: 60000 });
    const third = Number(unitValue(systemctl, 'velm-tv.service', 'MainPID'));
    assert.ok(third > 0 && third !== second);
    assert.equal(unitValue(systemctl, 'velm-tv.service', 'NRestarts'), '2');

    // The shell's own record: three starts without a clean end between them.
    const record = fs.readFileSync(path.join(world.dataHome, 'com.velm.tv', 'service-starts'), 'utf8');
    assert.equal(record.split('\n').filter((l) => l.startsWith('start ')).length, 3, record);

    // The session ends: the unit ends with it, cleanly, and notes that.
    systemctl('stop', 'velm-test-session.target');
    await waitFor('the unit to stop with the session', () => unitValue(systemctl, 'velm-tv.service', 'ActiveState') === 'inactive', { timeoutMs: 30000 });
    assert.ok(!alive(third));
    assert.match(fs.readFileSync(path.join(world.dataHome, 'com.velm.tv', 'service-starts'), 'utf8'), /\nend [0-9]+\n$/);
});

test('velm-admin.service under systemd: after SIGSEGV the old server tree is gone before the new shell starts its own', { skip: why ?? false, timeout: 200_000 }, async (t) => {
    const world = await World.create();
    let manager = null;
    t.after(async () => {
        await manager?.stop();
        await world.cleanup();
    });
    const requestLog = path.join(world.root, 'requests.jsonl');
    const pidFile = path.join(world.root, 'server-pids');
    // The admin starts the development build's fake shop, which takes these from the environment.
    manager = await startUserManager(world, {
        VELM_FAKE_SERVER_ARGS: `--report-identity --request-log ${requestLog} --pid-file ${pidFile} --grandchildren 2`,
    });
    const { systemctl, unitDir } = manager;
    installUnits(unitDir, 'admin');
    systemctl('daemon-reload');
    systemctl('enable', 'velm-admin.service');
    const sessionStart = Date.now();
    systemctl('start', 'velm-test-session.target');
    await waitFor('the admin login page', () => tvPageShownSince(requestLog, sessionStart), { timeoutMs: 90000 });
    const oldTree = await waitFor('the server tree', () => {
        const pids = readPidFile(pidFile);
        return pids && pids.length >= 3 ? pids.map((p) => p.pid) : null;
    });
    const shell = Number(unitValue(systemctl, 'velm-admin.service', 'MainPID'));

    const crashAt = Date.now();
    await crashWithSigsegv(shell);
    // Watched closely: the moment the old tree is gone, and the moment a new server wrote its pids.
    let goneAt = null;
    let newAt = null;
    await waitFor('a new server', () => {
        const now = Date.now();
        if (goneAt === null && oldTree.every((pid) => !alive(pid))) goneAt = now;
        const pids = readPidFile(pidFile);
        if (newAt === null && pids && pids.length > 0 && pids.every((p) => !oldTree.includes(p.pid))) newAt = now;
        return newAt !== null;
    }, { timeoutMs: 60000, intervalMs: 10 });
    assert.ok(goneAt !== null && goneAt <= newAt, `old tree gone at ${goneAt}, new server at ${newAt}`);
    await waitFor('the admin login page again', () => tvPageShownSince(requestLog, crashAt), { timeoutMs: 60000 });
    assert.equal(unitValue(systemctl, 'velm-admin.service', 'NRestarts'), '1');
    t.diagnostic(`old server tree gone ${goneAt - crashAt} ms after SIGSEGV; new server ${newAt - crashAt} ms`);
});
