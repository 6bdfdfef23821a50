// A lost server after the handover, in the real shells: the main window goes back to the
// bootstrap page, which connects under its own retry rules and hands over again once the
// server answers; on admin only after the supervisor has restarted the server.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, freePort, readPidFile, sleep, waitFor } from './harness.mjs';
import { TEXTS, frame, observe, record, startServer } from './pages-support.mjs';
import { reloadPage, resettingPort, shellLines } from './recovery-support.mjs';

const LOST_SERVER = 'Lost the connection to the server.';
const COUNTDOWN_MS = 5000;

async function handedOver(session, target) {
    return waitFor(`the handover to ${target}`, async () => (await session.url()) === target, {
        timeoutMs: 30000,
    });
}

// One role's run: handed over, server gone, page reloads, probes counted while it is down,
// server back, the shop page again.
async function loseAndRegain(world, role, targetPath) {
    const port = await freePort();
    let server = await startServer(world, { port });
    world.writeConfig(role, { serverUrl: server.url });
    const session = await world.openShell(role);
    const target = `${server.url}${targetPath}`;
    await handedOver(session, target);

    await server.stop();
    // The port resets every connection from now on: the reload fails as against a server that
    // went away, and the page's probes can be counted.
    const broken = await resettingPort(port);
    await reloadPage(session);
    const back = await record(session, (s) => s.href.startsWith('velm:') && s.fallback, { timeoutMs: 15000 });
    const shell = back.filter((s) => s.href.startsWith('velm:'));
    assert.equal(shell[0].href, 'velm://localhost/?back=server', `${role}: back through the bootstrap page`);
    // Nothing but the shell's own page once the reload failed: no error page of WebKit's.
    assert.ok(back.every((s) => s.href.startsWith('velm:') || s.href === target), `${role}: ${back.map((s) => s.href)}`);
    const down = back.at(-1);
    assert.equal(down.backNote, LOST_SERVER, role);
    assert.equal(down.reason, TEXTS.unreachable, role);
    assert.equal(down.target, `Server address: 127.0.0.1:${port}`, role);

    // Down for two and a half countdowns: the page's own pace, not a storm.
    const from = broken.connections.length;
    const watched = await observe(session, 2.5 * COUNTDOWN_MS);
    const probes = broken.connections.length - from;
    assert.ok(probes >= 2 && probes <= 4, `${role}: ${probes} probes in ${2.5 * COUNTDOWN_MS} ms`);
    assert.ok(watched.every((s) => s.href.startsWith('velm:')), `${role}: stayed on the bootstrap page`);

    await broken.stop();
    server = await startServer(world, { port });
    const upAt = Date.now();
    const again = await record(session, (s) => s.href === target, { timeoutMs: COUNTDOWN_MS + 10000 });
    const waited = Date.now() - upAt;
    assert.ok(waited <= COUNTDOWN_MS + 3000, `${role}: shown again ${waited} ms after the server came back`);
    assert.equal(again.at(-1).title, `Fake shop: ${targetPath}`);
    return { session, waited };
}

test('tv and client: a lost server takes the window back to the bootstrap page, which hands over again once it answers', { timeout: 150_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const [tv, client] = await Promise.all([loseAndRegain(world, 'tv', '/tv'), loseAndRegain(world, 'client', '/')]);
    t.diagnostic(`shown again after the server came back: tv ${tv.waited} ms, client ${client.waited} ms`);
    assert.ok(shellLines(world, 'velm: window "main" lost the server').length >= 2, world.shellOutput);

    // Nothing is pending any more: the shop page stays.
    const after = await observe(tv.session, 2000);
    assert.ok(after.every((s) => s.href.endsWith('/tv')));
});

