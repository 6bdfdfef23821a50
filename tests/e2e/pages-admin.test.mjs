// The bootstrap page on the admin machine in the real shell: the checklist follows the local
// server's boot milestone by milestone and hands over to "/admin/login"; a failed step is
// crossed and named with the server's own output below; a crash loop is called one; diagnostics
// land on the Desktop; the "#technician" fragment is not for this role.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, sleep } from './harness.mjs';
import {
    ROWS,
    TEXTS,
    click,
    frame,
    observe,
    record,
    screenshot,
    snapshot,
    waitForPage,
} from './pages-support.mjs';

// Paced so that every row's start and end lie more than one status poll (a second) apart.
const PACE_MS = 1200;

// What the checklist may show, in boot order, from the milestones of --boot: the shell's own
// spawn record first, then the server's, then the page's probe.
const FRAMES = [
    'pending pending pending pending pending pending pending',
    'done pending pending pending pending pending pending',
    'done active pending pending pending pending pending',
    'done done pending pending pending pending pending',
    'done done active pending pending pending pending',
    'done done done pending pending pending pending',
    'done done done active pending pending pending',
    'done done done done pending pending pending',
    'done done done done active pending pending',
    'done done done done done active pending',
    'done done done done done done active',
];

// The longest stretch, in milliseconds, in which every status poll seen said back-off.
function longestBackoffMs(states) {
    let longest = 0;
    let from = null;
    for (const s of states) {
        if (s.serverStatus !== 'server: backoff') from = null;
        else if (from === null) from = s.at;
        else longest = Math.max(longest, s.at - from);
    }
    return longest;
}

async function adminWorld(t, fakeServerArgs) {
    const world = await World.create({ fakeServerArgs });
    t.after(() => world.cleanup());
    return world;
}

test('admin: the checklist ticks row by row as the milestones arrive, then hands over to /admin/login', { timeout: 120_000 }, async (t) => {
    const world = await adminWorld(t, `--boot --milestone-interval-ms ${PACE_MS}`);
    const session = await world.openShell('admin', { waitForPage: false });
    const handedOver = (s) => !s.href.startsWith('velm:');
    const early = await record(session, (s) => handedOver(s) || s.rows[ROWS.indexOf('services')] === 'active', {
        timeoutMs: 60000,
    });
    if (!handedOver(early.at(-1))) await screenshot(session, 'connecting-admin');
    const states = [...early, ...(await record(session, handedOver, { timeoutMs: 60000 }))];

    const last = states.at(-1);
    assert.equal(last.href, `${ADMIN_SERVER}/admin/login`);
    assert.equal(last.title, 'Fake shop: /admin/login');

    const onPage = states.filter((s) => s.href.startsWith('velm:') && s.subtitle !== '');
    assert.ok(onPage.every((s) => s.subtitle === 'Admin terminal'));
    assert.ok(onPage.every((s) => !s.technician && !s.fallback), 'no other panel during a good boot');
    const booting = onPage.filter((s) => s.connecting);
    assert.ok(booting.every((s) => s.checklist && !s.connectingLine), 'the checklist stands in for the line');
    // The distinct frames, in the order they were shown.
    const frames = booting.map(frame).filter((f, i, all) => i === 0 || f !== all[i - 1]);
    const order = frames.map((f) => FRAMES.indexOf(f));
    assert.ok(order.every((i) => i >= 0), `only boot frames: ${frames.join(' | ')}`);
    for (let i = 1; i < order.length; i++) assert.ok(order[i] > order[i - 1], `in boot order: ${frames.join(' | ')}`);
    // Row by row: every count of rows done from one to four was on screen at some point.
    const doneCounts = new Set(frames.map((f) => f.split(' ').filter((r) => r === 'done').length));
    for (const count of [1, 2, 3, 4]) assert.ok(doneCounts.has(count), `${count} rows done: ${frames.join(' | ')}`);
    const migrated = booting.find((s) => s.rows[ROWS.indexOf('migrate')] === 'done');
    assert.equal(migrated.migrateDetail, '\u2014 3');
    assert.ok(booting.some((s) => s.serverStatus === 'server: running'));
});

