// The update flow of a real, installed client shell: "Check for Updates..." chosen in its native
// menu through the accessibility tree, the boxes read and answered there, an HTTPS update server
// of our own behind the shell's real endpoint (update-ns.sh makes the update host this machine
// and trusts a CA made for this run, only inside the test's mount namespace), packages signed by
// Debian's minisign tool, and the hand-over to the installer that replaces the application
// folder and reopens the shell.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { World, alive, waitFor } from './harness.mjs';
import { Atspi, XDisplay, clickAsPerson } from './native.mjs';
import {
    CHECK_FAILED, CURRENT, INSTALL_FAILED, NEXT, PROGRESS_TITLE, UpdateServer, boxTitled,
    checkForUpdates as chooseCheck, executables, install, managedText, pressAndWaitGone as press,
    sign, skip, snapshot, startShop, updateHost,
} from './update-support.mjs';

let world;
let atspi;
let x;
let server;
let plainServer; // plain HTTP on port 80 of the update host: what a redirect would reach
let shop;
let shell; // { pid }
let root;
let appDir;
let updatesDir; // where the shell keeps a package while it downloads and verifies it
const reports = [];

const client = { 'velm-client': executables.client };
const nextClient = { 'velm-client': executables.nextClient };

// The shell as an installed one is started: through the link in bin. What it writes to standard
// error shows up with the test's output.
async function startInstalledShell() {
    const count = reports.length;
    const child = world.processes.start(path.join(root, 'bin', 'velm-client'), [], {
        env: world.env,
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    await waitFor('the shell to hand over to the shop', () => reports.length > count, { timeoutMs: 60000 });
    return { pid: child.pid };
}

const checkForUpdates = () => chooseCheck(atspi, shell.pid);

const assertBoxTitled = () => boxTitled(x, shell.pid, 'Velm Client');
const pressAndWaitGone = (dialog, button) => press(atspi, dialog, button);

// The progress page's one line of text, read through the accessibility tree, once it reads
// as `wanted` says.
async function progressText(what, wanted) {
    let last;
    try {
        return await waitFor(what, async () => {
            const frame = await atspi.find({ pid: shell.pid, role: 'frame', name: 'Downloading update…', timeoutMs: 10000 });
            const line = await atspi.find({ handle: frame, role: 'paragraph', skipRoles: ['none'], timeoutMs: 10000 });
            last = await atspi.text(line);
            return wanted(last) && last;
        }, { timeoutMs: 30000 });
    } catch (error) {
        error.message += `; the page said ${JSON.stringify(last)}`;
        throw error;
    }
}

const norm = (text) => text.replace(/\r\n/g, '\n');
const leftInUpdates = () => (fs.existsSync(updatesDir) ? fs.readdirSync(updatesDir) : []);

before(async () => {
    if (skip) return;
    world = await World.create({ accessibility: true });
    root = world.root;
    updatesDir = path.join(world.dataHome, world.identifier('client'), 'updates');
    appDir = install(root, { version: CURRENT, shells: client });
    server = await UpdateServer.start('client', path.join(root, 'www'));
    plainServer = http.createServer((req, res) => {
        plainServer.requests.push(req.url);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ version: CURRENT }));
    });
    plainServer.requests = [];
    await new Promise((resolve) => plainServer.listen(80, '127.0.0.1', resolve));
    shop = await startShop(reports);
    world.writeConfig('client', { serverUrl: shop.url });
    atspi = await Atspi.start(world);
    x = new XDisplay(world);
    shell = await startInstalledShell();
    assert.equal(reports.at(-1).version, CURRENT);
});

after(async () => {
    if (skip) return;
    await atspi?.close();
    // The reopened shell and the installer are nobody's children here.
    for (const pid of world.processesMatching(appDir)) process.kill(pid, 'SIGKILL');
    shop?.srv.close();
    plainServer?.close();
    await server?.close();
    await world.cleanup();
});