test('a failed image or frame, a cancelled navigation and a page that answers 500 change nothing', { timeout: 90_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const port = await freePort();
    const server = await startServer(world, { port });
    world.writeConfig('tv', { serverUrl: server.url });
    const session = await world.openShell('tv');
    await handedOver(session, `${server.url}/tv`);

    const nowhere = `http://127.0.0.1:${await freePort()}`;
    await session.execute(`
        const img = document.createElement('img'); img.src = arguments[0] + '/picture.png'; document.body.append(img);
        const frame = document.createElement('iframe'); frame.src = arguments[0] + '/frame'; document.body.append(frame);
        return true;`, [nowhere]);
    // A server that never answers, so navigations to it are still pending when they end: one
    // the page stops itself, and one replaced by the next before it finished.
    const silent = http.createServer(() => {});
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    t.after(() => {
        silent.closeAllConnections();
        silent.close();
    });
    const hanging = `http://127.0.0.1:${silent.address().port}`;
    await session.execute(`location.assign(arguments[0] + '/stopped'); setTimeout(() => window.stop(), 300); return true;`, [hanging]);
    await sleep(1500);
    await session.execute(`location.assign(arguments[0] + '/replaced'); setTimeout(() => location.assign(arguments[1]), 300); return true;`, [hanging, `${server.url}/tv`]);
    await sleep(1500);
    const states = await observe(session, 3000);
    assert.ok(states.every((s) => s.href === `${server.url}/tv`), states.map((s) => s.href).join(' '));
    assert.deepEqual(shellLines(world, 'velm: window "main" lost the server'), []);

    // An HTTP error is an answer from the server, not a lost one.
    await session.navigate(`${server.url}/no-such-page`);
    await sleep(1500);
    assert.equal(await session.url(), `${server.url}/no-such-page`);
    assert.deepEqual(shellLines(world, 'velm: window "main" lost the server'), []);
});

test('admin: the supervised server killed and the page reloaded: back once the server restarted, through the boot checklist, to /admin/login', { timeout: 150_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const pidFile = path.join(world.root, 'server.pids');
    world.env.VELM_FAKE_SERVER_ARGS = `--boot --milestone-interval-ms 400 --pid-file ${pidFile}`;
    t.after(() => {
        for (const { pid } of readPidFile(pidFile) ?? []) {
            try {
                process.kill(pid, 'SIGKILL');
            } catch {
                /* gone */
            }
        }
    });
    const session = await world.openShell('admin');
    const target = `${ADMIN_SERVER}/admin/login`;
    await handedOver(session, target);
    const [first] = readPidFile(pidFile);

    process.kill(first.pid, 'SIGKILL');
    await reloadPage(session);
    // WebKit's own error page carries the failed address while the window waits for the
    // supervisor, so the handover counts only after the bootstrap page has been seen.
    let wentBack = false;
    const states = await record(
        session,
        (s) => (wentBack ||= s.href.startsWith('velm:')) && s.href === target,
        { timeoutMs: 60000 },
    );
    const shell = states.filter((s) => s.href.startsWith('velm:'));
    assert.ok(shell.length > 0, 'went back through the bootstrap page');
    // Sent back the moment the supervisor saw the server end, to wait out its restart there.
    assert.equal(shell[0].href, 'velm://localhost/?back=server&wait=restart');
    // The page watched the new server's boot and never gave up on a back-off.
    assert.ok(shell.every((s) => !s.fallback), shell.filter((s) => s.fallback).map((s) => s.reason).join(' | '));
    assert.ok(shell.some((s) => s.checklist && frame(s).includes('active')), 'the checklist followed the boot');
    // Before the page's start has run the page is still blank; from then on the note stands.
    const painted = shell.filter((s) => s.connecting || s.fallback || s.technician);
    assert.ok(painted.length > 0 && painted.every((s) => s.backNote === LOST_SERVER), JSON.stringify(painted.map((s) => s.backNote)));
    const [second] = readPidFile(pidFile);
    assert.notEqual(second.pid, first.pid, 'a new server answers');
    assert.equal(states.at(-1).title, 'Fake shop: /admin/login');
});
