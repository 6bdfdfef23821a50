// Downloads where nobody is asked (client and TV), driven by hostile pages of the fake shop:
// each bound holds (size, free space, stalls, trickles, files a minute per window) with a line on
// standard error and nothing left behind; long names, a link at the staging folder and a download folder
// that is a link to nothing lose no file and touch nothing else.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, sleep, waitFor } from './harness.mjs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { contentChunk } = require('../fake-server/downloads.js');

const MiB = 1 << 20;
// After a first kilobyte (enough for the engine to make it a download), a byte every 20 s: never
// a stall, but far below the average speed a download must keep.
const TRICKLE = '/download/file?name=trickle.bin&bytes=2000&head=1024&chunk=1&pause-ms=20000';
const TOO_SLOW = 'was stopped: less than 32 KiB/s arrived on average';

function fileHref(name, bytes, extra = '') {
    return `/download/file?name=${encodeURIComponent(name)}&bytes=${bytes}${extra}`;
}

async function openDisplay(t, role, { beforeStart } = {}) {
    const world = await World.create();
    // File systems a test mounted in the world go before the world does.
    const mounts = [];
    t.after(async () => {
        for (const dir of mounts) spawnSync('umount', [dir]);
        await world.cleanup();
    });
    const server = await world.startFakeServer();
    world.writeConfig(role, { serverUrl: server });
    const staging = path.join(world.dataHome, `com.velm.${role}`, 'downloads-tmp');
    const downloads = path.join(world.home, 'Downloads');
    beforeStart?.(world, mounts);
    const session = await world.openShell(role);
    await waitFor('the handover', async () => !(await session.url()).startsWith('velm:'), { timeoutMs: 30000 });
    // Starts downloads from hidden frames, as a page would without anyone clicking; with several
    // hrefs, one after the other in turn.
    const flood = async (hrefs, { count = 1, every = 50 } = {}) => {
        const query = [hrefs].flat().map((href) => `href=${encodeURIComponent(href)}`).join('&');
        await session.navigate(`${server}/download/flood?${query}&every=${every}&count=${count}`);
        await waitFor('the page started its downloads', async () =>
            Number(await session.execute('return document.getElementById("started").textContent;')) >= count);
    };
    const stagingFiles = () => (fs.existsSync(staging) ? fs.readdirSync(staging) : []);
    const said = (text) => world.shellOutput.split('\n').filter((line) => line.includes(text));
    return { world, server, session, staging, downloads, flood, stagingFiles, said };
}