test('admin: a server that fails opening the database leaves that row crossed, the reason and its output; diagnostics go to the Desktop', { timeout: 120_000 }, async (t) => {
    // It stays up after reporting the failure, so the page reads the milestone before the
    // supervisor could report the process gone.
    const world = await adminWorld(
        t,
        '--no-listen --stderr-lines sqlite:/srv/velm/shop.db:database_is_locked ' +
            '--milestones db-open:start,db-open:fail:SQLITE_BUSY',
    );
    fs.mkdirSync(path.join(world.home, 'Desktop'));
    const session = await world.openShell('admin');
    const failed = await waitForPage(session, 'the fallback panel', (s) => s.fallback, { timeoutMs: 30000 });
    assert.equal(failed.reason, 'Server failed while opening the database: SQLITE_BUSY');
    assert.equal(frame(failed), 'done fail pending pending pending pending pending');
    assert.equal(failed.checklist, true, 'the checklist stays over the fallback panel');
    assert.equal(failed.connecting, false);
    assert.equal(failed.hints, false, 'no troubleshooting hints on admin');
    assert.equal(failed.target, 'Server address: 127.0.0.1:4200');
    assert.equal(failed.countdown, TEXTS.retryManual);
    assert.equal(failed.output, true);
    assert.equal(failed.outputOpen, false, 'the output box starts collapsed');
    const output = await waitForPage(
        session,
        'the server output',
        (s) => s.outputTail !== '' && s.outputTail !== TEXTS.outputEmpty,
    );
    const tail = output.outputTail;
    assert.match(tail, /^sqlite:\/srv\/velm\/shop\.db:database_is_locked$/m);
    assert.match(tail, /"step":"db-open","state":"fail","error":"SQLITE_BUSY"/);

    await click(session, '#server-output summary');
    assert.equal((await snapshot(session)).outputOpen, true);
    await screenshot(session, 'fallback-admin');

    await click(session, '#diagnostics-btn');
    const saved = await waitForPage(session, 'the diagnostics line', (s) =>
        s.diagnosticsResult.startsWith('Diagnostics saved'),
    );
    const name = saved.diagnosticsResult.slice('Diagnostics saved to Desktop/'.length);
    assert.match(name, /^velm-diagnostics-admin-\d{8}-\d{6}\.txt$/);
    await screenshot(session, 'fallback-admin-diagnostics');
    const report = fs.readFileSync(path.join(world.home, 'Desktop', name), 'utf8');
    assert.match(report, /^Role: admin$/m);
    assert.match(report, /^Supervisor: running$/m);
    assert.match(report, /sqlite:\/srv\/velm\/shop\.db:database_is_locked/);
    // Waiting by the panel changes nothing: no automatic retry on admin.
    await sleep(1500);
    const later = await snapshot(session);
    assert.equal(later.reason, failed.reason);
    assert.equal(frame(later), frame(failed));
    assert.equal(later.countdown, TEXTS.retryManual);
});

test('admin: a server that fails and exits keeps its named reason however often it is restarted', { timeout: 120_000 }, async (t) => {
    const world = await adminWorld(t, '--no-listen --milestones db-open:start,db-open:fail:SQLITE_BUSY --exit-code 1');
    const session = await world.openShell('admin');
    const reason = 'Server failed while opening the database: SQLITE_BUSY';
    await waitForPage(session, 'the named reason', (s) => s.fallback && s.reason === reason, { timeoutMs: 30000 });
    // Restarts after 1, 2 and 4 seconds of back-off: the last stretch alone spans several polls.
    const states = await observe(session, 10000, 250);
    assert.ok(longestBackoffMs(states) >= 3000, 'the supervisor backed off long enough to escalate');
    assert.ok(states.every((s) => s.fallback && s.reason === reason), 'never turned into the crash-loop line');
});

test('admin: a server that keeps stopping turns the generic reason into the crash-loop line', { timeout: 120_000 }, async (t) => {
    const world = await adminWorld(t, '--no-listen --exit-code 1');
    const session = await world.openShell('admin');
    const states = await record(session, (s) => s.fallback && s.reason === TEXTS.crashLoop, { timeoutMs: 40000 });
    const shown = states.filter((s) => s.fallback);
    assert.equal(shown[0].reason, TEXTS.unreachable, 'mild first: one stop is not yet a loop');
    assert.equal(shown[0].checklist, false, 'a stopped process names no live row');
    assert.ok(shown.some((s) => s.serverStatus === 'server: backoff'));
    assert.equal(states.at(-1).countdown, TEXTS.retryManual);
});

test('admin: the "#technician" fragment is ignored, at load and as a later change', { timeout: 120_000 }, async (t) => {
    // Never healthy, so the page keeps watching the boot.
    const world = await adminWorld(t, '--health down');
    const session = await world.openShell('admin');
    await waitForPage(session, 'the checklist', (s) => s.connecting && s.checklist);

    await session.navigate('velm://localhost/#technician');
    let states = await observe(session, 1500);
    assert.ok(states.every((s) => !s.technician && s.connecting && s.checklist), 'still watching the boot');

    // A load of the page with the fragment. Only the shell and its own pages may load it, so the
    // page loads itself, as a menu of the shell would from the server's page.
    await session.execute("location.assign('velm://localhost/?again#technician'); return null;");
    const loaded = await record(session, (s) => s.connecting && s.checklist && s.serverStatus !== '', {
        timeoutMs: 15000,
    });
    states = [...loaded, ...(await observe(session, 1500))];
    assert.ok(states.every((s) => !s.technician), 'never the technician panel');
    assert.ok(states.slice(loaded.length).every((s) => s.connecting && s.checklist), 'connected at once');
    assert.equal(states.at(-1).subtitle, 'Admin terminal');
});
