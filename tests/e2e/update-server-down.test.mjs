// A client or TV that updates while its shop server is down (the admin machine reboots, or updates
// itself) keeps the new version: the new version proves itself when its own first page reaches
// the shell, not when the shop's page shows, and its probation then passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { World, alive, waitFor } from './harness.mjs';
import { Atspi } from './native.mjs';
import {
    CURRENT, NEXT, UpdateServer, checkForUpdates, executables, install, sign, skip, startShop,
} from './update-support.mjs';

// The new version's probation, shortened by the development build's knob.
const PROBATION_MS = '4000';

const beside = (appDir) => fs.readdirSync(path.dirname(appDir)).sort();

test('a client updated while its shop server is down keeps the new version', { skip: skip || false, timeout: 200_000 }, async (t) => {
    const world = await World.create({ accessibility: true });
    let server = null;
    let shop = null;
    let atspi = null;
    t.after(async () => {
        await atspi?.close();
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
    const appDir = install(world.root, { version: CURRENT, shells: { 'velm-client': executables.client } });
    server = await UpdateServer.start('client', path.join(world.root, 'www'));
    shop = await startShop(reports);
    world.writeConfig('client', { serverUrl: shop.url });
    atspi = await Atspi.start(world);
    const child = world.processes.start(path.join(world.root, 'bin', 'velm-client'), [], {
        env: { ...world.env, VELM_TEST_UPDATE_PROBATION_MS: PROBATION_MS },
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    await waitFor('the shell to reach the shop', () => reports.length > 0, { timeoutMs: 90000 });
    // The admin machine reboots: nothing answers at the shop's address any more.
    await new Promise((resolve) => {
        shop.srv.closeAllConnections();
        shop.srv.close(resolve);
    });
    shop = null;

    const pkg = server.makePackage('good', { version: NEXT, shells: { 'velm-client': executables.nextClient } });
    server.answer(server.offer(pkg, sign(pkg)));
    const question = await checkForUpdates(atspi, child.pid);
    await atspi.press(question, 'Install now');
    await waitFor('the old shell to end', () => !alive(child.pid), { timeoutMs: 60000 });
    const version = () => JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version;
    await waitFor('the new folder in place', () => version() === NEXT && beside(appDir).some((name) => name.startsWith('.velm-update-')), { timeoutMs: 60000 });
    // The installer only removes the old folder once the new version has proven itself and
    // stayed up through its probation; a new version that never proves itself is swapped back.
    await waitFor('the old folder to go', () => beside(appDir).join() === 'velm', { timeoutMs: 120000 });
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT, 'the new version stays');
    const running = world.processesMatching(path.join(appDir, 'velm-client'));
    assert.equal(running.length, 1, 'the new version runs');
    assert.equal(reports.length, 1, 'no shop page was ever shown by it');
    await assert.rejects(atspi.dialogs({ pid: running[0], timeoutMs: 2000 }), undefined, 'no box: nothing failed');
});
