// Web content in WebKit's sandbox: every role's web processes run in namespaces of their own
// under a seccomp filter and see none of the home folder's files (looked at from inside, through
// /proc/<pid>/root), while the pages still load, call the shell and hand over. Where bubblewrap
// cannot make its namespaces, the shell says so on standard error and in the diagnostics report
// and shows its pages without the sandbox.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, descendants, run, shells, sleep, waitFor } from './harness.mjs';
import { openByClick } from './pages-support.mjs';

// What a person keeps in a home folder, and what the shell keeps there itself.
function plantHomeFiles(world, role) {
    const files = [
        path.join(world.home, '.ssh', 'id_ed25519'),
        path.join(world.home, 'Downloads', 'report.csv'),
        path.join(world.home, 'Documents', 'prices.ods'),
        path.join(world.configHome, 'secret-app', 'token'),
        path.join(world.dataHome, world.identifier(role), 'kept.txt'),
    ];
    for (const file of files) {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, 'private\n');
    }
    // The shell's own configuration file too, where it has one.
    return fs.existsSync(world.configFile(role)) ? [...files, world.configFile(role)] : files;
}

function webProcessesOf(shellPid) {
    return descendants(shellPid).filter((p) => p.name.startsWith('WebKitWebProces'));
}

const namespace = (pid, kind) => fs.readlinkSync(`/proc/${pid}/ns/${kind}`);
const seccomp = (pid) => /^Seccomp:\s*(\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1];
const seenFrom = (pid, file) => fs.existsSync(`/proc/${pid}/root${file}`);

// Each web process of the shell: apart from the shell in every namespace WebKit asks for (on X it
// keeps the shell's IPC namespace, for shared memory with the X server), under seccomp, able to
// see the system's libraries but none of the files.
// A navigation may put a page into a new web process: the list is taken once one is up.
async function assertSandboxed(shellPid, files, what) {
    const web = await waitFor(`${what}: a web process`, () => {
        const list = webProcessesOf(shellPid);
        return list.length > 0 && list;
    }).catch((error) => {
        throw new Error(`${error.message}; below the shell: ${JSON.stringify(descendants(shellPid))}`);
    });
    for (const { pid } of web) {
        for (const kind of ['mnt', 'pid', 'net', 'uts']) {
            assert.notEqual(namespace(pid, kind), namespace(shellPid, kind), `${what}: ${kind} namespace of ${pid}`);
        }
        assert.equal(seccomp(pid), '2', `${what}: seccomp filter on ${pid}`);
        assert.ok(seenFrom(pid, '/usr/lib'), `${what}: the system is seen from ${pid}`);
        for (const file of files) {
            // The shell itself sees them, so the look from the web process means something.
            assert.ok(seenFrom(shellPid, file), file);
            assert.equal(seenFrom(pid, file), false, `${what}: ${file} seen from web process ${pid}`);
        }
    }
    return web.length;
}

