// One copy per application: a second start of the same executable ends at once and brings the
// first window forward; another role's executable is independent. Automation needs its switch.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { World, deadline, waitFor } from './harness.mjs';

async function focused(session) {
    const state = await session.invoke('host:window_state', {});
    assert.equal(state.ok, true, JSON.stringify(state));
    return state.value.focused;
}

test('a second start ends at once and focuses the first; other roles are independent', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const tv = await world.openShell('tv');
    assert.equal(await focused(tv), true);

    // Another role's executable runs beside it with a window of its own, which takes the focus.
    const client = await world.openShell('client');
    assert.deepEqual(await client.invoke('get_config', {}), {
        ok: true,
        value: { role: 'client', serverUrl: null, serverLaunch: null },
    });
    await waitFor('the client window to take the focus', async () => (await focused(client)) && !(await focused(tv)));
    const [firstTv] = world.shellPids('tv');

    const second = world.startShell('tv');
    let stderr = '';
    second.stderr.on('data', (chunk) => (stderr += chunk));
    const ended = await Promise.race([second.exited, deadline(10000, 'still running')]);
    assert.deepEqual(ended, { code: 0, signal: null }, `second copy: ${stderr}`);
    assert.deepEqual(world.shellPids('tv'), [firstTv], 'only the first copy runs');

    await waitFor('the first window to get the focus', async () => (await focused(tv)) && !(await focused(client)));
    // Both first copies still answer their own pages.
    assert.equal((await tv.invoke('get_config', {})).value.role, 'tv');
    assert.equal((await client.invoke('get_config', {})).value.role, 'client');
    assert.deepEqual(world.shellPids('client').length, 1);
});

test('without --automation WebKitWebDriver cannot take the shell over', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const attempt = world.openShell('client', { args: [] }).then(
        () => 'attached',
        (error) => `refused: ${error.message}`,
    );
    // The shell itself starts and shows its window; only the driver gets nowhere.
    await waitFor('the shell to start', () => world.shellPids('client').length === 1);
    const outcome = await Promise.race([attempt, deadline(10000, 'no session after 10 s')]);
    assert.notEqual(outcome, 'attached');
    assert.equal(world.shellPids('client').length, 1, 'the shell still runs');
});

test('a shell that cannot open its display stops with status 101 and says why', { timeout: 60_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const shell = world.startShell('tv', [], { DISPLAY: '', GDK_BACKEND: 'x11' });
    let stderr = '';
    shell.stderr.on('data', (chunk) => (stderr += chunk));
    const ended = await Promise.race([shell.exited, deadline(30000, 'still running')]);
    assert.deepEqual(ended, { code: 101, signal: null });
    assert.match(stderr, /error building the Velm shell app: cannot open the display/);
});
