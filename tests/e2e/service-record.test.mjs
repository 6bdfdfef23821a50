// The shell's record of its starts under the unit (~/.local/share/com.velm.tv/service-starts),
// under the real user manager:
//  - something other than a file at its place (a pipe, a folder, a link to a pipe elsewhere):
//    the shell still starts (the unit becomes active, which only READY does), says in one line
//    that it moved the thing aside, never opens or follows it, keeps its record in a file again,
//    and ends on SIGTERM at once when the unit is stopped;
//  - a record of two early ends in a row (the unit restarts at once): the shell waits before its
//    start, says so in one line, and starts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, waitFor } from './harness.mjs';
import { canFakeBoot, installUnits, startUserManager, unitValue } from './service-support.mjs';

const why = canFakeBoot();

test('the start record under the unit: an odd entry is moved aside with a line, READY, ends on SIGTERM; early ends in a row pause the start', { skip: why ?? false, timeout: 280_000 }, async (t) => {
    const world = await World.create();
    let manager = null;
    t.after(async () => {
        await manager?.stop();
        await world.cleanup();
    });
    const url = await world.startFakeServer([]);
    world.writeConfig('tv', { serverUrl: url });
    manager = await startUserManager(world);
    const { systemctl, unitDir } = manager;
    installUnits(unitDir, 'tv');
    // The test's manager has no journal: the shell's standard error goes to a file instead.
    const errors = path.join(world.root, 'velm-tv.stderr');
    fs.mkdirSync(path.join(unitDir, 'velm-tv.service.d'));
    fs.writeFileSync(path.join(unitDir, 'velm-tv.service.d', 'stderr.conf'), `[Service]\nStandardError=append:${errors}\n`);
    systemctl('daemon-reload');

    const folder = path.join(world.dataHome, 'com.velm.tv');
    const record = path.join(folder, 'service-starts');
    fs.mkdirSync(folder, { recursive: true });
    const elsewhere = path.join(world.root, 'pipe-elsewhere');
    execFileSync('mkfifo', [elsewhere]);
    const cases = [
        { kind: 'a pipe', make: () => execFileSync('mkfifo', [record]), was: (s) => s.isFIFO() },
        { kind: 'a folder', make: () => fs.mkdirSync(path.join(record, 'inside'), { recursive: true }), was: (s) => s.isDirectory() },
        { kind: 'a link', make: () => fs.symlinkSync(elsewhere, record), was: (s) => s.isSymbolicLink() },
    ];
    for (const [i, c] of cases.entries()) {
        fs.rmSync(record, { force: true });
        c.make();
        const said = fs.existsSync(errors) ? fs.statSync(errors).size : 0;
        const startedAt = Date.now();
        // Returns at once; the unit is active only once the shell sent READY.
        systemctl('start', '--no-block', 'velm-tv.service');
        await waitFor(`READY with ${c.kind} at the record`, () => unitValue(systemctl, 'velm-tv.service', 'ActiveState') === 'active', { timeoutMs: 60000, intervalMs: 100 });
        t.diagnostic(`${c.kind}: READY after ${Date.now() - startedAt} ms`);

        const lines = fs.readFileSync(errors, 'utf8').slice(said).split('\n').filter((l) => /service-starts/.test(l));
        assert.equal(lines.length, 1, lines.join('\n'));
        const aside = `${record}.odd-${i + 1}`;
        assert.equal(lines[0], `velm: ${record} was ${c.kind}, not a file; moved aside to ${aside}`);
        assert.ok(c.was(fs.lstatSync(aside)), `${aside} is still ${c.kind}`);
        assert.ok(fs.lstatSync(elsewhere).isFIFO(), 'the pipe the link named is untouched');
        assert.match(fs.readFileSync(record, 'utf8'), /^start [0-9]+\n$/);

        // SIGTERM: the shell ends through its own loop, long before the unit's 20 s stop timeout.
        const pid = Number(unitValue(systemctl, 'velm-tv.service', 'MainPID'));
        assert.ok(pid > 0);
        const stopAt = Date.now();
        systemctl('stop', '--no-block', 'velm-tv.service');
        await waitFor('the unit to stop', () => unitValue(systemctl, 'velm-tv.service', 'ActiveState') === 'inactive', { timeoutMs: 30000, intervalMs: 100 });
        t.diagnostic(`${c.kind}: stopped after ${Date.now() - stopAt} ms`);
        assert.equal(unitValue(systemctl, 'velm-tv.service', 'Result'), 'success');
        assert.match(fs.readFileSync(record, 'utf8'), /^start [0-9]+\nend [0-9]+\n$/);
    }

    // Two starts of the last seconds without an end: a crash loop, which the start waits out.
    const now = Math.floor(Date.now() / 1000);
    fs.writeFileSync(record, `start ${now - 4}\nstart ${now - 2}\n`);
    const said = fs.statSync(errors).size;
    systemctl('start', '--no-block', 'velm-tv.service');
    await waitFor('READY after the pause', () => unitValue(systemctl, 'velm-tv.service', 'ActiveState') === 'active', { timeoutMs: 60000, intervalMs: 100 });
    const lines = fs.readFileSync(errors, 'utf8').slice(said).split('\n').filter((l) => /ended early/.test(l));
    assert.deepEqual(lines, ['velm: the last 2 starts ended early; waiting 1 s before this one']);
    assert.equal(fs.readFileSync(record, 'utf8').split('\n').filter((l) => l.startsWith('start ')).length, 3);
});