// Bar entries have no submenu: one ordinary click, quicker than GTK's half second for opening a
// submenu, is the choice.
test('one click of the mouse on the entry starts the check', { skip, timeout: 60_000 }, async () => {
    server.answer({ version: CURRENT, ...server.neverFetched() });
    const entry = await atspi.find({ pid: shell.pid, role: 'menu item', name: 'Check for Updates...', timeoutMs: 10000 });
    await clickAsPerson(atspi, x, entry);
    const [dialog] = await atspi.dialogs({ pid: shell.pid, timeoutMs: 30000 });
    assert.deepEqual(dialog.texts, [`You're up to date. (v${CURRENT})`]);
    await pressAndWaitGone(dialog, 'OK');
});

test('no newer version: the up-to-date box, and nothing else is fetched', { skip, timeout: 120_000 }, async () => {
    for (const version of [CURRENT, '1.9.9', '2.0.0-rc.1', '2.0.0+build.7']) {
        server.answer({ version, ...server.neverFetched() });
        const before = server.requests.length;
        const dialog = await checkForUpdates();
        assert.deepEqual(dialog.texts, [`You're up to date. (v${CURRENT})`], version);
        assert.equal(dialog.role, 'alert');
        await assertBoxTitled();
        await pressAndWaitGone(dialog, 'OK');
        assert.deepEqual(server.requests.slice(before), [server.answerPath], version);
    }
});

test('every kind of failed check: the one warning box, and nothing downloaded', { skip, timeout: 180_000 }, async () => {
    const good = { version: NEXT, ...server.neverFetched() };
    const { signature } = good;
    const cases = [
        ['unreadable answer', () => server.answer('this is not JSON')],
        ['answer without a version', () => server.answer({ url: good.url, signature })],
        ['missing platform entry', () => server.answer({ version: NEXT, platforms: { 'windows-x86_64': { url: good.url, signature } } })],
        ['no answer at all (404)', () => server.removeAnswer()],
        ['server error (500)', () => server.answerWith({ status: 500 })],
        // The endpoint itself is HTTPS by build; what the test can reach is a way to plain HTTP.
        ['answer redirected to plain HTTP', () => server.answerWith({
            status: 302, location: `http://${updateHost}${server.answerPath}` })],
        ['package offered over plain HTTP', () => server.answer({ ...good, url: `http://${updateHost}/never.tar.gz` })],
        ['bad signature text', () => server.answer({ ...good, signature: Buffer.from('not a signature').toString('base64') })],
    ];
    for (const [name, arrange] of cases) {
        arrange();
        const before = server.requests.length;
        const dialog = await checkForUpdates();
        assert.deepEqual(dialog.texts, [CHECK_FAILED], name);
        await assertBoxTitled();
        await pressAndWaitGone(dialog, 'OK');
        assert.deepEqual(server.requests.slice(before), [server.answerPath], name);
    }
    assert.deepEqual(plainServer.requests, [], 'nothing went over plain HTTP');
    assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), []);

    // An unreachable server.
    await server.close();
    try {
        const dialog = await checkForUpdates();
        assert.deepEqual(dialog.texts, [CHECK_FAILED], 'unreachable');
        await pressAndWaitGone(dialog, 'OK');
    } finally {
        await server.restart();
    }
});

