// The per-user install of scripts/install-user.sh from the release build, and the whole update
// flow on it: the folder under the user's home is replaced through "Check for Updates..." and
// the new version starts from it, through the same links and entries. The script also meets
// what a home may hold at its places (links, folders, a pipe, a folder that cannot move) and is
// killed before each of its renames, as a power cut would.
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

const script = path.join(sourceDir, 'scripts', 'install-user.sh');
const ROLES = ['admin', 'client', 'tv'];
const ICON = path.join('icons', 'hicolor', '48x48', 'apps', 'com.velm.shell.png');
const BASHRC = 'export KEEP=1\n';

function installForUser() {
    const result = spawnSync(path.join(sourceDir, 'scripts', 'install-user.sh'), [buildDir], {
        env: world.env,
        encoding: 'utf8',
        timeout: 120000,
    });
    assert.equal(result.status, 0, result.stderr);
    return result.stdout;
}

// A home of its own for one case of the install script, with a ~/.bashrc that must stay as it is.
function scratchHome(name) {
    const home = path.join(world.root, 'homes', name);
    const local = path.join(home, '.local');
    const data = path.join(local, 'share');
    fs.mkdirSync(home, { recursive: true });
    fs.writeFileSync(path.join(home, '.bashrc'), BASHRC);
    const places = ROLES.map((role) => ({
        role,
        launcher: path.join(local, 'bin', `velm-${role}`),
        entry: path.join(data, 'applications', `com.velm.${role}.desktop`),
        service: path.join(data, 'dbus-1', 'services', `com.velm.${role}.service`),
        metainfo: path.join(data, 'metainfo', `com.velm.${role}.metainfo.xml`),
    }));
    return { home, local, data, app: path.join(local, 'lib', 'velm'), bashrc: path.join(home, '.bashrc'), places };
}

function runScript(h, { command = script, args = [buildDir], env = {}, timeout = 120000 } = {}) {
    return spawnSync(command, args, {
        env: { ...world.env, HOME: h.home, XDG_DATA_HOME: h.data, ...env },
        encoding: 'utf8',
        timeout,
    });
}

function lstat(file) {
    try {
        return fs.lstatSync(file);
    } catch {
        return null;
    }
}

// What of the install in H names something that is not there, and whether its folder, where
// there is one (or where REQUIRED), is whole.
function danglingIn(h, { required = false } = {}) {
    const faults = [];
    const folder = lstat(h.app);
    if (!folder) {
        if (required) faults.push('no application folder');
    } else if (!folder.isDirectory()) {
        faults.push('the application folder is no folder');
    } else {
        for (const name of [...EXECUTABLES, 'velm-manifest.json']) {
            if (!fs.existsSync(path.join(h.app, name))) faults.push(`the folder lacks ${name}`);
        }
    }
    for (const place of h.places) {
        if (lstat(place.launcher) && !fs.existsSync(place.launcher)) faults.push(`${place.launcher} points at nothing`);
        for (const file of [place.entry, place.service]) {
            if (!lstat(file)?.isFile()) continue;
            const exec = /^Exec="([^"]*)"$/m.exec(fs.readFileSync(file, 'utf8'));
            if (!exec) faults.push(`${file} names no program`);
            else if (!fs.existsSync(exec[1])) faults.push(`${file} names ${exec[1]}, which is not there`);
        }
    }
    return faults;
}

// What is wrong with a finished install in H: every place holds the kind of thing it should,
// nothing points at nothing, and nothing of a run is left beside them.
function faultsOfInstall(h) {
    const faults = danglingIn(h, { required: true });
    if (lstat(h.app)?.isSymbolicLink()) faults.push('the application folder is a link');
    const folders = new Set([path.join(h.local, 'lib'), path.dirname(path.join(h.data, ICON))]);
    for (const place of h.places) {
        if (!lstat(place.launcher)?.isSymbolicLink() || fs.readlinkSync(place.launcher) !== `../lib/velm-launcher/velm-${place.role}`) {
            faults.push(`${place.launcher} is not the link to the launcher`);
        }
        for (const file of [place.entry, place.service, place.metainfo]) {
            folders.add(path.dirname(file));
            if (!lstat(file)?.isFile()) faults.push(`${file} is no file`);
        }
        if (lstat(place.entry)?.isFile()) {
            const text = fs.readFileSync(place.entry, 'utf8');
            if (!text.includes(`Exec="${place.launcher}"`)) faults.push(`${place.entry} does not start ${place.launcher}`);
        }
    }
    if (!lstat(path.join(h.data, ICON))?.isFile()) faults.push('the icon is no file');
    for (const folder of folders) {
        for (const name of fs.readdirSync(folder)) {
            if (name.startsWith('.velm-')) faults.push(`left beside the install: ${path.join(folder, name)}`);
        }
    }
    if (fs.readFileSync(h.bashrc, 'utf8') !== BASHRC) faults.push('~/.bashrc was written');
    return faults;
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
        // Through the launcher beside the folder, which an update never replaces.
        assert.equal(fs.readlinkSync(link), `../lib/velm-launcher/velm-${role}`);
        assert.equal(fs.realpathSync(link), path.join(fs.realpathSync(local), 'lib', 'velm-launcher', 'velm-launch'));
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
    // Nothing under /usr or anywhere else outside the home folder names it; the launcher stands
    // beside the folder.
    assert.deepEqual(fs.readdirSync(path.join(local, 'lib')).sort(), ['velm', 'velm-launcher']);
    // Again, over itself: the same layout, nothing left beside it.
    installForUser();
    assert.deepEqual(fs.readdirSync(path.join(local, 'lib')).sort(), ['velm', 'velm-launcher']);
});

