// The shell's side of systemd's notify protocol, with this test as the service manager: it
// holds the notify socket and sets NOTIFY_SOCKET and WATCHDOG_USEC as a unit would. READY comes
// once, after the main window has shown its first page; WATCHDOG comes while the main thread
// turns and stops while it is held (a test-only hook of the development build), then resumes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, shells, sleep, sourceDir, waitFor } from './harness.mjs';

function listen(world, socketPath) {
    const child = world.processes.start('python3', [path.join(sourceDir, 'tests', 'e2e', 'notify-listener.py'), socketPath], {
        stdio: ['ignore', 'pipe', 'inherit'],
    });
    const messages = [];
    let buffer = '';
    let bound = false;
    child.stdout.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const line = buffer.slice(0, end);
            buffer = buffer.slice(end + 1);
            if (line === 'bound') {
                bound = true;
                continue;
            }
            const [mono, wall, ...rest] = line.split(' ');
            messages.push({ mono: Number(mono), wall: Number(wall), text: rest.join(' ') });
        }
    });
    return { child, messages, isBound: () => bound };
}

test('READY after the first page, WATCHDOG while the main thread turns and not while it is held', { timeout: 180_000 }, async (t) => {
    const world = await World.create();
    const socketPath = path.join(world.root, 'notify.sock');
    const hold = path.join(world.root, 'hold-main-thread');
    const listener = listen(world, socketPath);
    t.after(async () => {
        fs.rmSync(hold, { force: true });
        await world.cleanup();
    });
    await waitFor('the notify socket', () => listener.isBound());

    const shell = world.startShell('tv', [], {
        NOTIFY_SOCKET: socketPath,
        // 1 s: the shell feeds every 500 ms.
        WATCHDOG_USEC: '1000000',
        VELM_TEST_HOLD_MAIN_FILE: hold,
        VELM_STARTUP_TRACE: '1',
    });
    let stderr = '';
    shell.stderr.on('data', (chunk) => (stderr += chunk));
    const mark = (name) => {
        const found = new RegExp(`^velm-startup: ${name} ([0-9.]+)$`, 'm').exec(stderr);
        return found ? Number(found[1]) : null;
    };

    const ready = await waitFor('READY=1', () => listener.messages.find((m) => m.text.startsWith('READY=1')), {
        timeoutMs: 60000,
    });
    // The bootstrap page had loaded and called the shell before the manager heard of it.
    const loaded = await waitFor('the page-loaded mark', () => mark('page-loaded'));
    const called = await waitFor('the first-page-call mark', () => mark('first-page-call'));
    assert.ok(loaded <= ready.mono, `page loaded at ${loaded}, READY at ${ready.mono}`);
    assert.ok(called <= ready.mono, `first page call at ${called}, READY at ${ready.mono}`);
    const before = listener.messages.filter((m) => m.text.startsWith('READY') && m.mono < called);
    assert.deepEqual(before, [], 'no READY before the page ran');

    // Fed while the loop turns: about two a second.
    await sleep(3000);
    const since = (from) => listener.messages.filter((m) => m.text === 'WATCHDOG=1' && m.mono >= from);
    const turning = since(ready.mono + 500);
    assert.ok(turning.length >= 3, `only ${turning.length} WATCHDOG=1 in 2.5 s`);

    // Held: the shell's other threads go on, but nobody feeds.
    fs.writeFileSync(hold, '');
    await sleep(1000);
    const heldFrom = performance.timeOrigin + performance.now();
    const heldCount = listener.messages.length;
    await sleep(3000);
    const whileHeld = listener.messages.slice(heldCount).filter((m) => m.text === 'WATCHDOG=1' && m.wall >= heldFrom);
    assert.deepEqual(whileHeld, [], 'WATCHDOG=1 while the main thread was held');
    assert.equal(shell.exitCode, null, 'the shell is still there, only its main thread is held');

    // Let go: feeding resumes; READY stays the one there was.
    fs.rmSync(hold);
    const resumed = listener.messages.length;
    await waitFor('WATCHDOG=1 again', () => listener.messages.slice(resumed).some((m) => m.text === 'WATCHDOG=1'), {
        timeoutMs: 10000,
    });
    assert.equal(listener.messages.filter((m) => m.text.startsWith('READY=1')).length, 1);
});

test('--help names the unit and the kiosk session and starts nothing', { timeout: 30_000 }, async () => {
    for (const [role, unit, session] of [
        ['tv', 'velm-tv.service', 'Velm TV (kiosk)'],
        ['client', 'velm-client.service', 'Velm Client (kiosk)'],
        ['admin', 'velm-admin.service', null],
    ]) {
        // No display at all: help must not need one.
        const child = spawn(shells[role], ['--help'], { env: { PATH: process.env.PATH }, stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        child.stdout.on('data', (chunk) => (out += chunk));
        const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
        assert.equal(code, 0, out);
        assert.ok(out.includes(`systemctl --user enable ${unit}`), out);
        if (session) assert.ok(out.includes(`"${session}"`), out);
        else assert.ok(!out.includes('kiosk'), out);
    }
});
