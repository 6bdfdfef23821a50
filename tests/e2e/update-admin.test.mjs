// The update flow of an installed admin shell and its local server: the server's whole tree
// keeps running through every outcome that installs nothing, and is gone once the shell has
// handed over to the installer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { World, alive, readPidFile, waitFor } from './harness.mjs';
import { Atspi, XDisplay } from './native.mjs';
import {
    CHECK_FAILED, CURRENT, INSTALL_FAILED, NEXT, UpdateServer, assertBox, boxTitled, checkForUpdates,
    executables, install, pressAndWaitGone, sign, skip,
} from './update-support.mjs';

// The fake server's tree with --grandchildren 3: itself, a child that left its session, a child
// with a child of its own, and a plain child.
const TREE_SIZE = 5;

let world;
let atspi;
let x;
let server;
let shell; // the admin shell's pid
let appDir;
let pidFile;
let tree; // the server's tree as the shell started it

const admin = { 'velm-admin': executables.admin };

function serverTree() {
    const pids = readPidFile(pidFile);
    return pids?.length === TREE_SIZE && pids.every((p) => alive(p.pid)) ? pids : null;
}

const treeUntouched = (what) => assert.deepEqual(serverTree(), tree, `${what}: the server's tree runs on`);

before(async () => {
    if (skip) return;
    world = await World.create({ accessibility: true });
    pidFile = path.join(world.root, 'server.pids');
    // Never healthy, so the bootstrap page stays and the menu is the shell's own.
    world.env.VELM_FAKE_SERVER_ARGS = `--health down --grandchildren 3 --pid-file ${pidFile}`;
    appDir = install(world.root, { version: CURRENT, shells: admin });
    server = await UpdateServer.start('admin', path.join(world.root, 'www'));
    atspi = await Atspi.start(world);
    x = new XDisplay(world);
    const child = world.processes.start(path.join(world.root, 'bin', 'velm-admin'), [], {
        env: world.env,
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    shell = child.pid;
    tree = await waitFor('the server tree', serverTree, { timeoutMs: 60000 });
});

after(async () => {
    if (skip) return;
    await atspi?.close();
    for (const pid of world.processesMatching(appDir)) process.kill(pid, 'SIGKILL');
    for (const { pid } of readPidFile(pidFile) ?? []) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            /* gone */
        }
    }
    await server?.close();
    await world.cleanup();
});

test('admin: no update, a failed check, Later and a refused package leave the server running', { skip, timeout: 180_000 }, async () => {
    server.answer({ version: CURRENT, ...server.neverFetched() });
    let box = await checkForUpdates(atspi, shell);
    assertBox(box, [`You're up to date. (v${CURRENT})`], 'up to date');
    await boxTitled(x, shell, 'Velm Admin');
    await pressAndWaitGone(atspi, box, 'OK');
    treeUntouched('up to date');

    server.answerWith({ status: 500 });
    box = await checkForUpdates(atspi, shell);
    assertBox(box, [CHECK_FAILED], 'failed check');
    await pressAndWaitGone(atspi, box, 'OK');
    treeUntouched('failed check');

    const pkg = server.makePackage('admin-next', { version: NEXT, shells: admin });
    server.answer(server.offer(pkg, sign(pkg)));
    box = await checkForUpdates(atspi, shell);
    assert.deepEqual(box.buttons.map((b) => b.name).sort(), ['Install now', 'Later']);
    await pressAndWaitGone(atspi, box, 'Later');
    treeUntouched('Later');

    const tampered = path.join(server.www, 'admin-tampered.tar.gz');
    const bytes = fs.readFileSync(pkg);
    bytes[bytes.length >> 1] ^= 1;
    fs.writeFileSync(tampered, bytes);
    server.answer(server.offer(tampered, sign(pkg)));
    box = await checkForUpdates(atspi, shell);
    await atspi.press(box, 'Install now');
    const [error] = await atspi.dialogs({ pid: shell, timeoutMs: 60000 });
    assertBox(error, [INSTALL_FAILED], 'refused package');
    await pressAndWaitGone(atspi, error, 'OK');
    treeUntouched('refused package');
    assert.ok(alive(shell));
});

test('admin: a good package stops the server\'s whole tree at the hand-over', { skip, timeout: 180_000 }, async () => {
    const pkg = server.makePackage('admin-good', { version: NEXT, shells: admin });
    server.answer(server.offer(pkg, sign(pkg), { prefix: `/hold-chunked/${524288}` }));
    const box = await checkForUpdates(atspi, shell);
    await atspi.press(box, 'Install now');
    try {
        // Downloading is not yet handing over.
        await x.waitForWindow({ name: '^Downloading update…$', pid: shell }, { timeoutMs: 30000 });
        await waitFor('the download to be held', () => server.requests.at(-1).startsWith('/hold-chunked/'));
        treeUntouched('while downloading');
    } finally {
        server.release();
    }
    await waitFor('the old shell to end', () => !alive(shell), { timeoutMs: 60000 });
    assert.deepEqual(tree.filter((p) => alive(p.pid)), [], 'the whole tree of the server ended');
    // The installer has put the new folder in place and started the shell from it again.
    await waitFor('the new folder', () =>
        JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version === NEXT, { timeoutMs: 60000 });
    await waitFor('the reopened shell', () => world.processesMatching(path.join(appDir, 'velm-admin')).length === 1,
        { timeoutMs: 60000 });
});
