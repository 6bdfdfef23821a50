// The unit's start limit under a real systemd user manager: a shell that fails at every start is
// started again at once, five times in all, then rests, and its retry timer starts it again a
// minute later: slowed down, never given up. The shipped unit and timer, with a stand-in that
// fails at once for the shell (a real shell would make the loop minutes long; the pauses a real
// shell adds from its own record after repeated early ends are the core tests' part).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, waitFor } from './harness.mjs';
import { canFakeBoot, installUnits, startUserManager } from './service-support.mjs';

const why = canFakeBoot();

test('a crash loop rests after five starts and starts again a minute later', { skip: why ?? false, timeout: 200_000 }, async (t) => {
    const world = await World.create();
    let manager = null;
    t.after(async () => {
        await manager?.stop();
        await world.cleanup();
    });
    const starts = path.join(world.root, 'starts');
    const standIn = path.join(world.root, 'failing-shell');
    fs.writeFileSync(standIn, `#!/bin/sh\ndate +%s%3N >>'${starts}'\nexit 1\n`, { mode: 0o755 });
    manager = await startUserManager(world);
    const { systemctl, unitDir } = manager;
    installUnits(unitDir, 'tv', standIn);
    systemctl('daemon-reload');
    systemctl('enable', 'velm-tv.service');
    systemctl('start', 'velm-test-session.target');

    const times = () => (fs.existsSync(starts) ? fs.readFileSync(starts, 'utf8').split('\n').filter(Boolean).map(Number) : []);
    const burst = await waitFor('five starts', () => times().length >= 5 && times(), { timeoutMs: 60000 });
    await waitFor('the unit to rest', () => systemctl('show', '-p', 'ActiveState', '--value', 'velm-tv.service') === 'failed', { timeoutMs: 30000 });
    assert.equal(times().length, 5, 'no sixth start within the limit');
    // Every restart comes at once as far as the manager is concerned.
    assert.equal(systemctl('show', '-p', 'RestartUSec', '--value', 'velm-tv.service'), '0');
    assert.equal(systemctl('show', '-p', 'ActiveState', '--value', 'velm-tv-retry.timer'), 'active');

    const sixth = await waitFor('the retry a minute later', () => times().length >= 6 && times()[5], { timeoutMs: 90000, intervalMs: 500 });
    const rest = sixth - burst[4];
    assert.ok(rest >= 55000 && rest <= 80000, `rested ${rest} ms`);
});
