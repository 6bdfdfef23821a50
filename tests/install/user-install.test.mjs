// The per-user install of scripts/install-user.sh from the release build, and the whole update
// flow on it: the folder under the user's home is replaced through "Check for Updates..." and
// the new version starts from it, through the same links and entries.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { World, alive, sourceDir, waitFor } from '../e2e/harness.mjs';
import { Atspi, XDisplay } from '../e2e/native.mjs';
import {
    CURRENT, NEXT, UpdateServer, boxTitled, checkForUpdates, pressAndWaitGone, sign, skip, startShop,
} from '../e2e/update-support.mjs';

const nextClient = process.env.VELM_NEXT_CLIENT;
const buildDir = process.env.VELM_BUILD_DIR;
const SHELLS = ['velm-admin', 'velm-client', 'velm-tv'];
const EXECUTABLES = [...SHELLS, 'velm-process-guard', 'velm-update-installer'];

let world;
let atspi;
let x;
let server;
let shop;
let local; // ~/.local
let appDir;
const reports = [];

function installForUser() {
    const result = spawnSync(path.join(sourceDir, 'scripts', 'install-user.sh'), [buildDir], {
        env: world.env,
        encoding: 'utf8',
        timeout: 120000,
    });
    assert.equal(result.status, 0, result.stderr);
    return result.stdout;
}

before(async () => {
    if (skip) return;
    assert.ok(nextClient && buildDir, 'run through CTest');
    world = await World.create({ accessibility: true });
    local = path.join(world.home, '.local');
    appDir = path.join(local, 'lib', 'velm');
    shop = await startShop(reports);
    world.writeConfig('client', { serverUrl: shop.url });
    server = await UpdateServer.start('client', path.join(world.root, 'www'));
    atspi = await Atspi.start(world);
    x = new XDisplay(world);
});

after(async () => {
    if (skip) return;
    await atspi?.close();
    for (const pid of world.processesMatching(appDir)) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            /* gone */
        }
    }
    shop?.srv.close();
    await server?.close();
    await world.cleanup();
});

test('one command lays the folder, links, entries and icons under the home folder', { skip, timeout: 180_000 }, () => {
    installForUser();
    for (const name of EXECUTABLES) {
        fs.accessSync(path.join(appDir, name), fs.constants.X_OK);
    }
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, CURRENT);
    for (const role of ['admin', 'client', 'tv']) {
        const link = path.join(local, 'bin', `velm-${role}`);
        assert.equal(fs.readlinkSync(link), `../lib/velm/velm-${role}`);
        assert.equal(fs.realpathSync(link), path.join(fs.realpathSync(appDir), `velm-${role}`));
        const entry = path.join(world.dataHome, 'applications', `com.velm.${role}.desktop`);
        const text = fs.readFileSync(entry, 'utf8');
        assert.match(text, new RegExp(`^Exec="${link}"$`, 'm'));
        const checked = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
        assert.equal(checked.status, 0, checked.stdout + checked.stderr);
        const service = fs.readFileSync(path.join(world.dataHome, 'dbus-1', 'services', `com.velm.${role}.service`), 'utf8');
        assert.match(service, new RegExp(`^Exec="${link}"$`, 'm'));
        assert.match(service, new RegExp(`^Name=com\\.velm\\.${role}$`, 'm'));
    }
    for (const size of [16, 48, 256]) {
        fs.accessSync(path.join(world.dataHome, 'icons', 'hicolor', `${size}x${size}`, 'apps', 'com.velm.shell.png'));
    }
    fs.accessSync(path.join(world.dataHome, 'icons', 'hicolor', 'scalable', 'apps', 'com.velm.shell.svg'));
    // Nothing under /usr or anywhere else outside the home folder names it.
    assert.deepEqual(fs.readdirSync(path.join(local, 'lib')), ['velm']);
    // Again, over itself: the same layout, nothing left beside it.
    installForUser();
    assert.deepEqual(fs.readdirSync(path.join(local, 'lib')), ['velm']);
});

test('the per-user install updates itself through the menu', { skip, timeout: 240_000 }, async () => {
    const child = world.processes.start(path.join(local, 'bin', 'velm-client'), [], {
        env: world.env,
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    await waitFor('the shell to reach the shop', () => reports.length > 0, { timeoutMs: 60000 });
    assert.equal(reports.at(-1).version, CURRENT);

    // The release build's folder with the next version's client.
    const tree = path.join(world.root, 'next');
    fs.cpSync(appDir, tree, { recursive: true });
    fs.copyFileSync(nextClient, path.join(tree, 'velm-client'));
    fs.writeFileSync(path.join(tree, 'velm-manifest.json'), JSON.stringify({ version: NEXT }));
    const pkg = path.join(server.www, 'next.tar.xz');
    const packed = spawnSync('tar', ['-cJf', pkg, '-C', tree, '.']);
    assert.equal(packed.status, 0);
    server.answer(server.offer(pkg, sign(pkg)));

    const count = reports.length;
    const question = await checkForUpdates(atspi, child.pid);
    await boxTitled(x, child.pid, 'Velm Client');
    await pressAndWaitGone(atspi, question, 'Install now');
    await waitFor('the old shell to end', () => !alive(child.pid), { timeoutMs: 60000 });
    await waitFor('the new shell to reach the shop', () => reports.length > count, { timeoutMs: 120000 });
    assert.equal(reports.at(-1).version, NEXT);
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT);
    await waitFor('the old folder to go', () => fs.readdirSync(path.join(local, 'lib')).length === 1);
    assert.deepEqual(fs.readdirSync(path.join(local, 'lib')), ['velm']);
    // Through the same link as before.
    const [reopened] = world.processesMatching(path.join(appDir, 'velm-client'));
    assert.ok(reopened);
    assert.equal(fs.realpathSync(path.join(local, 'bin', 'velm-client')), fs.realpathSync(path.join(appDir, 'velm-client')));
});
