// The kiosk session's loop and a shell that hands over to its update installer: status 75 is
// answered with a start at once (that start waits for the install and becomes the new version),
// never with the crash loop's growing pause. The loop runs as inside cage (its compositor named in
// the environment), with a few-line shell that notes each start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { sourceDir, waitFor } from './harness.mjs';

test('the kiosk loop starts a shell that ended for an update again at once', { timeout: 60_000 }, async (t) => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-kiosk-loop-'));
    const starts = path.join(root, 'starts');
    fs.copyFileSync(path.join(sourceDir, 'packaging', 'kiosk-session.sh'), path.join(root, 'velm-kiosk-session'));
    fs.chmodSync(path.join(root, 'velm-kiosk-session'), 0o755);
    // Two hand-overs, then a shell that stays.
    fs.writeFileSync(path.join(root, 'velm-tv'), `#!/bin/sh
echo "$* $(cut -d' ' -f1 /proc/uptime)" >>"${starts}"
[ "$(wc -l <"${starts}")" -le 2 ] && exit 75
exec sleep 600
`, { mode: 0o755 });
    let stderr = '';
    const loop = spawn(path.join(root, 'velm-kiosk-session'), ['tv'], {
        env: { PATH: '/usr/bin:/bin', VELM_KIOSK_COMPOSITOR: 'cage' },
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    loop.stderr.on('data', (chunk) => (stderr += chunk));
    t.after(() => {
        loop.kill('SIGTERM');
        fs.rmSync(root, { recursive: true, force: true });
    });
    const lines = await waitFor('three starts', () => {
        const text = fs.existsSync(starts) ? fs.readFileSync(starts, 'utf8').trim().split('\n') : [];
        return text.length >= 3 ? text : null;
    }, { timeoutMs: 20000 });
    const times = lines.map((line) => Number(line.split(' ').at(-1)));
    assert.ok(lines.every((line) => line.startsWith('--kiosk ')), lines.join('\n'));
    // The crash loop's first pause alone is a second; /proc/uptime counts in hundredths.
    assert.ok(times[2] - times[0] < 0.9, `three starts within ${(times[2] - times[0]).toFixed(2)} s`);
    assert.equal(stderr.match(/velm-tv ended for an update; starting it again/g)?.length, 2, stderr);
    assert.doesNotMatch(stderr, /starting it again in/);
});