test('the offer: its text, and Later downloads nothing and opens no window', { skip, timeout: 120_000 }, async () => {
    const pkg = server.makePackage('later', { version: NEXT, shells: nextClient });
    server.answer(server.offer(pkg, sign(pkg)));
    const before = server.requests.length;
    const dialog = await checkForUpdates();
    assert.deepEqual(dialog.texts.map(norm), [
        `Update available: v${NEXT}\nInstalled: v${CURRENT}\n\nThe app will close, install, and reopen itself. If it does not reopen on its own, start it again.`,
    ]);
    // The CR LF after the offered version, as the box was given it.
    assert.ok(dialog.texts[0].startsWith(`Update available: v${NEXT}\r\nInstalled:`), JSON.stringify(dialog.texts[0]));
    assert.deepEqual(dialog.buttons.map((b) => b.name).sort(), ['Install now', 'Later']);
    await assertBoxTitled();
    await pressAndWaitGone(dialog, 'Later');
    // The flow has ended once another choice of the entry is answered: the check, and nothing
    // between the two checks.
    server.answer({ version: CURRENT, ...server.neverFetched() });
    const next = await checkForUpdates();
    assert.deepEqual(next.texts, [`You're up to date. (v${CURRENT})`]);
    await pressAndWaitGone(next, 'OK');
    assert.deepEqual(server.requests.slice(before), [server.answerPath, server.answerPath]);
    assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), []);
    assert.deepEqual(leftInUpdates(), []);
});

test('refused packages: progress window closed, then the error box, the folder unchanged byte for byte', { skip, timeout: 240_000 }, async () => {
    const untouched = snapshot(appDir);
    const otherKey = path.join(root, 'other.sec');
    execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(root, 'other.pub'), '-s', otherKey], { stdio: 'ignore' });
    const good = server.makePackage('good-for-tampering', { version: NEXT, shells: nextClient });
    const goodSignature = sign(good);
    const tampered = path.join(server.www, 'tampered.tar.gz');
    const bytes = fs.readFileSync(good);
    bytes[bytes.length >> 1] ^= 1;
    fs.writeFileSync(tampered, bytes);
    // Exactly 10 MiB, so that a download held after 1.5 MiB reads "1.5 of 10.0 MB".
    const tenMiB = path.join(server.www, 'ten-mib.tar.gz');
    fs.writeFileSync(tenMiB, randomBytes(10 * 1024 * 1024));
    const older = server.makePackage('older', { version: '1.9.0', shells: client });
    // Installed, it could never be updated again; nor could a shop run without its guard.
    const noInstaller = server.makePackage('no-installer', { version: NEXT, shells: nextClient, without: ['velm-update-installer'] });
    const noGuard = server.makePackage('no-guard', { version: NEXT, shells: nextClient, without: ['velm-process-guard'] });
    const cases = [
        ['bad signature', server.offer(tampered, goodSignature)],
        ['signed with another key', server.offer(good, sign(good, otherKey))],
        // Announced in full, held after 1.5 MiB with the window showing it, then cut off.
        ['truncated download', server.offer(tenMiB, sign(tenMiB), { prefix: `/hold/${1572864}` }), '1.5 of 10.0 MB'],
        // The answer claims a newer version; the signed manifest inside says otherwise.
        ['downgrade with a valid signature', server.offer(older, sign(older))],
        ['lacks the update installer', server.offer(noInstaller, sign(noInstaller))],
        ['lacks the process guard', server.offer(noGuard, sign(noGuard))],
    ];
    for (const [name, body, heldText] of cases) {
        server.answer(body);
        const question = await checkForUpdates();
        await atspi.press(question, 'Install now');
        if (heldText) {
            try {
                await progressText(`${name}: the progress text`, (text) => text === heldText);
            } finally {
                server.release({ drop: true });
            }
        }
        const [error] = await atspi.dialogs({ pid: shell.pid, timeoutMs: 60000 });
        assert.deepEqual(error.texts, [INSTALL_FAILED], name);
        assert.equal(error.role, 'alert', name);
        // The X server handles one program's requests in order: with the box mapped, a progress
        // window closed before it is gone.
        await assertBoxTitled();
        assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), [], `${name}: progress window closed first`);
        await pressAndWaitGone(error, 'OK');
        assert.deepEqual(snapshot(appDir), untouched, name);
        assert.deepEqual(leftInUpdates(), [], `${name}: the package is gone`);
        assert.deepEqual(fs.readdirSync(path.dirname(appDir)), ['velm'], name);
        assert.ok(alive(shell.pid), name);
    }
});