test('client: size and stall bounds stop a transfer, say so and leave nothing; long names, a linked staging folder and a dangling download folder lose nothing', { timeout: 240_000 }, async (t) => {
    const d = await openDisplay(t, 'client', {
        beforeStart: (world) => fs.symlinkSync(path.join(world.root, 'unplugged-drive'), path.join(world.home, 'Downloads')),
    });

    // Each part a subtest of its own on the one shell, so that one failing leaves the others to
    // say what they find.
    await t.test('a download folder that is a link to nothing: the file is kept and a line says where', async () => {
        await d.flood(fileHref('while-unplugged.csv', 3000));
        const kept = path.join(d.world.dataHome, 'com.velm.client', 'downloads', 'while-unplugged.csv');
        await waitFor('the kept file', () => fs.existsSync(kept), { timeoutMs: 20000 });
        assert.deepEqual(fs.readFileSync(kept), contentChunk(0, 3000));
        await waitFor('the line about it', () => d.said('was saved as').length === 1);
        assert.equal(d.said('was saved as')[0],
            `velm: the download folder ${d.downloads} cannot be used (it is a link to ${path.join(d.world.root, 'unplugged-drive')}, ` +
            `which does not exist); while-unplugged.csv was saved as ${kept}`);
        assert.equal(fs.existsSync(path.join(d.world.root, 'unplugged-drive')), false, 'the link was not followed');
    });
    fs.unlinkSync(d.downloads);
    fs.mkdirSync(d.downloads);

    await t.test('a name of 255 bytes arrives whole; the same again is numbered and cut before its extension', async () => {
        const exact = `${'ü'.repeat(124)}abc.csv`;
        assert.equal(Buffer.byteLength(exact), 255);
        await d.flood(fileHref(exact, 1234));
        await waitFor('the long name', () => fs.existsSync(path.join(d.downloads, exact)), { timeoutMs: 20000 });
        await d.flood(fileHref(exact, 1235));
        // " (1)" needs 4 bytes: "abc" and the last ü (not half of it) make room.
        const numbered = `${'ü'.repeat(123)} (1).csv`;
        await waitFor('the numbered long name', () => fs.existsSync(path.join(d.downloads, numbered)), { timeoutMs: 20000 });
        assert.ok(Buffer.byteLength(numbered) <= 255);
        assert.deepEqual(fs.readFileSync(path.join(d.downloads, numbered)), contentChunk(0, 1235));
    });

    await t.test('a link at the staging folder is replaced, never followed', async () => {
        const victim = path.join(d.world.root, 'victim');
        fs.mkdirSync(victim, { mode: 0o755 });
        fs.chmodSync(victim, 0o755);
        fs.rmSync(d.staging, { recursive: true, force: true });
        fs.symlinkSync(victim, d.staging);
        await d.flood(fileHref('after-link.csv', 2000));
        await waitFor('the file after the link', () => fs.existsSync(path.join(d.downloads, 'after-link.csv')), { timeoutMs: 20000 });
        assert.deepEqual(fs.readdirSync(victim), []);
        assert.equal(fs.statSync(victim).mode & 0o777, 0o755);
        assert.equal(fs.lstatSync(d.staging).isSymbolicLink(), false);
        assert.equal(fs.statSync(d.staging).mode & 0o777, 0o700);
    });

    const before = fs.readdirSync(d.downloads).sort();
    await t.test('over the size limit: refused when announced, stopped when it arrives', async () => {
        await d.flood(fileHref('announced.bin', 2 * 1024 * MiB));
        await waitFor('the announced one refused', () => d.said('passed 256 MiB').length === 1, { timeoutMs: 10000 });
        await d.flood(fileHref('endless.bin', 1024 * MiB, '&length=0'));
        await waitFor('the endless one stopped', () => d.said('passed 256 MiB').length === 2, { timeoutMs: 90000 });
    });

    await t.test('a body that stops is stopped after the stall timeout, one that trickles soon after the pace\'s grace', async () => {
        // Side by side: the trickle's byte every 20 s never lets it stall.
        await d.flood([fileHref('stalled.bin', 4 * MiB, '&chunk=1048576&pause-ms=60000'), TRICKLE], { count: 2 });
        const stallStart = Date.now();
        await waitFor('the stalled one stopped', () => d.said('nothing arrived for 30 s').length === 1, { timeoutMs: 60000 });
        const stalledAfter = (Date.now() - stallStart) / 1000;
        await waitFor('the trickle stopped', () => d.said(TOO_SLOW).length === 1, { timeoutMs: 30000 });
        const trickledAfter = (Date.now() - stallStart) / 1000;
        assert.ok(stalledAfter >= 28 && stalledAfter < 45, `stopped after ${stalledAfter} s`);
        assert.ok(trickledAfter >= 28 && trickledAfter < 45, `trickle stopped after ${trickledAfter} s`);
        assert.match(d.said(TOO_SLOW)[0], /^velm: a download from http:\/\/127\.0\.0\.1:\d+\/download\/file\?name=trickle\.bin&[^ ]* was stopped: less than 32 KiB\/s arrived on average after its first 30 s$/);
        console.log(`stall stopped after ${stalledAfter.toFixed(1)} s, trickle after ${trickledAfter.toFixed(1)} s`);
    });

    await t.test('a stopped transfer leaves nothing', async () => {
        await waitFor('the staging folder empty', () => d.stagingFiles().length === 0, { timeoutMs: 10000 });
        await sleep(500);
        assert.deepEqual(fs.readdirSync(d.downloads).sort(), before, 'nothing landed');
    });
});

// Mounts a tmpfs of the given size; only in a mount namespace of this test's own.
function mountTmpfs(dir, size) {
    fs.mkdirSync(dir, { recursive: true });
    return spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir]).status === 0;
}

