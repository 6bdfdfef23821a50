// The shell as installed into a DESTDIR tree: its layout, nothing in it pointing back into the
// build or source tree, valid desktop entries and metadata, and the installed shells under Xvfb:
// the client's bootstrap page with the window class and icon its entry promises, the admin with
// a bundled (fake) server beside it starting it and handing over, and without one saying so.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, alive, fakeServerScript, sourceDir, waitFor } from '../e2e/harness.mjs';
import { waitForPage } from '../e2e/pages-support.mjs';

const root = process.env.VELM_INSTALL_ROOT;
const prefix = process.env.VELM_INSTALL_PREFIX ?? '/usr';
const version = process.env.VELM_SHELL_VERSION;
const buildDir = process.env.VELM_BUILD_DIR;
assert.ok(root && version && buildDir, 'run through CTest: VELM_INSTALL_ROOT and friends are set');

const tree = path.join(root, prefix.replace(/^\//, ''));
const appDir = path.join(tree, 'lib', 'velm');
const launcherDir = path.join(tree, 'lib', 'velm-launcher');
const share = path.join(tree, 'share');
const ROLES = [
    { role: 'admin', product: 'Velm Admin' },
    { role: 'client', product: 'Velm Client' },
    { role: 'tv', product: 'Velm TV' },
];
const SHELLS = ['velm-admin', 'velm-client', 'velm-tv'];
const EXECUTABLES = [...SHELLS, 'velm-process-guard', 'velm-update-installer'];
// The host configuration's icon names, and the pixel size each must have.
const APP_ICONS = { '32x32.png': 32, '128x128.png': 128, '128x128@2x.png': 256, 'icon.png': 512 };
const THEME_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512];

function run(command, args, options = {}) {
    const result = spawnSync(command, args, { encoding: 'utf8', ...options });
    if (result.error) throw result.error;
    return result;
}

function pngSize(file) {
    const bytes = fs.readFileSync(file);
    assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is a PNG`);
    return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function desktopEntry(file) {
    const fields = {};
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
        const at = line.indexOf('=');
        if (at > 0) fields[line.slice(0, at)] = line.slice(at + 1);
    }
    return fields;
}

const entryFile = (role) => path.join(share, 'applications', `com.velm.${role}.desktop`);

test('the install tree: one application folder, the launcher beside it, links from bin, manifest, icons', () => {
    for (const name of EXECUTABLES) {
        const stat = fs.statSync(path.join(appDir, name));
        assert.ok(stat.isFile() && (stat.mode & 0o111) === 0o111, `${name} is an executable file`);
    }
    // Every start goes through the launcher beside the folder, which an update never replaces.
    const launcher = path.join(launcherDir, 'velm-launch');
    const stat = fs.statSync(launcher);
    assert.ok(stat.isFile() && (stat.mode & 0o111) === 0o111, 'the launcher is an executable file');
    for (const { role } of ROLES) {
        const link = path.join(tree, 'bin', `velm-${role}`);
        assert.equal(fs.readlinkSync(link), `../lib/velm-launcher/velm-${role}`, 'a relative link, so the tree can move');
        assert.equal(fs.readlinkSync(path.join(launcherDir, `velm-${role}`)), 'velm-launch');
        assert.equal(fs.realpathSync(link), fs.realpathSync(launcher));
    }
    // A name it was not made for starts nothing.
    const stray = run(launcher, []);
    assert.equal(stray.status, 2, stray.stderr);
    assert.match(stray.stderr, /start it as velm-admin, velm-client or velm-tv/);
    assert.ok(!fs.existsSync(path.join(tree, 'bin', 'velm-process-guard')), 'the guard is no command');
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'), 'utf8')), { version });

    for (const [name, size] of Object.entries(APP_ICONS)) {
        assert.deepEqual(pngSize(path.join(appDir, 'icons', name)), [size, size], name);
    }
    const ico = run('icotool', ['-l', path.join(appDir, 'icons', 'icon.ico')]);
    assert.equal(ico.status, 0, ico.stderr);
    for (const size of [16, 32, 48, 256]) assert.match(ico.stdout, new RegExp(`--width=${size} --height=${size}`));

    const theme = path.join(share, 'icons', 'hicolor');
    for (const size of THEME_SIZES) {
        assert.deepEqual(pngSize(path.join(theme, `${size}x${size}`, 'apps', 'com.velm.shell.png')), [size, size]);
    }
    assert.match(fs.readFileSync(path.join(theme, 'scalable', 'apps', 'com.velm.shell.svg'), 'utf8'), /<svg/);
    for (const { role } of ROLES) assert.ok(fs.statSync(path.join(tree, 'share', 'man', 'man1', `velm-${role}.1.gz`)).size > 0);
});

// The tree's own C and C++ files by their path from its root (core/shell/commands.cpp, ...).
function sourceFiles() {
    const found = new Set();
    const walk = (relative) => {
        for (const entry of fs.readdirSync(path.join(sourceDir, relative), { withFileTypes: true })) {
            const child = path.posix.join(relative, entry.name);
            if (entry.isDirectory()) walk(child);
            else if (/\.(?:c|cpp|h)$/.test(entry.name)) found.add(child);
        }
    };
    for (const top of fs.readdirSync(sourceDir)) {
        if (/^(?:core|host|app-.*)$/.test(top)) walk(top);
    }
    return found;
}

// Lines of TEXT that name one of FILES, written from the root or below some folder
// (/home/x/velm/core/a.cpp, ./core/a.cpp, core/a.cpp).
function namingSourceFiles(text, files) {
    return text.split('\n').filter((line) =>
        (line.match(/[\w./+-]+\.(?:c|cpp|h)\b/g) ?? []).some((name) => {
            const parts = name.split('/');
            return parts.some((_, at) => files.has(parts.slice(at).join('/')));
        }));
}

test('the kiosk sessions are valid Wayland session entries that start the installed session script', () => {
    const script = path.join(appDir, 'velm-kiosk-session');
    assert.ok((fs.statSync(script).mode & 0o111) === 0o111, 'the session script is executable');
    for (const [role, name] of [['tv', 'Velm TV (kiosk)'], ['client', 'Velm Client (kiosk)']]) {
        const file = path.join(share, 'wayland-sessions', `velm-${role}-kiosk.desktop`);
        const checked = run('desktop-file-validate', [file]);
        assert.equal(checked.status, 0, checked.stdout + checked.stderr);
        const entry = desktopEntry(file);
        assert.equal(entry.Name, name);
        assert.equal(entry.Exec, `${prefix}/lib/velm/velm-kiosk-session ${role}`);
        assert.equal(entry.TryExec, 'cage', 'listed only where cage is installed');
    }
});

test('installed binaries carry no path into the build or source tree, nor a source file name', () => {
    const forbidden = [...new Set([sourceDir, fs.realpathSync(sourceDir), buildDir, fs.realpathSync(buildDir)])];
    const files = sourceFiles();
    assert.ok(files.has('core/shell/commands.cpp') && files.has('host/gtk/gtk_host.cpp'), 'the tree is read');
    for (const file of [...EXECUTABLES.map((name) => path.join(appDir, name)), path.join(launcherDir, 'velm-launch')]) {
        const name = path.basename(file);
        const result = run('strings', ['-a', '-n', '6', file], { maxBuffer: 256 * 1024 * 1024 });
        assert.equal(result.status, 0, result.stderr);
        // strings does read each shell: the identity script's global is in every one of them.
        assert.ok(!SHELLS.includes(name) || result.stdout.includes('__VELM_SHELL__'), name);
        for (const dir of forbidden) {
            const hits = result.stdout.split('\n').filter((line) => line.includes(dir));
            assert.deepEqual(hits, [], `${name} names ${dir}`);
        }
        // A name relative to the tree is a build machine's path too, mapped or not.
        assert.deepEqual(namingSourceFiles(result.stdout, files), [], `${name} names source files`);
        const file_ = run('file', ['-b', file]).stdout;
        assert.match(file_, /stripped/);
        assert.doesNotMatch(file_, /not stripped/);
    }
});

test('desktop entries, D-Bus services and AppStream metadata are valid and agree', () => {
    for (const { role, product } of ROLES) {
        const id = `com.velm.${role}`;
        const checked = run('desktop-file-validate', [entryFile(role)]);
        assert.equal(checked.status, 0, checked.stdout + checked.stderr);
        assert.equal(checked.stdout + checked.stderr, '', 'not even a hint');

        const entry = desktopEntry(entryFile(role));
        assert.equal(entry.Name, product);
        assert.equal(entry.Exec, `velm-${role}`);
        assert.equal(entry.Icon, 'com.velm.shell');
        assert.equal(entry.StartupNotify, 'true');
        assert.equal(entry.DBusActivatable, 'true');
        assert.ok(fs.existsSync(path.join(tree, 'bin', entry.Exec)), 'Exec names an installed command');

        // D-Bus activation starts the command the entry names, under the entry's application id.
        const service = fs.readFileSync(path.join(share, 'dbus-1', 'services', `${id}.service`), 'utf8');
        assert.match(service, new RegExp(`^Name=${id.replaceAll('.', '\\.')}$`, 'm'));
        assert.match(service, new RegExp(`^Exec=${prefix}/bin/velm-${role}$`, 'm'));

        const metainfo = path.join(share, 'metainfo', `${id}.metainfo.xml`);
        const validated = run('appstreamcli', ['validate', '--no-net', '--pedantic', metainfo]);
        assert.equal(validated.status, 0, validated.stdout + validated.stderr);
        const xml = fs.readFileSync(metainfo, 'utf8');
        assert.match(xml, new RegExp(`<id>${id}</id>`));
        assert.match(xml, new RegExp(`<launchable type="desktop-id">${id}.desktop</launchable>`));
        assert.match(xml, new RegExp(`<release version="${version}"`));
    }
});

// The X window of a title: its id and its WM_CLASS, from the window tree.
function windowByTitle(display, title) {
    const result = run('xwininfo', ['-display', display, '-root', '-tree']);
    // 0x1a00007 "Velm Client": ("velm-client" "Velm-client")  1024x768+0+0  +0+0
    const line = result.stdout.split('\n').find((l) => l.includes(`"${title}": (`));
    if (!line) return null;
    const [, id, instance, windowClass] = line.match(/(0x[0-9a-f]+) "[^"]*": \("([^"]*)" "([^"]*)"\)/);
    return { id, instance, windowClass };
}

test('installed client: its bootstrap page, in a window of its entry\'s class, with the installed icon', { timeout: 90_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const session = await world.openShell('client');
    const state = await waitForPage(session, 'the technician panel', (s) => s.technician);
    assert.equal(state.subtitle, 'Client terminal');

    const window = await waitFor('the client window', () => windowByTitle(world.display, 'Velm Client'));
    const entry = desktopEntry(entryFile('client'));
    assert.equal(window.windowClass, entry.StartupWMClass, 'the launcher groups the window with its entry');

    // Without -len xprop cuts the property short after the second image.
    const icon = run('xprop', ['-display', world.display, '-len', '100000000', '-id', window.id, '_NET_WM_ICON'], {
        maxBuffer: 64 * 1024 * 1024,
    });
    for (const size of [32, 128, 256]) assert.match(icon.stdout, new RegExp(`Icon \\(${size} x ${size}\\)`));
});

// Lays a bundled server beside the installed admin: the runtime as `node`, and the fake shop as
// server/dist/src/main.js. Taken away again when the test ends.
function bundleFakeServer(t) {
    const made = [path.join(appDir, 'node'), path.join(appDir, 'server')];
    t.after(() => made.forEach((p) => fs.rmSync(p, { recursive: true, force: true })));
    fs.symlinkSync(process.execPath, made[0]);
    fs.mkdirSync(path.join(appDir, 'server', 'dist', 'src'), { recursive: true });
    fs.symlinkSync(fakeServerScript, path.join(appDir, 'server', 'dist', 'src', 'main.js'));
}

function serverLog(world) {
    try {
        return fs.readFileSync(path.join(world.dataHome, 'com.velm.admin', 'logs', 'server-output.log'), 'utf8');
    } catch {
        return '';
    }
}

// The command line and executable of this world's processes whose command line holds the text.
function processInfo(world, text) {
    return world.processesMatching(text).map((pid) => ({
        pid,
        args: fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').filter(Boolean),
        exe: fs.readlinkSync(`/proc/${pid}/exe`),
    }));
}

test('installed admin with a bundled server: starts it in bundled mode through the installed guard and hands over', { timeout: 120_000 }, async (t) => {
    bundleFakeServer(t);
    const world = await World.create();
    t.after(() => world.cleanup());
    const session = await world.openShell('admin', { waitForPage: false });
    await waitFor('the handover', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, {
        timeoutMs: 60000,
    });

    const script = path.join(appDir, 'server', 'dist', 'src', 'main.js');
    const [server] = processInfo(world, script);
    assert.ok(server, 'the bundled server runs');
    assert.deepEqual(server.args.slice(1), ['--conditions=velm-dist', '--enable-source-maps', script]);
    const environ = fs.readFileSync(`/proc/${server.pid}/environ`, 'latin1').split('\0');
    assert.ok(environ.includes(`UI_DIST_DIR=${path.join(appDir, 'ui')}`));
    assert.ok(environ.includes(`DB_PATH=${path.join(world.dataHome, 'Velm', 'shop.db')}`));
    assert.ok(fs.statSync(path.join(world.dataHome, 'Velm')).isDirectory(), 'the data folder is made');

    const guards = processInfo(world, 'velm-process-guard');
    assert.equal(guards.length, 1, 'one guard');
    assert.equal(guards[0].exe, fs.realpathSync(path.join(appDir, 'velm-process-guard')), 'the installed guard');
    assert.match(serverLog(world), new RegExp(`program=${path.join(appDir, 'node')}`));
    assert.ok(alive(server.pid));
});

test('installed admin without a bundled server: the page and the log name the failed start', { timeout: 120_000 }, async (t) => {
    assert.ok(!fs.existsSync(path.join(appDir, 'node')));
    const world = await World.create();
    t.after(() => world.cleanup());
    const session = await world.openShell('admin');
    const missing = path.join(appDir, 'node');
    const failed = (s) => s.fallback && s.reason !== '' && s.output && s.outputTail.includes('spawn FAILED');
    const state = await waitForPage(session, 'the failure with the server output below', failed, { timeoutMs: 30000 });
    assert.equal(state.reason, 'Server failed while starting the server: No such file or directory (os error 2)');
    assert.ok(state.outputTail.includes(`program=${missing} `), state.outputTail);

    await waitFor('the failed start in the log', () => serverLog(world).includes('spawn FAILED'));
    const line = serverLog(world)
        .split('\n')
        .find((l) => l.includes('spawn FAILED'));
    assert.match(line, /^--- spawn FAILED .* UTC program=(\S+) error=No such file or directory \(os error 2\) ---$/);
    assert.ok(line.includes(`program=${missing} `), line);
    assert.deepEqual(processInfo(world, 'dist/src/main.js'), [], 'no server runs');
});

test('the client\'s D-Bus activation, as a launcher uses the entry, opens its window', { timeout: 90_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    // A bus that may activate, with the installed service rewritten only where DESTDIR moved it.
    const services = path.join(world.root, 'services');
    fs.mkdirSync(services);
    const installed = fs.readFileSync(path.join(share, 'dbus-1', 'services', 'com.velm.client.service'), 'utf8');
    fs.writeFileSync(
        path.join(services, 'com.velm.client.service'),
        installed.replace(`Exec=${prefix}/bin/`, `Exec=${path.join(tree, 'bin')}/`),
    );
    const config = path.join(world.root, 'activating-bus.conf');
    fs.writeFileSync(
        config,
        fs
            .readFileSync(path.join(sourceDir, 'tests', 'e2e', 'session-bus.conf'), 'utf8')
            .replace('<auth>', `<servicedir>${services}</servicedir>\n  <auth>`),
    );
    const bus = world.processes.start('dbus-daemon', [`--config-file=${config}`, '--nofork', '--nopidfile', '--print-address=1'], {
        stdio: ['ignore', 'pipe', 'ignore'],
        env: world.env,
    });
    const address = await new Promise((resolve) => bus.stdout.once('data', (d) => resolve(String(d).trim())));
    t.after(() => {
        for (const pid of world.shellPids('client')) process.kill(pid, 'SIGKILL');
    });

    const activate = spawnSync(
        'gdbus',
        ['call', '--session', '--dest', 'com.velm.client', '--object-path', '/com/velm/client',
            '--method', 'org.freedesktop.Application.Activate', '{}'],
        { encoding: 'utf8', env: { ...world.env, DBUS_SESSION_BUS_ADDRESS: address }, timeout: 30000 },
    );
    assert.equal(activate.status, 0, activate.stderr);
    const window = await waitFor('the activated client window', () => windowByTitle(world.display, 'Velm Client'));
    assert.equal(window.windowClass, desktopEntry(entryFile('client')).StartupWMClass);
    assert.equal(world.shellPids('client').length, 1, 'one client, started by the bus');
});