// What a home may hold at the script's places, and what must hold afterwards beyond a proper
// install (faultsOfInstall).
const STANDING = [
    {
        what: 'a link to ~/.bashrc at a desktop entry\'s place',
        lay: (h) => fs.symlinkSync(h.bashrc, h.places[1].entry),
    },
    {
        what: 'a link to ~/.bashrc at a D-Bus service\'s and an icon\'s place',
        lay: (h) => {
            fs.symlinkSync(h.bashrc, h.places[0].service);
            fs.symlinkSync(h.bashrc, path.join(h.data, ICON));
        },
    },
    {
        what: 'a folder at a launcher\'s place',
        lay: (h) => fs.writeFileSync(path.join(h.places[2].launcher, 'note'), 'x'),
        folders: (h) => [h.places[2].launcher],
    },
    {
        what: 'a folder at a desktop entry\'s place and a pipe at a D-Bus service\'s',
        lay: (h) => {
            fs.mkdirSync(h.places[0].entry);
            assert.equal(spawnSync('mkfifo', [h.places[2].service]).status, 0);
        },
    },
    {
        what: 'a dangling link at the folder\'s place',
        lay: (h) => fs.symlinkSync(path.join(h.home, 'gone'), h.app),
        after: (h) => assert.ok(!lstat(path.join(h.home, 'gone')), 'the link was followed'),
    },
    {
        what: 'a link at the folder\'s place to a folder elsewhere',
        lay: (h) => {
            fs.mkdirSync(path.join(h.home, 'mine'));
            fs.writeFileSync(path.join(h.home, 'mine', 'keep'), 'mine');
            fs.symlinkSync(path.join(h.home, 'mine'), h.app);
        },
        after: (h) => assert.deepEqual(fs.readdirSync(path.join(h.home, 'mine')), ['keep']),
    },
];

test('whatever stands at its places, the script replaces it and writes through nothing', { skip, timeout: 240_000 }, () => {
    const faults = {};
    for (const [index, standing] of STANDING.entries()) {
        const h = scratchHome(`standing-${index}`);
        for (const place of h.places) {
            for (const file of [place.launcher, place.entry, place.service]) fs.mkdirSync(path.dirname(file), { recursive: true });
        }
        fs.mkdirSync(path.dirname(path.join(h.data, ICON)), { recursive: true });
        fs.mkdirSync(path.join(h.local, 'lib'), { recursive: true });
        for (const folder of standing.folders?.(h) ?? []) fs.mkdirSync(folder);
        standing.lay(h);
        // A pipe written to without a reader would hold the script for good.
        const run = runScript(h, { timeout: 60000 });
        faults[standing.what] = run.status === 0 ? faultsOfInstall(h) : [`ended with ${run.status ?? run.signal}: ${run.stderr}`];
        try {
            standing.after?.(h);
        } catch (error) {
            faults[standing.what].push(error.message);
        }
    }
    assert.deepEqual(faults, Object.fromEntries(STANDING.map(({ what }) => [what, []])));
});

