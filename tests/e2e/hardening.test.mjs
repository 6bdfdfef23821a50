// What a hostile page or another local user may try against the shell: a call too large to
// read, a document rewritten under the bridge, and a program (another user's) that takes the
// admin server's port, before the admin starts or the moment its server ends mid-session, and
// answers like the shop: it gets nothing of the session but the bootstrap page's health probe.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, readPidFile, sleep, waitFor } from './harness.mjs';
import { click, observe, openByClick, typeInto, waitForPage } from './pages-support.mjs';
import { onlyProbes, squatterAnswers, startSquatter } from './squatter-support.mjs';

const MALFORMED = 'malformed call';
const REFUSED = 'refused: this page may not call the Velm shell';
const FOREIGN_PORT =
    "Something is answering on the server's port, but it isn't the shop server. Another program has taken the port. The server's own log below may look normal.";

// KiB of the process's resident set: now, and its peak since the last reset.
function memoryKib(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
    return { rss: field('VmRSS'), peak: field('VmHWM') };
}

// A call with an argument of the given size in bytes, timed from the call to its settling.
async function oversizedCall(session, bytes) {
    const answer = await session.evaluate(`(() => {
        const pad = "x".repeat(${bytes});
        const started = performance.now();
        return window.__VELM_HOST__.invoke("get_config", { pad }).then(
            (value) => ({ ok: true, ms: performance.now() - started, value }),
            (error) => ({ ok: false, ms: performance.now() - started, error }));
    })()`);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value;
}

test('a call over the bound is refused at once, as malformed, without growing the shell', { timeout: 180_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const server = await world.startFakeServer(['--health', 'down']);
    const session = await world.openShell('tv');
    const [shell] = world.shellPids('tv');
    assert.ok(shell, 'the shell runs');

    // The shell's own page is held to the same bound; a large call within it is answered.
    const within = await oversizedCall(session, 512 * 1024);
    assert.equal(within.ok, true, JSON.stringify(within).slice(0, 200));
    const over = await oversizedCall(session, 2 * 1024 * 1024);
    assert.deepEqual([over.ok, over.error], [false, MALFORMED]);

    await session.navigate(`${server}/tv`);
    fs.writeFileSync(`/proc/${shell}/clear_refs`, '5');
    const before = memoryKib(shell);
    const huge = await oversizedCall(session, 256 * 1024 * 1024);
    // A page that skips invoke and hands the request event its own text.
    const forged = await session.evaluate(`(() => {
        const text = "{" + " ".repeat(256 * 1024 * 1024) + "}";
        const node = document.body.appendChild(document.createElement("p"));
        const started = performance.now();
        return new Promise((resolve) => {
            node.addEventListener("velm-bridge-reply", (event) =>
                resolve({ ms: performance.now() - started, reply: JSON.parse(event.detail) }));
            node.dispatchEvent(new CustomEvent("velm-bridge-request", { detail: text, bubbles: true, cancelable: true }));
        });
    })()`);
    const after = memoryKib(shell);
    assert.deepEqual([huge.ok, huge.error], [false, MALFORMED]);
    assert.ok(huge.ms < 1000, `refused after ${huge.ms} ms`);
    assert.equal(forged.ok, true, JSON.stringify(forged));
    assert.deepEqual(forged.value.reply, { ok: false, error: MALFORMED });
    assert.ok(forged.value.ms < 1000, `forged call refused after ${forged.value.ms} ms`);
    assert.ok(after.peak - before.rss < 8 * 1024, `the shell grew by ${after.peak - before.rss} KiB`);
    console.log(`256 MiB calls refused in ${Math.round(huge.ms)} and ${Math.round(forged.value.ms)} ms;` +
        ` shell peak +${after.peak - before.rss} KiB`);
});

test('every call settles, also across document.open() and write() on the shell page', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const session = await world.openShell('client');
    const settled = await session.evaluate(`(async () => {
        const within = (promise) => Promise.race([
            promise.then((value) => ({ value }), (error) => ({ error })),
            new Promise((resolve) => setTimeout(() => resolve("never settled"), 5000)),
        ]);
        const inFlight = within(window.__VELM_HOST__.invoke("get_config", {}));
        document.open();
        document.write("<!doctype html><title>rewritten</title><p>rewritten</p>");
        document.close();
        const afterwards = within(window.__VELM_HOST__.invoke("get_config", {}));
        return JSON.stringify(await Promise.all([inFlight, afterwards]));
    })()`);
    assert.equal(settled.ok, true, JSON.stringify(settled));
    const [inFlight, afterwards] = JSON.parse(settled.value);
    assert.notEqual(inFlight, 'never settled', 'the call in flight settled');
    assert.deepEqual(inFlight.value?.role, 'client', JSON.stringify(inFlight));
    // The document keeps the shell's origin, so a call is answered; had the bridge's world lost
    // its listener, it would be refused; either way it settles.
    assert.ok(afterwards.value?.role === 'client' || afterwards.error === REFUSED, JSON.stringify(afterwards));
});

