// Downloads of the admin main window, driven as a person would through the accessibility tree:
// the save dialog opens once the transfer is complete with the proposed name, the file goes to
// the chosen place whole (also onto another file system), Cancel and failures leave nothing
// behind, and the one error box shows exactly once.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { ADMIN_SERVER, World, sleep, waitFor } from './harness.mjs';
import { Atspi, XDisplay } from './native.mjs';

const require = createRequire(import.meta.url);
const { contentChunk } = require('../fake-server/downloads.js');

const ERROR_TEXT = 'The file could not be saved. Contact Velm support.';

function fileHref(name, bytes, extra = '') {
    return `/download/file?name=${encodeURIComponent(name)}&bytes=${bytes}${extra}`;
}

async function openAdmin(t, { beforeStart } = {}) {
    const world = await World.create({ accessibility: true });
    t.after(() => world.cleanup());
    const staging = path.join(world.dataHome, 'com.velm.admin', 'downloads-tmp');
    beforeStart?.(world, staging);
    const session = await world.openShell('admin');
    await waitFor('the handover to the shop', async () => (await session.url()).startsWith(`${ADMIN_SERVER}/admin`), { timeoutMs: 60000 });
    const [pid] = world.shellPids('admin');
    const atspi = await Atspi.start(world);
    const x = new XDisplay(world);
    const target = path.join(world.root, 'saved');
    fs.mkdirSync(target);
    // WebKit writes a transfer to "<destination>.wkdownload" beside the destination it was given.
    const stagedFiles = ({ inTransfer = false } = {}) =>
        (fs.existsSync(staging) ? fs.readdirSync(staging).sort() : []).filter(
            (name) => inTransfer || !name.endsWith('.wkdownload'),
        );

    // Loads a page of links and clicks the one for each href, in order. A click on a link is a
    // navigation until its answer turns it into a download, and a later click cancels it; so
    // each click waits for its download to be staged before the next.
    const download = async (...hrefs) => {
        const query = hrefs.map((h) => `href=${encodeURIComponent(h)}`).join('&');
        await session.navigate(`${ADMIN_SERVER}/download/links?${query}`);
        for (let i = 0; i < hrefs.length; i++) {
            const staged = stagedFiles({ inTransfer: true }).length;
            await session.execute(`document.getElementById('link-${i}').click();`);
            if (i + 1 < hrefs.length) {
                await waitFor(`download ${i} staged`, () => stagedFiles({ inTransfer: true }).length > staged, { timeoutMs: 20000 });
            }
        }
    };
    const chooser = async (count = 1) => {
        const shown = await atspi.dialogs({ pid, count, timeoutMs: 30000 });
        const choosers = shown.filter((d) => d.role === 'file chooser');
        assert.equal(choosers.length, count, `file choosers among ${JSON.stringify(shown)}`);
        return choosers;
    };
    const proposedName = async (dialog) => atspi.text(await atspi.fileChooserName(dialog));
    // Nothing of the shell shows for a while: no dialog, no box.
    const nothingShows = async (ms = 1500) => {
        await sleep(ms);
        assert.deepEqual(await atspi.dialogs({ pid, count: 0, timeoutMs: 0 }), []);
    };
    const errorBoxOnce = async () => {
        const [box, ...more] = await atspi.dialogs({ pid, count: 1, timeoutMs: 30000 });
        assert.deepEqual(more, []);
        // GTK names an alert by its kind; the title is the window's, read from X.
        assert.equal(box.role, 'alert');
        assert.equal(box.name, 'Error');
        assert.equal(x.windows({ pid, name: '^Velm Admin$' }).length, 2, 'the main window and the box');
        assert.ok(box.texts.includes(ERROR_TEXT), JSON.stringify(box.texts));
        assert.deepEqual(box.buttons.map((button) => button.name), ['OK']);
        await atspi.press(box, 'OK');
        await nothingShows();
    };
    return { world, session, pid, atspi, staging, target, stagedFiles, download, chooser, proposedName, nothingShows, errorBoxOnce };
}