// The package manager's /usr, which this user cannot write: the folder is made read-only for
// everyone, root included, by a bind mount in this test's own mount namespace.
test('a folder this user cannot replace: one information box naming the version, nothing downloaded', { skip, timeout: 120_000 }, async () => {
    const pkg = server.makePackage('managed', { version: NEXT, shells: nextClient });
    server.answer(server.offer(pkg, sign(pkg)));
    const lib = path.dirname(appDir);
    execFileSync('mount', ['--bind', lib, lib]);
    try {
        execFileSync('mount', ['-o', 'remount,bind,ro', lib]);
        const before = server.requests.length;
        const dialog = await checkForUpdates();
        assert.deepEqual(dialog.texts.map(norm), [norm(managedText(NEXT))]);
        assert.deepEqual(dialog.buttons.map((b) => b.name), ['OK']);
        await assertBoxTitled();
        await pressAndWaitGone(dialog, 'OK');
        // The flow has ended: the next choice is answered, and nothing but the two checks went out.
        server.answer({ version: CURRENT, ...server.neverFetched() });
        const next = await checkForUpdates();
        assert.deepEqual(next.texts, [`You're up to date. (v${CURRENT})`]);
        await pressAndWaitGone(next, 'OK');
        assert.deepEqual(server.requests.slice(before), [server.answerPath, server.answerPath]);
        assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), []);
        assert.deepEqual(leftInUpdates(), []);
    } finally {
        execFileSync('umount', [lib]);
    }
});

// A trickle without a length, as a line that has all but died delivers it: the download keeps
// pace for the first 30 s only by the grace, then ends in the error box, and the menu works again.
test('a download at 2 KiB/s ends in the error box about half a minute in', { skip, timeout: 180_000 }, async () => {
    const untouched = snapshot(appDir);
    const pkg = server.makePackage('trickle', { version: NEXT, shells: nextClient });
    server.answer(server.offer(pkg, sign(pkg), { prefix: '/rate/2048' }));
    const question = await checkForUpdates();
    const began = Date.now();
    await atspi.press(question, 'Install now');
    await progressText('the trickle on the page', (text) => /^\d+\.\d MB downloaded$/.test(text));
    const [error] = await atspi.dialogs({ pid: shell.pid, timeoutMs: 90000 });
    const took = (Date.now() - began) / 1000;
    assert.deepEqual(error.texts, [INSTALL_FAILED]);
    assert.ok(took >= 30 && took < 60, `the error came after ${took} s`);
    await assertBoxTitled();
    assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), [], 'progress window closed first');
    await pressAndWaitGone(error, 'OK');
    assert.deepEqual(snapshot(appDir), untouched);
    assert.deepEqual(leftInUpdates(), []);
    assert.ok(alive(shell.pid));
    server.answer({ version: CURRENT, ...server.neverFetched() });
    const next = await checkForUpdates();
    assert.deepEqual(next.texts, [`You're up to date. (v${CURRENT})`]);
    await pressAndWaitGone(next, 'OK');
});

// Killed in the middle of a download, the shell leaves the package behind; the next start
// clears it away.
test('a package half downloaded when the shell was killed is gone after the next start', { skip, timeout: 180_000 }, async () => {
    const pkg = server.makePackage('killed', { version: NEXT, shells: nextClient });
    server.answer(server.offer(pkg, sign(pkg), { prefix: `/hold-chunked/${524288}` }));
    const question = await checkForUpdates();
    await atspi.press(question, 'Install now');
    try {
        await waitFor('half a megabyte in the updates folder', () => {
            const [dir] = leftInUpdates();
            const file = dir && path.join(updatesDir, dir, 'package');
            return file && fs.existsSync(file) && fs.statSync(file).size >= 524288;
        });
        process.kill(shell.pid, 'SIGKILL');
        await waitFor('the shell to end', () => !alive(shell.pid));
    } finally {
        server.release({ drop: true });
    }
    const left = leftInUpdates();
    assert.equal(left.length, 1, 'the half package stays while no shell runs');
    shell = await startInstalledShell();
    await waitFor('the updates folder to be emptied', () => leftInUpdates().length === 0);
});

