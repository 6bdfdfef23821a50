// The name a desktop finds a shell's windows by agrees with its desktop entry: the Wayland app id
// (read from the client's own protocol log under weston) and the X11 WM_CLASS (read with xprop
// under Xvfb) are the application id, which names the entry and is its StartupWMClass. Without
// that, a launcher or task manager shows no icon and groups nothing. And the engine keeps the
// shop's lasting cookies across a crash, in a store only the user reads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, buildDir, freePort, run, waitFor } from './harness.mjs';
import { XDisplay } from './native.mjs';
import { crashWithSigsegv } from './service-support.mjs';

const westonSkip = World.canRunWeston() ? false : 'weston is not installed';
const ROLES = [
    { role: 'client', title: 'Velm Client' },
    { role: 'tv', title: 'Velm TV' },
];

// The desktop entry the build made for a role, by its id, with its fields.
function desktopEntry(role) {
    const dir = path.join(buildDir, 'packaging');
    const [file] = fs.readdirSync(dir).filter((name) => name.endsWith(`.${role}.desktop`));
    assert.ok(file, `a desktop entry for ${role} in ${dir}`);
    const fields = {};
    for (const line of fs.readFileSync(path.join(dir, file), 'utf8').split('\n')) {
        const at = line.indexOf('=');
        if (at > 0) fields[line.slice(0, at)] = line.slice(at + 1);
    }
    return { id: file.replace(/\.desktop$/, ''), fields };
}

// Standard error of a shell started directly, as it comes.
function collect(child) {
    const out = { text: '' };
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
        // The protocol log is long; what matters comes early.
        if (out.text.length < 4 * 1024 * 1024) out.text += chunk;
    });
    return out;
}

test('Wayland: each shell sends its desktop entry\'s id as its app id', { skip: westonSkip, timeout: 120_000 }, async (t) => {
    // Two outputs: with one, the harness's pointer move finds the pointer already in place.
    const world = await World.create({ display: 'weston', monitors: 2 });
    t.after(() => world.cleanup());
    const nowhere = `http://127.0.0.1:${await freePort()}`;
    for (const { role } of ROLES) {
        const entry = desktopEntry(role);
        world.writeConfig(role, { serverUrl: nowhere });
        const shell = world.startShell(role, [], { WAYLAND_DEBUG: '1' });
        const log = collect(shell);
        const ids = await waitFor(`${role}'s app id in its protocol log`, () => {
            const found = [...log.text.matchAll(/xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)/g)].map((m) => m[1]);
            return found.length > 0 && found;
        }, { timeoutMs: 30000 });
        assert.deepEqual([...new Set(ids)], [entry.id], `${role}: every toplevel names the entry`);
        assert.equal(entry.fields.StartupWMClass, entry.id);
        process.kill(shell.pid, 'SIGTERM');
        await shell.exited;
    }
});

test('X11: each shell\'s WM_CLASS is its desktop entry\'s id and StartupWMClass', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const x = new XDisplay(world);
    const nowhere = `http://127.0.0.1:${await freePort()}`;
    for (const { role, title } of ROLES) {
        const entry = desktopEntry(role);
        world.writeConfig(role, { serverUrl: nowhere });
        const shell = world.startShell(role);
        const [window] = await waitFor(`the window "${title}"`, () => {
            const found = x.windows({ name: `^${title}$` });
            return found.length > 0 && found;
        }, { timeoutMs: 30000 });
        const wmClass = run('xprop', ['-id', String(window), 'WM_CLASS'], { DISPLAY: world.display });
        assert.equal(wmClass.trim(), `WM_CLASS(STRING) = "${entry.id}", "${entry.id}"`, role);
        assert.equal(entry.fields.StartupWMClass, entry.id, role);
        // The engine's folders follow the program name unless told otherwise: the shop's cookies
        // and stored data stay under the executable's name, where earlier versions kept them.
        const engineData = path.join(world.dataHome, `velm-${role}`);
        await waitFor(`the engine's data in ${engineData}`, () => fs.existsSync(path.join(engineData, 'storage')), { timeoutMs: 15000 });
        const own = path.join(world.dataHome, entry.id);
        const mixed = fs.existsSync(own) ? fs.readdirSync(own).filter((name) => /storage|hsts|mediakeys/.test(name)) : [];
        assert.deepEqual(mixed, [], `${role}: none of the engine's files among the shell's own`);
        process.kill(shell.pid, 'SIGTERM');
        await shell.exited;
    }
});

test('X11: a lasting cookie is sent again after a crash and a new start, a session cookie is not; the store is the user\'s alone', { timeout: 180_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const server = await world.startFakeServer();
    world.writeConfig('client', { serverUrl: server });
    const cookiesSent = async (session) => {
        const answer = await session.evaluate("fetch('/api/cookies').then((r) => r.json())");
        assert.equal(answer.ok, true, JSON.stringify(answer));
        return (answer.value.cookie ?? '').split('; ').filter(Boolean).sort();
    };
    const shopPage = async () => {
        const session = await world.openShell('client');
        await waitFor('the hand-over', async () => (await session.url()) === `${server}/`, { timeoutMs: 60000 });
        return session;
    };

    const first = await shopPage();
    const set = await first.evaluate("fetch('/api/cookies/set').then((r) => r.status)");
    assert.deepEqual(set, { ok: true, value: 204 });
    assert.deepEqual(await cookiesSent(first), ['velm_kept=lasting', 'velm_run=session']);
    const [pid] = world.shellPids('client');
    await crashWithSigsegv(pid);

    // Sign-ins: nobody but the user reads the store or enters its folder.
    const engineData = path.join(world.dataHome, 'velm-client');
    assert.equal(fs.statSync(engineData).mode & 0o777, 0o700);
    assert.equal(fs.lstatSync(path.join(engineData, 'cookies.sqlite')).mode & 0o777, 0o600);

    const second = await shopPage();
    assert.deepEqual(await cookiesSent(second), ['velm_kept=lasting']);
});
