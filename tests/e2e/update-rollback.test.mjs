// A new version that cannot start never replaces the working one. The installer keeps the old
// folder until the new shell's main window works and it has said so; a shell that dies at once
// (exit 127, as one built against a library the machine lacks), crashes a second after start,
// or hangs without a window is ended, the folders are swapped back, and the old shell starts
// again and tells the person once. After all that, the good package goes in as usual.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { World, alive, waitFor } from './harness.mjs';
import { Atspi, XDisplay } from './native.mjs';
import {
    CURRENT, NEXT, UpdateServer, assertBox, boxTitled, checkForUpdates, executables, install,
    notInstalledText, pressAndWaitGone, scriptShell, sign, skip, snapshot, startShop,
} from './update-support.mjs';

let world;
let atspi;
let x;
let server;
let shop;
let appDir;
let updatesDir;
let shellPid;
let untouched;
const reports = [];

const client = { 'velm-client': executables.client };

const running = () => world.processesMatching(path.join(appDir, 'velm-client'));
const leftInUpdates = () => (fs.existsSync(updatesDir) ? fs.readdirSync(updatesDir) : []);

before(async () => {
    if (skip) return;
    world = await World.create({ accessibility: true });
    updatesDir = path.join(world.dataHome, world.identifier('client'), 'updates');
    appDir = install(world.root, { version: CURRENT, shells: client });
    untouched = snapshot(appDir);
    server = await UpdateServer.start('client', path.join(world.root, 'www'));
    shop = await startShop(reports);
    world.writeConfig('client', { serverUrl: shop.url });
    atspi = await Atspi.start(world);
    x = new XDisplay(world);
    const child = world.processes.start(path.join(world.root, 'bin', 'velm-client'), [], {
        env: world.env,
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    shellPid = child.pid;
    await waitFor('the shell to hand over to the shop', () => reports.length > 0, { timeoutMs: 60000 });
});

after(async () => {
    if (skip) return;
    await atspi?.close();
    // Reopened shells and the installer are nobody's children here.
    for (const pid of world.processesMatching(world.root)) {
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

// Chooses the update, installs it, and answers the pid of the shell that runs afterwards once it
// has reached the shop, and how long the hand-over took.
async function installAndWaitForTheNextShell(pkg) {
    server.answer(server.offer(pkg, sign(pkg)));
    const count = reports.length;
    const question = await checkForUpdates(atspi, shellPid);
    await atspi.press(question, 'Install now');
    const began = Date.now();
    await waitFor('the old shell to end', () => !alive(shellPid), { timeoutMs: 60000 });
    await waitFor('a shell to reach the shop again', () => reports.length > count, { timeoutMs: 120000 });
    const [pid] = running();
    assert.ok(pid, 'a shell runs from the application folder');
    return { pid, seconds: (Date.now() - began) / 1000 };
}

const broken = (name, body) => ({
    'velm-client': scriptShell(path.join(world.root, 'broken'), name, body),
});

test('a new version that cannot start: the old folder is put back and says so once', { skip, timeout: 340_000 }, async () => {
    const cases = [
        ['exits 127', () => broken('exits-127', 'echo "velm-client: error while loading shared libraries: libvelm-missing.so.1" >&2\nexit 127')],
        ['crashes a second after start', () => broken('crashes', 'sleep 1\nkill -SEGV $$')],
        ['hangs without a window', () => broken('hangs', 'exec sleep 600')],
        // Says its page shows, then crashes within the probation that follows.
        ['crashes within probation', () => broken('crashes-later', 'printf \'ready\\n\' >&"$VELM_UPDATE_READY_FD"\nsleep 2\nkill -SEGV $$')],
    ];
    for (const [name, shells] of cases) {
        const pkg = server.makePackage(name.replaceAll(' ', '-'), { version: NEXT, shells: shells() });
        const { pid, seconds } = await installAndWaitForTheNextShell(pkg);
        assert.equal(reports.at(-1).version, CURRENT, `${name}: the old version is back`);
        // A hang costs the whole start timeout of 60 s, no more.
        if (name.startsWith('hangs')) assert.ok(seconds >= 60 && seconds < 110, `${name}: ${seconds} s`);
        const [box] = await atspi.dialogs({ pid, timeoutMs: 30000 });
        assertBox(box, [notInstalledText(NEXT)], name);
        await boxTitled(x, pid, 'Velm Client');
        await pressAndWaitGone(atspi, box, 'OK');

        assert.deepEqual(snapshot(appDir), untouched, `${name}: the folder as it was, byte for byte`);
        assert.deepEqual(fs.readdirSync(path.dirname(appDir)), ['velm'], `${name}: nothing left beside it`);
        await waitFor(`${name}: the package to go`, () => leftInUpdates().length === 0);
        assert.deepEqual(world.processesMatching(path.join(world.root, 'broken')), [], `${name}: nothing of it runs`);
        assert.deepEqual(world.processesMatching('sleep 600'), [], `${name}: nothing of it runs`);
        assert.deepEqual(running(), [pid], `${name}: one shell`);
        shellPid = pid;
        // Once: the next check is answered by the check's own box.
        server.answer({ version: CURRENT, ...server.neverFetched() });
        const next = await checkForUpdates(atspi, shellPid);
        assertBox(next, [`You're up to date. (v${CURRENT})`], `${name}: told once`);
        await pressAndWaitGone(atspi, next, 'OK');
    }
});

// A power cut while the good version is in its probation: the installer and the new shell die
// with it. The next start, as a person makes it, finds the version unproven, puts the old one
// back, runs it and says so once.
test('killed during probation: the next start runs the old version and says so', { skip, timeout: 200_000 }, async () => {
    const pkg = server.makePackage('good-cut', { version: NEXT, shells: { 'velm-client': executables.nextClient } });
    const { pid } = await installAndWaitForTheNextShell(pkg);
    assert.equal(reports.at(-1).version, NEXT);
    const installers = world.processesMatching(path.join(appDir, 'velm-update-installer'));
    assert.equal(installers.length, 1, 'the installer still watches the new version');
    for (const victim of [...installers, pid]) process.kill(victim, 'SIGKILL');
    await waitFor('the new shell to end', () => !alive(pid));
    assert.ok(fs.readdirSync(path.dirname(appDir)).some((name) => name.startsWith('.velm-update-')),
        'the old folder waits beside the unproven one');

    const count = reports.length;
    const child = world.processes.start(path.join(world.root, 'bin', 'velm-client'), [], {
        env: world.env,
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    await waitFor('the restarted shell to reach the shop', () => reports.length > count, { timeoutMs: 60000 });
    assert.equal(reports.at(-1).version, CURRENT, 'the old version runs');
    // The same process: it became the version put back.
    assert.deepEqual(running(), [child.pid]);
    const [box] = await atspi.dialogs({ pid: child.pid, timeoutMs: 30000 });
    assertBox(box, [notInstalledText(NEXT)], 'after the power cut');
    await pressAndWaitGone(atspi, box, 'OK');
    assert.deepEqual(snapshot(appDir), untouched, 'the folder as it was, byte for byte');
    assert.deepEqual(fs.readdirSync(path.dirname(appDir)), ['velm'], 'nothing left beside it');
    shellPid = child.pid;
});

test('then the good package: the new version shows its window and the old folder goes', { skip, timeout: 240_000 }, async () => {
    const pkg = server.makePackage('good', { version: NEXT, shells: { 'velm-client': executables.nextClient } });
    const { pid } = await installAndWaitForTheNextShell(pkg);
    assert.equal(reports.at(-1).version, NEXT);
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT);
    // Kept through the probation that follows the shop's page.
    assert.equal(fs.readdirSync(path.dirname(appDir)).filter((name) => name.startsWith('.velm-update-')).length, 1,
        'the old folder stays while the new version is on probation');
    await waitFor('the old folder to go', () => fs.readdirSync(path.dirname(appDir)).length === 1, { timeoutMs: 120000 });
    await waitFor('the package to go', () => leftInUpdates().length === 0);
    // No box: nothing failed.
    await assert.rejects(atspi.dialogs({ pid, timeoutMs: 3000 }));
    assert.deepEqual(running(), [pid]);
});