test('every role: web content in WebKit\'s sandbox sees none of the home folder, and the pages still work', { timeout: 240_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const shop = await world.startFakeServer();

    for (const role of ['client', 'tv']) {
        world.writeConfig(role, { serverUrl: shop, serverLaunch: null });
        const files = plantHomeFiles(world, role);
        const session = await world.openShell(role);
        // The bootstrap page read the configuration and connected through the page bridge, then
        // handed the window over to the shop.
        const expected = role === 'tv' ? `${shop}/tv` : `${shop}/`;
        await waitFor(`${role}: the hand-over`, async () => (await session.url()) === expected, { timeoutMs: 30000 });
        const [pid] = world.shellPids(role);
        await assertSandboxed(pid, files, role);
        assert.doesNotMatch(world.shellOutput, /without WebKit's sandbox/);
        await session.close();
        await waitFor(`${role} to end`, () => world.shellPids(role).length === 0);
    }

    // The admin: its main window and the TV window it opens.
    const files = plantHomeFiles(world, 'admin');
    const session = await world.openShell('admin');
    await waitFor('the admin hand-over', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, { timeoutMs: 60000 });
    await session.navigate(`${ADMIN_SERVER}/admin/orders`);
    await openByClick(session, '/tv');
    const [pid] = world.shellPids('admin');
    await waitFor('the TV window', () => run('xdotool', ['search', '--onlyvisible', '--name', '^Velm TV$'], { DISPLAY: world.display }, 10000, { allowStatus: [1] }).trim());
    await sleep(1000);
    const count = await assertSandboxed(pid, files, 'admin');
    t.diagnostic(`admin: ${count} sandboxed web processes`);
});

test('the bootstrap page reports the sandbox in the diagnostics; as root the shell says at start and in the report that it isolates less', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const session = await world.openShell('client');
    const report = await session.invoke('save_diagnostics', {});
    assert.equal(report.ok, true, JSON.stringify(report));
    const text = fs.readFileSync(path.join(world.home, 'Desktop', report.value), 'utf8');
    const rootLine = "velm: running as root: WebKit's sandbox isolates web content less than under an ordinary user " +
        "(no user namespace of its own); a shop's screens should run as an ordinary user";
    const said = world.shellOutput.split('\n').filter((line) => line.includes('running as root'));
    if (process.getuid?.() === 0) {
        assert.match(text, /^Web content sandbox: on \(as root: weaker isolation\)$/m);
        assert.deepEqual(said, [rootLine]);
    } else {
        assert.match(text, /^Web content sandbox: on$/m);
        assert.deepEqual(said, []);
    }
});

// A user namespace as an unprivileged user that may make no more of them: bubblewrap then fails
// as it does where a distribution restricts user namespaces.
function noUserNamespaces(world) {
    const wrapper = path.join(world.root, 'no-user-namespaces.sh');
    fs.writeFileSync(
        wrapper,
        `#!/bin/sh
exec unshare --user --map-user=1000 --map-group=1000 --keep-caps sh -c '
echo 0 > /proc/sys/user/max_user_namespaces || exit 111
exec setpriv --inh-caps=-all --ambient-caps=-all --bounding-set=-all -- "$@"' sh ${shells.client} "$@"
`,
        { mode: 0o755 },
    );
    return wrapper;
}

function canTakeUserNamespacesAway() {
    try {
        run('unshare', ['--user', '--map-user=1000', '--keep-caps', 'sh', '-c',
            'echo 0 > /proc/sys/user/max_user_namespaces && ! unshare --user true 2>/dev/null']);
        return true;
    } catch {
        return false;
    }
}

const noNamespaceSkip = canTakeUserNamespacesAway() ? false : 'no user namespace whose limit can be set here';

test('client: where bubblewrap cannot make its namespaces, the shell says so and shows its pages without the sandbox', { skip: noNamespaceSkip, timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const session = await world.openShell('client', { binary: noUserNamespaces(world) });
    const line = await waitFor('the line on standard error', () =>
        world.shellOutput.split('\n').find((l) => l.startsWith("velm: web content runs without WebKit's sandbox: ")),
    );
    assert.match(line, /bubblewrap cannot set up the sandbox here: bwrap: .*namespace/, line);
    const reason = line.slice(line.indexOf('sandbox: ') + 'sandbox: '.length);

    // The technician panel works as ever: the bridge answers and the report is written.
    assert.deepEqual(await session.invoke('get_config', {}), {
        ok: true,
        value: { role: 'client', serverUrl: null, serverLaunch: null },
    });
    const report = await session.invoke('save_diagnostics', {});
    assert.equal(report.ok, true, JSON.stringify(report));
    const text = fs.readFileSync(path.join(world.home, 'Desktop', report.value), 'utf8');
    assert.ok(text.includes(`\nWeb content sandbox: off (${reason})\n`), text);

    // The web process runs beside the shell, as before the sandbox.
    const [pid] = world.shellPids('client');
    const web = webProcessesOf(pid);
    assert.ok(web.length >= 1);
    for (const p of web) assert.equal(namespace(p.pid, 'mnt'), namespace(pid, 'mnt'));
    assert.equal(world.shellOutput.split('\n').filter((l) => l.includes("without WebKit's sandbox")).length, 1);
});
