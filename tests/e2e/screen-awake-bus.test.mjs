// The screen kept awake through org.freedesktop.ScreenSaver (KDE and other desktops), against a
// stand-in service on the test's own session bus, under weston (Wayland: no X screen saver, and
// no session manager or portal on that bus, so the service is the only inhibitor there is):
// velm-tv asks it while shown and hands its cookie back when it closes; a client terminal never
// asks; and with no inhibitor at all velm-tv says so on standard error.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { World, freePort, sleep, waitFor } from './harness.mjs';
import { systemPython } from './native.mjs';
import { webProcesses } from './recovery-support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const skip = World.canRunWeston() ? false : 'weston is not installed';
const NO_INHIBITOR = /^velm: no idle inhibitor took the request to keep the screen awake \(org\.freedesktop\.ScreenSaver: .+\)/m;

// The stand-in on the world's bus; its calls as they come.
async function screenSaverStandIn(world, t) {
    const child = spawn(systemPython, [path.join(here, 'screen-saver-stand-in.py')], {
        env: { ...world.env },
        stdio: ['ignore', 'pipe', 'inherit'],
    });
    t.after(() => child.kill('SIGKILL'));
    const calls = [];
    let ready = false;
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
        const record = JSON.parse(line);
        if (record.ready) ready = true;
        else calls.push(record);
    });
    await waitFor('the ScreenSaver stand-in on the bus', () => ready);
    return calls;
}

function stderrOf(child) {
    const out = { text: '' };
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (out.text += chunk));
    return out;
}

test('velm-tv holds the ScreenSaver service while shown and lets go when it closes; velm-client never asks', { skip, timeout: 120_000 }, async (t) => {
    // Two outputs: with one, the harness's pointer move finds the pointer already in place.
    const world = await World.create({ display: 'weston', monitors: 2 });
    t.after(() => world.cleanup());
    const calls = await screenSaverStandIn(world, t);
    // Nothing answers: the shells stay on their bootstrap page's countdown.
    const nowhere = `http://127.0.0.1:${await freePort()}`;

    world.writeConfig('client', { serverUrl: nowhere });
    const client = world.startShell('client');
    const clientErr = stderrOf(client);
    await waitFor('the client\'s web process', () => webProcesses(client.pid).length > 0, { timeoutMs: 30000 });
    await sleep(3000);
    assert.deepEqual(calls, [], 'a client terminal keeps the machine\'s own settings');
    process.kill(client.pid, 'SIGTERM');
    await client.exited;
    assert.doesNotMatch(clientErr.text, NO_INHIBITOR);

    world.writeConfig('tv', { serverUrl: nowhere });
    const tv = world.startShell('tv');
    const tvErr = stderrOf(tv);
    const inhibit = await waitFor('the TV\'s Inhibit call', () => calls.find((c) => c.method === 'Inhibit'), { timeoutMs: 30000 });
    assert.deepEqual(inhibit.args, ['com.velm.tv', 'Showing the shop\'s TV display']);
    assert.equal(inhibit.path, '/org/freedesktop/ScreenSaver');
    await sleep(2000);
    assert.equal(calls.filter((c) => c.method === 'Inhibit').length, 1, 'asked once while shown');
    assert.ok(!calls.some((c) => c.method === 'UnInhibit'), 'held while shown');

    process.kill(tv.pid, 'SIGTERM');
    await tv.exited;
    const uninhibit = await waitFor('the cookie handed back', () => calls.find((c) => c.method === 'UnInhibit'), { timeoutMs: 10000 });
    assert.deepEqual(uninhibit.args, [7], 'the cookie the service gave');
    assert.equal(uninhibit.sender, inhibit.sender, 'from the connection that holds it');
    assert.doesNotMatch(tvErr.text, NO_INHIBITOR, 'an inhibitor took it: nothing to say');
});

test('velm-tv says on standard error when no inhibitor takes the request', { skip, timeout: 120_000 }, async (t) => {
    // Two outputs: with one, the harness's pointer move finds the pointer already in place.
    const world = await World.create({ display: 'weston', monitors: 2 });
    t.after(() => world.cleanup());
    world.writeConfig('tv', { serverUrl: `http://127.0.0.1:${await freePort()}` });
    const tv = world.startShell('tv');
    const tvErr = stderrOf(tv);
    await waitFor('the line on standard error', () => NO_INHIBITOR.test(tvErr.text), { timeoutMs: 30000 });
    const [line] = tvErr.text.match(NO_INHIBITOR);
    t.diagnostic(line);
    // Under Wayland there is no X screen saver to fall back on.
    assert.match(tvErr.text, /the screen may blank/);
    assert.equal(tvErr.text.match(/no idle inhibitor/g).length, 1, 'said once');
});