test('a folder that cannot be moved stops the install before anything names it', { skip, timeout: 120_000 }, (t) => {
    if (process.env.VELM_UPDATE_NS !== '1') return t.skip('needs a mount namespace');
    const h = scratchHome('unmovable');
    fs.mkdirSync(h.app, { recursive: true });
    // A mount point cannot be renamed.
    assert.equal(spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'velm-test', h.app]).status, 0);
    try {
        fs.writeFileSync(path.join(h.app, 'velm-client'), 'old');
        const run = runScript(h);
        assert.notEqual(run.status, 0);
        const laid = h.places.flatMap((place) => [place.launcher, place.entry, place.service]).filter((file) => lstat(file));
        assert.deepEqual(laid, [], 'laid down, naming a folder that is not there');
        assert.deepEqual(fs.readdirSync(h.app), ['velm-client'], 'the old folder stays as it was');
        assert.deepEqual(fs.readdirSync(path.join(h.local, 'lib')), ['velm'], 'the stage went');
        assert.match(run.stderr, /install-user: cannot exchange .*lib\/velm for the new folder/);
    } finally {
        spawnSync('umount', [h.app]);
    }
});

// The commands the script renames with (mv, and perl for an exchange), each of which kills the
// script's whole process group (a power cut) when the count of their calls reaches
// VELM_TEST_KILL_AT: so the script is cut off before each rename and after the last.
function renameWrappers(dir) {
    fs.mkdirSync(dir);
    for (const command of ['mv', 'perl']) {
        const real = spawnSync('sh', ['-c', `command -v ${command}`], { encoding: 'utf8' }).stdout.trim();
        assert.ok(real.startsWith('/'), command);
        fs.writeFileSync(path.join(dir, command), [
            '#!/bin/sh',
            'n=$(($(cat "$VELM_TEST_STEPS") + 1))',
            'echo "$n" >"$VELM_TEST_STEPS"',
            '[ "$n" != "$VELM_TEST_KILL_AT" ] || kill -KILL 0',
            `exec ${real} "$@"`,
            '',
        ].join('\n'), { mode: 0o755 });
    }
}

// Runs the script in H, killed before its KILL_AT-th rename; whether it was (or got through).
function killedAt(h, killAt) {
    const wrappers = path.join(world.root, 'rename-wrappers');
    if (!fs.existsSync(wrappers)) renameWrappers(wrappers);
    const steps = path.join(world.root, 'renames');
    fs.writeFileSync(steps, '0');
    // A session of its own, so that the kill takes the script and nothing else.
    const run = runScript(h, {
        command: 'setsid',
        args: [script, buildDir],
        env: { PATH: `${wrappers}:${world.env.PATH}`, VELM_TEST_STEPS: steps, VELM_TEST_KILL_AT: String(killAt) },
    });
    if (run.status === 0) return false;
    assert.equal(Number(fs.readFileSync(steps, 'utf8')), killAt, `rename ${killAt}: ${run.stderr}`);
    return true;
}

test('a first install killed before any rename lays down nothing that names a missing folder', { skip, timeout: 300_000 }, () => {
    const h = scratchHome('killed-first');
    let killAt = 1;
    while (!lstat(h.app)) {
        assert.ok(killedAt(h, killAt), 'the install ended without its folder');
        assert.deepEqual(danglingIn(h), [], `killed before rename ${killAt}`);
        killAt++;
    }
    const run = runScript(h);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(faultsOfInstall(h), [], 'a rerun finishes it');
});

test('a replacement killed between any two renames leaves a whole folder and nothing pointing at nothing', { skip, timeout: 600_000 }, () => {
    const h = scratchHome('killed-again');
    let run = runScript(h);
    assert.equal(run.status, 0, run.stderr);
    // Each run after the one killed before it, as the next attempt after a power cut would be.
    let killAt = 1;
    for (; killedAt(h, killAt); killAt++) {
        assert.deepEqual(danglingIn(h, { required: true }), [], `killed before rename ${killAt}`);
    }
    assert.ok(killAt > 10, `only ${killAt - 1} renames counted`);
    assert.deepEqual(faultsOfInstall(h), [], 'the run that was not killed finishes');
    run = runScript(h);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(faultsOfInstall(h), []);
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
    // The old folder is kept until the new version has stayed up through its probation.
    await waitFor('the old folder to go', () => fs.readdirSync(path.join(local, 'lib')).length === 2, { timeoutMs: 150000 });
    assert.deepEqual(fs.readdirSync(path.join(local, 'lib')).sort(), ['velm', 'velm-launcher']);
    // Through the same link as before: the launcher beside the folder, which the update left alone.
    const [reopened] = world.processesMatching(path.join(appDir, 'velm-client'));
    assert.ok(reopened);
    assert.equal(fs.realpathSync(path.join(local, 'bin', 'velm-client')), path.join(fs.realpathSync(path.join(local, 'lib')), 'velm-launcher', 'velm-launch'));
});
