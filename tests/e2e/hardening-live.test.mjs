// What another local user's program gets of a signed-in admin's session when it binds the
// server's port the moment the server is killed, while the page keeps a live WebSocket, fetches
// in a loop and sends more from its unload handlers: nothing but the bootstrap page's probe,
// with the content filter built where it belongs or in a private folder when the cache is
// unusable, and without any filter at all.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, readPidFile, sleep, waitFor } from './harness.mjs';
import { click, typeInto, waitForPage } from './pages-support.mjs';
import { onlyProbes, squatterAnswers, startSquatter } from './squatter-support.mjs';

const PORT_UNFILTERED =
    "The server's port is protected without its content filter, which could not be built; the shell's log says why.";
const FOREIGN_PORT =
    "Something is answering on the server's port, but it isn't the shop server. Another program has taken the port. The server's own log below may look normal.";

// A signed-in admin on a page with a live WebSocket, a fetch with the session every 5 ms and
// more of both from its unload handlers; the server killed while another user's program binds
// the port every millisecond: nothing with the session reaches that program, round after round.
async function liveSessionRounds(t, { rounds, unusableFilterFolder, noPrivateFolder = false }) {
    const world = await World.create();
    t.after(() => world.cleanup());
    const pidFile = path.join(world.root, 'server.pids');
    const serverLog = path.join(world.root, 'server-requests.log');
    world.env.VELM_FAKE_SERVER_ARGS = `--boot --milestone-interval-ms 100 --pid-file ${pidFile} --request-log ${serverLog}`;
    t.after(() => {
        for (const { pid } of readPidFile(pidFile) ?? []) {
            try {
                process.kill(pid, 'SIGKILL');
            } catch {
                /* gone */
            }
        }
    });
    if (unusableFilterFolder) {
        // A plain file where the filter's folder belongs: the cache cannot take it.
        const cache = path.join(world.home, '.cache', world.identifier('admin'));
        fs.mkdirSync(cache, { recursive: true });
        fs.writeFileSync(path.join(cache, 'content-filters'), 'not a folder\n');
    }
    if (noPrivateFolder) {
        // Nor can a private temporary folder be made: no filter at all.
        const file = path.join(world.root, 'not-a-tmp');
        fs.writeFileSync(file, '');
        world.env.TMPDIR = file;
    }
    const serverRequests = () => fs.readFileSync(serverLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const session = await world.openShell('admin');
    const login = `${ADMIN_SERVER}/admin/login`;
    await waitFor('the handover', async () => (await session.url()) === login, { timeoutMs: 60000 });
    await typeInto(session, '#password', 'hunter2-typed');
    await click(session, '#sign-in');
    await waitFor('the signed-in page', async () => (await session.url()) === `${ADMIN_SERVER}/admin/orders`);
    if (noPrivateFolder) {
        assert.match(world.shellOutput, /the server's port is protected without the content filter/);
    } else if (unusableFilterFolder) {
        const said = world.shellOutput.match(/content filter could not be built in .*content-filters.*building it in (\S+) instead/);
        assert.ok(said, `the shell said: ${world.shellOutput.slice(-2000)}`);
        assert.doesNotMatch(world.shellOutput, /protected without the content filter/);
    }

    for (let round = 1; round <= rounds; round++) {
        await session.navigate(`${ADMIN_SERVER}/admin/live`);
        await waitFor('the live socket', async () => (await session.evaluate('window.liveOpened')).value >= 1, { timeoutMs: 20000 });
        const live = serverRequests().filter((r) => r.upgrade === 'websocket');
        assert.ok(live.some((r) => /velm_session=/.test(r.cookie ?? '')), 'the live socket carries the session');

        const squatter = startSquatter(world, t, { tight: true });
        // Its node is up and trying before the kill.
        await sleep(1500);
        const [server] = readPidFile(pidFile);
        process.kill(server.pid, 'SIGKILL');
        const killedAt = Date.now();
        await waitFor('the squatter', squatterAnswers, { timeoutMs: 20000 });
        const named = await waitForPage(session, 'the foreign reason', (s) => s.fallback && s.reason === FOREIGN_PORT, {
            timeoutMs: 30000,
        });
        assert.ok(named.href.startsWith('velm://localhost/'), named.href);
        if (noPrivateFolder) {
            const note = 'document.getElementById("port-note").hidden === false && document.getElementById("port-note").textContent';
            await waitFor('the line on the page', async () => (await session.evaluate(note)).value === PORT_UNFILTERED);
        }
        // Whatever was queued has had its time.
        await sleep(2000);
        const got = onlyProbes(squatter, `round ${round}`);
        const bound = squatter.requests()[0]?.ms;
        t.diagnostic(`round ${round}: ${got} probes at the squatter, its first ${bound ? bound - killedAt : '?'} ms after the kill`);

        const before = serverRequests().length;
        await squatter.stop();
        await waitFor('the handover again', () => serverRequests().slice(before).some((r) => r.url === '/admin/login'), {
            timeoutMs: 90000,
        });
        onlyProbes(squatter, `round ${round}, in the end`);
    }
}

test('admin: a live WebSocket and a fetch loop of a signed-in page send nothing of the session to another user who binds the port the moment the server is killed', { timeout: 280_000 }, async (t) => {
    await liveSessionRounds(t, { rounds: 3, unusableFilterFolder: false });
});

test('admin: the same with the content filter\'s folder unusable: the filter is built in a private folder and nothing leaks', { timeout: 280_000 }, async (t) => {
    await liveSessionRounds(t, { rounds: 2, unusableFilterFolder: true });
});

// Without a filter, requests the page had handed to the engine before its window left (its fetch
// loop's, its unload handlers' keep-alive fetches) still come after the window left: the held
// port takes and resets them until none has come for a while, and only then goes.
test('admin: the same without any filter: the windows leave before the port goes, nothing leaks, and the page says so', { timeout: 280_000 }, async (t) => {
    await liveSessionRounds(t, { rounds: 2, unusableFilterFolder: true, noPrivateFolder: true });
});
