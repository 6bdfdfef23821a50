// The admin's save dialog against a page that floods downloads, driven as a person would through
// the accessibility tree: one dialog at a time, a bounded number in all, one error box for the
// refused rest, and the shell, its thread count and the local server unharmed. The dialog is the
// toolkit's own "Save File" and opens in the user's download folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, sleep, waitFor } from './harness.mjs';
import { Atspi, XDisplay } from './native.mjs';

const ERROR_TEXT = 'The file could not be saved. Contact Velm support.';
const MAX_OPEN = 10; // k_max_open_saves

function statusField(pid, name) {
    return Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

function threadsOf(pid) {
    return statusField(pid, 'Threads');
}

test('admin: a download flood gets one save dialog at a time, ten in all, and one error box; the dialog is "Save File" in the download folder', { timeout: 280_000 }, async (t) => {
    const world = await World.create({ accessibility: true });
    t.after(() => world.cleanup());
    const exports = path.join(world.home, 'Exports');
    fs.mkdirSync(exports);
    fs.writeFileSync(path.join(world.configHome, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Exports"\n');
    const session = await world.openShell('admin');
    await waitFor('the handover to the shop', async () => (await session.url()).startsWith(`${ADMIN_SERVER}/admin`), { timeoutMs: 60000 });
    const [pid] = world.shellPids('admin');
    const atspi = await Atspi.start(world);
    const x = new XDisplay(world);
    const staging = path.join(world.dataHome, 'com.velm.admin', 'downloads-tmp');
    const showing = () => atspi.dialogs({ pid, count: 0, timeoutMs: 0 });

    const threadsBefore = threadsOf(pid);
    const rssBefore = statusField(pid, 'VmRSS');
    const href = '/download/file?name=flood.csv&bytes=2000';
    await session.navigate(`${ADMIN_SERVER}/download/flood?href=${encodeURIComponent(href)}&every=50&count=120`);
    let mostDialogs = 0;
    let mostThreads = threadsBefore;
    await waitFor('the flood to end', async () => {
        mostDialogs = Math.max(mostDialogs, (await showing()).length);
        mostThreads = Math.max(mostThreads, threadsOf(pid));
        return Number(await session.execute('return document.getElementById("started").textContent;')) >= 120;
    }, { timeoutMs: 60000, intervalMs: 200 });
    await sleep(2000);

    // Answer everything that shows until nothing more comes.
    const choosers = [];
    let boxes = 0;
    for (let quiet = 0; quiet < 6;) {
        const shown = await showing();
        mostDialogs = Math.max(mostDialogs, shown.length);
        mostThreads = Math.max(mostThreads, threadsOf(pid));
        if (shown.length === 0) {
            quiet += 1;
            await sleep(500);
            continue;
        }
        quiet = 0;
        const [dialog] = shown;
        if (dialog.role === 'file chooser') {
            choosers.push(dialog.name);
            assert.equal(await atspi.text(await atspi.fileChooserName(dialog)), 'flood.csv');
            await atspi.press(dialog, 'Cancel');
        } else {
            boxes += 1;
            assert.equal(dialog.role, 'alert');
            assert.ok(dialog.texts.includes(ERROR_TEXT), JSON.stringify(dialog.texts));
            await atspi.press(dialog, 'OK');
        }
        await atspi.waitGone(dialog);
    }
    console.log(`flood: ${choosers.length} dialogs, ${boxes} box, at most ${mostDialogs} showing at once, ` +
        `threads ${threadsBefore} -> at most ${mostThreads}, ` +
        `resident ${Math.round(rssBefore / 1024)} -> peak ${Math.round(statusField(pid, 'VmHWM') / 1024)} MiB`);
    assert.equal(mostDialogs, 1, 'one dialog at a time');
    assert.equal(choosers.length, MAX_OPEN);
    assert.equal(boxes, 1, 'one box for the whole burst of refusals');
    assert.ok(mostThreads - threadsBefore <= 8, `threads grew from ${threadsBefore} to ${mostThreads}`);
    assert.equal(world.shellOutput.split('\n').filter((line) => line === 'velm: downloads refused: 10 are in transfer or waiting for the save dialog').length, 1);
    assert.deepEqual(fs.readdirSync(staging), []);
    assert.deepEqual(world.shellPids('admin'), [pid], 'the shell runs on');
    assert.equal((await fetch(`${ADMIN_SERVER}/api/health`)).ok, true, 'so does its server');

    // The toolkit's own title, never the program's; the folder it opens in is the user's
    // download folder, not the shell's working folder: a bare name lands there.
    assert.deepEqual([...new Set(choosers)], ['Save File']);
    await sleep(6000); // past the burst
    await session.navigate(`${ADMIN_SERVER}/download/flood?href=${encodeURIComponent('/download/file?name=one.csv&bytes=3000')}&count=1`);
    const [dialog] = (await atspi.dialogs({ pid, count: 1, timeoutMs: 30000 })).filter((d) => d.role === 'file chooser');
    assert.equal(dialog.name, 'Save File');
    assert.equal(x.windows({ pid, name: '^Save File$' }).length, 1, 'the X window carries the title too');
    await atspi.saveFile(dialog, 'chosen.csv');
    await waitFor('the file in the download folder', () => fs.existsSync(path.join(exports, 'chosen.csv')), { timeoutMs: 20000 });
    assert.equal(fs.statSync(path.join(exports, 'chosen.csv')).size, 3000);
    assert.equal(fs.existsSync(path.join(process.cwd(), 'chosen.csv')), false);
});

test('admin: ten downloads that trickle hold the shop only until the pace\'s grace; then a good download gets its dialog', { timeout: 200_000 }, async (t) => {
    const world = await World.create({ accessibility: true });
    t.after(() => world.cleanup());
    const session = await world.openShell('admin');
    await waitFor('the handover to the shop', async () => (await session.url()).startsWith(`${ADMIN_SERVER}/admin`), { timeoutMs: 60000 });
    const [pid] = world.shellPids('admin');
    const atspi = await Atspi.start(world);
    const stopped = () => world.shellOutput.split('\n').filter((line) =>
        /^velm: a download from http:\/\/127\.0\.0\.1:4200\/download\/file\?name=trickle\.bin&.* was stopped: less than 32 KiB\/s arrived on average after its first 30 s$/.test(line)).length;

    // After a first kilobyte, a byte every 20 s: never a stall. Ten of them hold every slot (and
    // the engine's connections to the shop, so later requests wait behind them), then a good one.
    const trickle = '/download/file?name=trickle.bin&bytes=2000&head=1024&chunk=1&pause-ms=20000';
    const hrefs = [...Array(MAX_OPEN).fill(trickle), '/download/file?name=after.csv&bytes=3000'];
    const target = path.join(world.root, 'after.csv');
    const began = Date.now();
    await session.navigate(`${ADMIN_SERVER}/download/flood?${hrefs.map((h) => `href=${encodeURIComponent(h)}`).join('&')}&every=100&count=${hrefs.length}`);

    // Answer what shows: the error box for each burst of stopped trickles, the save dialog for the
    // good one; until the good one is saved and every trickle has been stopped.
    let savedAfter = null;
    let boxes = 0;
    await waitFor('the good download saved and every trickle stopped', async () => {
        for (const dialog of await atspi.dialogs({ pid, count: 0, timeoutMs: 0 })) {
            if (dialog.role === 'file chooser') {
                assert.equal(await atspi.text(await atspi.fileChooserName(dialog)), 'after.csv');
                await atspi.saveFile(dialog, target);
            } else {
                assert.ok(dialog.texts.includes(ERROR_TEXT), JSON.stringify(dialog.texts));
                boxes += 1;
                await atspi.press(dialog, 'OK');
                await atspi.waitGone(dialog);
            }
        }
        if (savedAfter === null && fs.existsSync(target) && fs.statSync(target).size === 3000) savedAfter = (Date.now() - began) / 1000;
        return savedAfter !== null && stopped() === MAX_OPEN;
    }, { timeoutMs: 150000, intervalMs: 500 });
    const allStoppedAfter = (Date.now() - began) / 1000;
    console.log(`admin: good download saved after ${savedAfter.toFixed(1)} s, ten trickles stopped after ${allStoppedAfter.toFixed(1)} s, ${boxes} boxes`);
    // Behind the first trickles, the good one waits for the grace and not much more.
    assert.ok(savedAfter >= 28 && savedAfter < 75, `saved after ${savedAfter} s`);
    assert.ok(boxes >= 1);
    assert.deepEqual(fs.readFileSync(target).length, 3000);
    await waitFor('the staging folder empty', () => fs.readdirSync(path.join(world.dataHome, 'com.velm.admin', 'downloads-tmp')).length === 0, { timeoutMs: 10000 });
});