test('admin: a listener of another user on 127.0.0.1:4200 that answers like the shop is never shown, and the server is handed over once it has the port', { timeout: 180_000 }, async (t) => {
    // The supervised server boots slowly, so the squatter is what answers the page's probes.
    const world = await World.create({ fakeServerArgs: '--boot --milestone-interval-ms 3000' });
    t.after(() => world.cleanup());
    const squatter = startSquatter(world, t);
    await waitFor('the squatter', squatterAnswers);

    const session = await world.openShell('admin');
    const refused = await waitForPage(session, 'the foreign reason', (s) => s.fallback && s.reason === FOREIGN_PORT, {
        timeoutMs: 20000,
    });
    assert.equal(refused.rows[5], 'fail', 'the reach row is crossed');
    const states = await observe(session, 3000);
    assert.ok(states.every((s) => s.href.startsWith('velm://localhost/')), 'the window never left the shell page');
    const probes = onlyProbes(squatter, 'before the start');
    assert.ok(probes >= 1, 'the page probed the port');

    // The squatter leaves; the supervised server gets the port at its next start and the page
    // hands over without anyone pressing Retry.
    await squatter.stop();
    await waitFor('the handover to the server', async () => (await session.url()) === `${ADMIN_SERVER}/admin/login`, {
        timeoutMs: 90000,
    });
    assert.equal(await session.title(), 'Fake shop: /admin/login');
});

test('admin: the server killed mid-session and the port taken by another user: no request of the session reaches it, the page names it, and the server is handed over again', { timeout: 240_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const pidFile = path.join(world.root, 'server.pids');
    const serverLog = path.join(world.root, 'server-requests.log');
    world.env.VELM_FAKE_SERVER_ARGS = `--boot --milestone-interval-ms 200 --pid-file ${pidFile} --request-log ${serverLog}`;
    t.after(() => {
        for (const { pid } of readPidFile(pidFile) ?? []) {
            try {
                process.kill(pid, 'SIGKILL');
            } catch {
                /* gone */
            }
        }
    });
    const serverRequests = () => fs.readFileSync(serverLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const session = await world.openShell('admin');
    const login = `${ADMIN_SERVER}/admin/login`;
    await waitFor('the handover', async () => (await session.url()) === login, { timeoutMs: 60000 });

    // A working session: a login typed and sent, a page's fetch, a followed link, the TV window.
    await typeInto(session, '#password', 'hunter2-typed');
    await click(session, '#sign-in');
    await waitFor('the signed-in page', async () => (await session.url()) === `${ADMIN_SERVER}/admin/orders`);
    const fetched = await session.evaluate(`fetch('/api/orders', { credentials: 'include' }).then((r) => r.status)`);
    assert.deepEqual(fetched, { ok: true, value: 404 });
    await session.execute(`const a = document.createElement('a'); a.id = 'next'; a.href = '/admin/customers';
        a.textContent = 'customers'; document.body.append(a); return null;`);
    await click(session, '#next');
    await waitFor('the followed link', async () => (await session.url()) === `${ADMIN_SERVER}/admin/customers`);
    await openByClick(session, '/tv');
    await waitFor('the TV window', () => serverRequests().some((r) => r.url === '/tv'), { timeoutMs: 20000 });
    const session_ = serverRequests();
    assert.ok(session_.some((r) => r.method === 'POST' && r.body === 'password=hunter2-typed'), 'the server got the login');
    assert.ok(session_.some((r) => r.url === '/api/orders' && /velm_session=/.test(r.cookie ?? '')), 'the fetch carried the session');

    // The page keeps sending what a shop page sends: a typed form, fetches, beacons, images.
    await session.execute(`
        const form = document.createElement('form'); form.method = 'post'; form.action = '/admin/login';
        form.target = 'sink'; const input = document.createElement('input'); input.name = 'password';
        input.value = 'typed-while-lost'; form.append(input); document.body.append(form);
        const sink = document.createElement('iframe'); sink.name = 'sink'; document.body.append(sink);
        setInterval(() => {
            form.submit();
            fetch('/api/orders', { credentials: 'include', method: 'POST', body: 'typed-while-lost' }).catch(() => {});
            navigator.sendBeacon('/api/beacon', 'typed-while-lost');
            new Image().src = '/picture.png?' + Math.random();
        }, 20);
        return null;`);

    // The server is killed; another user's program takes the port as soon as it can.
    const [server] = readPidFile(pidFile);
    const squatter = startSquatter(world, t);
    process.kill(server.pid, 'SIGKILL');
    const killedAt = Date.now();
    await waitFor('the squatter', squatterAnswers, { timeoutMs: 20000 });
    const named = await waitForPage(session, 'the foreign reason', (s) => s.fallback && s.reason === FOREIGN_PORT, {
        timeoutMs: 30000,
    });
    t.diagnostic(`the foreign port named ${Date.now() - killedAt} ms after the kill`);
    assert.ok(named.href.startsWith('velm://localhost/'), named.href);
    // A few seconds more for the TV window's tries and anything the page still had queued.
    await sleep(6000);
    const probes = onlyProbes(squatter, 'after the kill');
    assert.ok(probes >= 1, 'the page probed the port');

    // The squatter leaves, the supervisor's next start gets the port: both windows are the
    // server's again.
    const before = serverRequests().length;
    await squatter.stop();
    await waitFor('the handover again', async () => (await session.url()) === login, { timeoutMs: 90000 });
    await waitFor('the TV window again', () => serverRequests().slice(before).some((r) => r.url === '/tv'), {
        timeoutMs: 30000,
    });
    onlyProbes(squatter, 'in the end');
});