test('admin: proposed names, staging numbers, two downloads of one address, Cancel, replacing, a cut transfer', { timeout: 240_000 }, async (t) => {
    const a = await openAdmin(t, {
        // What a killed shell left behind goes at the next start.
        beforeStart: (world, staging) => {
            fs.mkdirSync(staging, { recursive: true });
            fs.writeFileSync(path.join(staging, '7'), 'stale');
        },
    });
    assert.deepEqual(a.stagedFiles(), [], 'the staging folder was emptied at start');

    // Two downloads of one address at once, with equal names: staged as 0 and 1, two dialogs
    // one after the other, two whole files.
    const twice = fileHref('export.csv', 3 << 20, '&chunk=65536&pause-ms=40');
    await a.download(twice, twice);
    await waitFor('both downloads staged', () => a.stagedFiles().length === 2, { timeoutMs: 20000 });
    assert.deepEqual(a.stagedFiles(), ['0', '1']);
    if (a.stagedFiles({ inTransfer: true }).some((name) => name.endsWith('.wkdownload'))) {
        assert.deepEqual(await a.atspi.dialogs({ pid: a.pid, count: 0, timeoutMs: 0 }), [], 'no dialog while in transfer');
    }
    for (const i of [0, 1]) {
        const [dialog] = await a.chooser(1);
        assert.equal(await a.proposedName(dialog), 'export.csv');
        await a.atspi.saveFile(dialog, path.join(a.target, `export-${i}.csv`));
    }
    await waitFor('both files saved', () => fs.readdirSync(a.target).length === 2);
    for (const name of ['export-0.csv', 'export-1.csv']) {
        assert.deepEqual(fs.readFileSync(path.join(a.target, name)), contentChunk(0, 3 << 20), name);
    }
    assert.deepEqual(a.stagedFiles(), []);
    await a.nothingShows(500);

    // Hostile names: what the dialog proposes; Cancel leaves no file anywhere and says nothing.
    const names = [
        ['a<b>:c?.txt', 'a_b__c_.txt'],
        ['report. . .', 'report'],
        ['   ', 'download'],
        ['...', 'download'],
        ['   leading.txt', 'leading.txt'],
        ['tab\there.txt', 'tab_here.txt'],
        ['Grüße – 売上.csv', 'Grüße – 売上.csv'],
    ];
    for (const [i, [name, proposed]] of names.entries()) {
        await a.download(fileHref(name, 100 + i));
        const [dialog] = await a.chooser();
        assert.equal(await a.proposedName(dialog), proposed, JSON.stringify(name));
        assert.deepEqual(a.stagedFiles(), [`${i + 2}`]);
        await a.atspi.press(dialog, 'Cancel');
        await waitFor('the staged file removed', () => a.stagedFiles().length === 0);
        await a.nothingShows(300);
    }
    assert.deepEqual(fs.readdirSync(a.target).sort(), ['export-0.csv', 'export-1.csv']);

    // Replacing asks first; declining keeps the old file, confirming replaces it.
    const existing = path.join(a.target, 'export-0.csv');
    fs.writeFileSync(existing, 'the old file');
    for (const answer of ['Cancel', 'Replace']) {
        await a.download(fileHref('new.csv', 2000));
        const [dialog] = await a.chooser();
        await a.atspi.saveFile(dialog, existing, { waitGone: false });
        const shown = await a.atspi.dialogs({ pid: a.pid, count: 2, timeoutMs: 10000 });
        const question = shown.find((d) => d.role !== 'file chooser');
        assert.ok(question.texts.some((text) => text.includes('already exists')), JSON.stringify(question));
        await a.atspi.press(question, answer);
        if (answer === 'Cancel') {
            await a.atspi.press(dialog, 'Cancel');
            await waitFor('the staged file removed', () => a.stagedFiles().length === 0);
            assert.equal(fs.readFileSync(existing, 'utf8'), 'the old file');
        } else {
            await waitFor('the file replaced', () => fs.statSync(existing).size === 2000);
            assert.deepEqual(fs.readFileSync(existing), contentChunk(0, 2000));
        }
        await a.nothingShows(300);
    }
    assert.deepEqual(a.stagedFiles(), []);

    // A transfer cut half-way: the box once, no dialog, nothing anywhere.
    await a.download(fileHref('cut.bin', 4 << 20, '&cut=1'));
    await a.errorBoxOnce();
    assert.deepEqual(a.stagedFiles({ inTransfer: true }), []);
    assert.deepEqual(fs.readdirSync(a.target).sort(), ['export-0.csv', 'export-1.csv']);
    assert.equal(fs.existsSync(path.join(a.world.home, 'Downloads')), false);
});

// Mounts a tmpfs of the given size; only in a mount namespace of this test's own, so that
// nothing shows outside it.
function mountTmpfs(dir, size) {
    fs.mkdirSync(dir, { recursive: true });
    const result = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir]);
    return result.status === 0;
}

// run-isolated.sh says when it made one.
function ownMountNamespace() {
    return process.env.VELM_E2E_IN_MOUNTNS === '1';
}

test('admin: saving onto another file system leaves no partial file, also when it is too small', { timeout: 180_000 }, async (t) => {
    if (!ownMountNamespace() || process.getuid?.() !== 0) {
        t.skip('needs root in a mount namespace of its own (run-isolated.sh)');
        return;
    }
    const mounts = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-e2e-mounts-'));
    const roomy = path.join(mounts, 'roomy');
    const small = path.join(mounts, 'small');
    t.after(() => {
        spawnSync('umount', [roomy]);
        spawnSync('umount', [small]);
        fs.rmSync(mounts, { recursive: true, force: true });
    });
    assert.ok(mountTmpfs(roomy, '64m') && mountTmpfs(small, '1m'));
    const a = await openAdmin(t);

    await a.download(fileHref('big.bin', 5 << 20));
    let [dialog] = await a.chooser();
    await a.atspi.saveFile(dialog, path.join(roomy, 'big.bin'));
    await waitFor('the file on the other file system', () => a.stagedFiles().length === 0);
    assert.deepEqual(fs.readdirSync(roomy), ['big.bin']);
    assert.deepEqual(fs.readFileSync(path.join(roomy, 'big.bin')), contentChunk(0, 5 << 20));
    await a.nothingShows(500);

    await a.download(fileHref('too-big.bin', 5 << 20));
    [dialog] = await a.chooser();
    await a.atspi.saveFile(dialog, path.join(small, 'too-big.bin'));
    await a.errorBoxOnce();
    assert.deepEqual(fs.readdirSync(small), []);
    assert.deepEqual(a.stagedFiles(), []);
});