test('a good package: the shell ends, the folder is replaced and the new version starts', { skip, timeout: 300_000 }, async () => {
    const pkg = server.makePackage('good', { version: NEXT, shells: nextClient });
    // Sent without a length and held after half a megabyte, so the window has something to show.
    server.answer(server.offer(pkg, sign(pkg), { prefix: `/hold-chunked/${524288}` }));
    const count = reports.length;
    const question = await checkForUpdates();
    await atspi.press(question, 'Install now');

    try {
        const progress = await x.waitForWindow({ name: PROGRESS_TITLE, pid: shell.pid }, { timeoutMs: 30000 });
        const geometry = x.geometry(progress);
        // Centred over the window whose menu started the check.
        const [main] = x.windows({ name: '^Velm Client$', pid: shell.pid });
        const over = x.geometry(main);
        assert.deepEqual(geometry, {
            x: over.x + Math.floor((over.width - 360) / 2), y: over.y + Math.floor((over.height - 150) / 2), width: 360, height: 150,
        });
        // The last tick may have come before the last bytes: a count of at most what was sent.
        const shown = await progressText('the progress text', (text) => /^\d+\.\d MB downloaded$/.test(text));
        assert.ok(parseFloat(shown) <= 0.5, shown);
        // No menu bar in that window.
        const frame = await atspi.find({ pid: shell.pid, role: 'frame', name: 'Downloading update…' });
        assert.deepEqual(await atspi.findAll({ handle: frame, role: 'menu bar', timeoutMs: 0 }).catch(() => []), []);
        assert.ok(alive(shell.pid), 'nothing is installed while the download is held');
    } finally {
        server.release();
    }

    await waitFor('the old shell to end', () => !alive(shell.pid), { timeoutMs: 60000 });
    // An impatient person starts the shell again while the installer works: that start waits for
    // the install and then only brings the new version's window forward.
    const person = world.processes.start(path.join(root, 'bin', 'velm-client'), [], {
        env: world.env,
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    let personSaid = '';
    person.stderr.on('data', (chunk) => {
        personSaid += chunk;
        process.stderr.write(chunk);
    });
    await waitFor('the new shell to reach the shop', () => reports.length > count, { timeoutMs: 90000 });
    assert.equal(reports.at(-1).version, NEXT);
    await waitFor("the person's start to end", () => !alive(person.pid), { timeoutMs: 60000 });
    assert.match(personSaid, /an update is being installed; this start waits for it/);
    assert.equal(reports.filter((r) => r.version === NEXT).length, 1, 'one new shell reached the shop');
    // The old folder stays while the new version is on probation.
    assert.equal(fs.readdirSync(path.dirname(appDir)).filter((name) => name.startsWith('.velm-update-')).length, 1);
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT);
    assert.equal(
        fs.readFileSync(path.join(appDir, 'velm-client')).equals(fs.readFileSync(executables.nextClient)),
        true,
        'the new executable is in place',
    );
    // The old folder and the package go once the new shell has stayed up through its probation.
    await waitFor('the old folder to go', () => fs.readdirSync(path.dirname(appDir)).length === 1, { timeoutMs: 120000 });
    assert.deepEqual(fs.readdirSync(path.dirname(appDir)), ['velm']);
    await waitFor('the package to go', () => leftInUpdates().length === 0);
    const shells = world.processesMatching(path.join(appDir, 'velm-client'));
    assert.equal(shells.length, 1, 'the reopened shell runs from the application folder, alone');
    // Nothing failed: no box.
    await assert.rejects(atspi.dialogs({ pid: shells[0], timeoutMs: 3000 }));
});