test('tv: a page lands ten files a minute, the rest refused with a line each; no download eats into the free-space reserve', { timeout: 180_000 }, async (t) => {
    const withMount = process.env.VELM_E2E_IN_MOUNTNS === '1' && process.getuid?.() === 0;
    let dataDir;
    const d = await openDisplay(t, 'tv', {
        beforeStart: (world, mounts) => {
            // The staging folder on a file system 40 MiB larger than the reserve.
            dataDir = path.join(world.dataHome, 'com.velm.tv');
            if (!withMount) return;
            assert.ok(mountTmpfs(dataDir, `${1024 + 40}m`));
            mounts.push(dataDir);
        },
    });
    let landedBefore = 0;
    if (withMount) {
        landedBefore = 2; // both count when they start
        await t.test('no download eats into the free-space reserve', async () => {
            const freeBytes = () => {
                const info = fs.statfsSync(dataDir);
                return info.bavail * info.bsize;
            };
            const freeBefore = freeBytes();
            await d.flood(fileHref('announced-too-big.bin', 60 * MiB));
            await waitFor('refused at its start', () => d.said('free on the disk').length === 1, { timeoutMs: 10000 });
            await d.flood(fileHref('fills-the-disk.bin', 200 * MiB, '&length=0'));
            await waitFor('stopped at the reserve', () => d.said('free on the disk').length === 2, { timeoutMs: 60000 });
            await waitFor('the staging folder empty', () => d.stagingFiles().length === 0, { timeoutMs: 10000 });
            // What the stopped transfer wrote is given back once WebKit has closed its file.
            await waitFor('the space given back', () => freeBytes() >= freeBefore - MiB, { timeoutMs: 15000 });
            assert.deepEqual(fs.existsSync(d.downloads) ? fs.readdirSync(d.downloads) : [], []);
        });
        // A shell without the bound may have landed them.
        fs.rmSync(d.downloads, { recursive: true, force: true });
    } else {
        t.diagnostic('free-space reserve not tried: needs root in a mount namespace of its own');
    }

    await t.test('ten files a minute, a line for each refused one', async () => {
        await d.flood('/download/file?bytes=1000&name=rate.bin', { count: 15, every: 100 });
        const allowed = 10 - landedBefore;
        await waitFor('the admitted files', () => (fs.existsSync(d.downloads) ? fs.readdirSync(d.downloads).length : 0) >= allowed, { timeoutMs: 30000 });
        await waitFor('a line for each refused one', () => d.said('downloads within the last minute').length === 15 - allowed, { timeoutMs: 10000 });
        await sleep(1500);
        assert.equal(fs.readdirSync(d.downloads).length, allowed);
        assert.equal(d.said('downloads within the last minute').length, 15 - allowed);
        assert.match(d.said('downloads within the last minute')[0],
            /^velm: a download from http:\/\/127\.0\.0\.1:\d+\/download\/file\?bytes=1000&name=rate\.bin&n=\d+ was refused: the window "main" has started 10 downloads within the last minute$/);
        assert.deepEqual(d.stagingFiles(), []);
    });
});

test('tv: a download that trickles is stopped soon after the pace\'s grace, with a line, and leaves nothing', { timeout: 120_000 }, async (t) => {
    const d = await openDisplay(t, 'tv');
    const began = Date.now();
    await d.flood(TRICKLE);
    await waitFor('the trickle stopped', () => d.said(TOO_SLOW).length === 1, { timeoutMs: 60000 });
    const trickledAfter = (Date.now() - began) / 1000;
    assert.ok(trickledAfter >= 28 && trickledAfter < 45, `trickle stopped after ${trickledAfter} s`);
    console.log(`tv: trickle stopped after ${trickledAfter.toFixed(1)} s`);
    assert.match(d.said(TOO_SLOW)[0], /^velm: a download from http:\/\/127\.0\.0\.1:\d+\/download\/file\?name=trickle\.bin&[^ ]* was stopped: less than 32 KiB\/s arrived on average after its first 30 s$/);
    await waitFor('the staging folder empty', () => d.stagingFiles().length === 0, { timeoutMs: 10000 });
    assert.equal(fs.existsSync(path.join(d.downloads, 'trickle.bin')), false);
});
