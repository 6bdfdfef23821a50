// The self-update of a shell that its systemd user unit runs, through the shell's own flow
// ("Check for Updates..." then "Install now") against the test's update server, under a real user
// manager (see service-systemd.test.mjs). The installer runs outside the unit, the old shell ends
// with the status the unit restarts, and the unit's next start waits for the install and becomes
// the new version: the unit keeps watching the shell that runs. A new version that crashes within
// its probation brings the unit back with the old version and its box; a good one stays the
// unit's main process and comes back after kill -SEGV. The unit starts the shell through the launcher
// beside the folder, as an installed one does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { World, alive, waitFor } from './harness.mjs';
import { Atspi } from './native.mjs';
import { canFakeBoot, crashWithSigsegv, installUnits, startUserManager, unitValue } from './service-support.mjs';
import {
    CURRENT, NEXT, UpdateServer, assertBox, checkForUpdates, executables, install, notInstalledText,
    pressAndWaitGone, scriptShell, sign, skip, startShop,
} from './update-support.mjs';

const why = skip || canFakeBoot() || false;
// The new version's probation, shortened by the development build's knob.
const PROBATION_MS = '4000';

// The launcher beside the folder stays; nothing else may.
const beside = (appDir) => fs.readdirSync(path.dirname(appDir)).filter((name) => name !== 'velm-launcher').sort();
const exeOf = (pid) => fs.readlinkSync(`/proc/${pid}/exe`);

test('velm-client.service updates itself and stays supervised: a crash in probation brings 2.0.0 back, a good 2.1.0 comes back after SIGSEGV', { skip: why, timeout: 290_000 }, async (t) => {
    const world = await World.create({ accessibility: true });
    let manager = null;
    let server = null;
    let shop = null;
    let atspi = null;
    t.after(async () => {
        await atspi?.close();
        await manager?.stop();
        for (const pid of world.processesMatching(world.root)) {
            try {
                process.kill(pid, 'SIGKILL');
            } catch {}
        }
        shop?.srv.close();
        await server?.close();
        await world.cleanup();
    });
    const reports = [];
    // Started as an installed unit starts it: through the launcher beside the folder.
    const appDir = install(world.root, { version: CURRENT, shells: { 'velm-client': executables.client }, launcher: true });
    server = await UpdateServer.start('client', path.join(world.root, 'www'));
    shop = await startShop(reports);
    world.writeConfig('client', { serverUrl: shop.url });
    // Before the shell, which joins the accessibility bus as it starts. The units are told the
    // bus's address: asked through the session bus that the manager is on, a shell would wait
    // out a long timeout at each start.
    atspi = await Atspi.start(world);
    const a11yBus = execFileSync('dbus-send', ['--session', '--print-reply=literal', '--dest=org.a11y.Bus',
        '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], { env: world.env, encoding: 'utf8' }).trim();
    manager = await startUserManager(world, { AT_SPI_BUS_ADDRESS: a11yBus, VELM_TEST_UPDATE_PROBATION_MS: PROBATION_MS });
    const { systemctl, unitDir } = manager;
    const unit = 'velm-client.service';
    installUnits(unitDir, 'client', path.join(world.root, 'bin', 'velm-client'));
    systemctl('daemon-reload');
    systemctl('start', '--no-block', unit);
    await waitFor('the shell to reach the shop', () => reports.length > 0, { timeoutMs: 90000 });
    const mainPid = () => Number(unitValue(systemctl, unit, 'MainPID'));

    // Chooses the update in the unit's shell and waits for the unit's next shell on the shop.
    const update = async (pkg) => {
        const old = mainPid();
        server.answer(server.offer(pkg, sign(pkg)));
        const count = reports.length;
        const question = await checkForUpdates(atspi, old);
        await atspi.press(question, 'Install now');
        await waitFor('the old shell to end', () => !alive(old), { timeoutMs: 60000 });
        await waitFor('a shell to reach the shop again', () => reports.length > count, { timeoutMs: 120000 });
        return old;
    };

    // A 2.1.0 that says its page shows and crashes 2 s later, within its probation.
    const crashing = scriptShell(path.join(world.root, 'broken'), 'crashes-later',
        'printf \'ready\\n\' >&"$VELM_UPDATE_READY_FD"\nsleep 2\nkill -SEGV $$');
    const bad = server.makePackage('crashes-later', { version: NEXT, shells: { 'velm-client': crashing } });
    let began = Date.now();
    await update(bad);
    t.diagnostic(`crash within probation: the old version back on the shop ${Date.now() - began} ms after "Install now" was found`);
    assert.equal(reports.at(-1).version, CURRENT, 'the old version is back');
    const back = mainPid();
    assert.equal(unitValue(systemctl, unit, 'ActiveState'), 'active');
    assert.equal(exeOf(back), path.join(appDir, 'velm-client'), 'the unit runs the folder\'s shell');
    const [box] = await atspi.dialogs({ pid: back, timeoutMs: 30000 });
    assertBox(box, [notInstalledText(NEXT)], 'after the crash within probation');
    await pressAndWaitGone(atspi, box, 'OK');
    await waitFor('nothing left beside the folder', () => beside(appDir).join() === 'velm', { timeoutMs: 30000 });
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, CURRENT);
    assert.deepEqual(world.processesMatching(path.join(world.root, 'broken')), []);
    // Each update costs the unit a start or two; its start limit is not what this test is about.
    systemctl('reset-failed', unit);

    // The good 2.1.0: the unit's main process, proven once its probation has passed.
    const good = server.makePackage('good', { version: NEXT, shells: { 'velm-client': executables.nextClient } });
    began = Date.now();
    const oldPid = await update(good);
    t.diagnostic(`good update: 2.1.0 on the shop ${Date.now() - began} ms after "Install now" was found`);
    assert.equal(reports.at(-1).version, NEXT, 'the new version reached the shop');
    const updated = mainPid();
    assert.ok(updated > 0 && updated !== oldPid);
    assert.equal(unitValue(systemctl, unit, 'ActiveState'), 'active');
    assert.equal(exeOf(updated), path.join(appDir, 'velm-client'));
    await waitFor('the old folder to go after the probation', () => beside(appDir).join() === 'velm', { timeoutMs: 60000 });
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT);
    assert.equal(mainPid(), updated, 'the proven version still runs as the unit\'s process');
    assert.deepEqual(world.processesMatching(path.join(appDir, 'velm-update-installer')), [], 'the installer has ended');
    await assert.rejects(atspi.dialogs({ pid: updated, timeoutMs: 2000 }), undefined, 'no box: nothing failed');

    // A crash of the new version: the unit brings 2.1.0 back.
    const restarts = Number(unitValue(systemctl, unit, 'NRestarts'));
    const count = reports.length;
    await crashWithSigsegv(updated);
    const crashAt = Date.now();
    await waitFor('2.1.0 back on the shop', () => reports.length > count, { timeoutMs: 60000 });
    t.diagnostic(`SIGSEGV of 2.1.0 to its shop page again: ${Date.now() - crashAt} ms`);
    assert.equal(reports.at(-1).version, NEXT);
    const again = mainPid();
    assert.ok(again > 0 && again !== updated);
    assert.equal(Number(unitValue(systemctl, unit, 'NRestarts')), restarts + 1);
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT);
});
