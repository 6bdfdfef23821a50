// Downloads where the shell asks nothing (client, TV): a page that downloads the names of the
// user's files, folders and links, or names that try to leave the folder, changes nothing that
// exists and only adds new, numbered, whole files inside the download folder.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, sleep, waitFor } from './harness.mjs';
import { XDisplay } from './native.mjs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { contentChunk } = require('../fake-server/downloads.js');

// What stands in the folders before the page starts; every entry must look the same after.
function prepareHome(world) {
    const downloads = path.join(world.home, 'Downloads');
    fs.mkdirSync(downloads);
    fs.writeFileSync(path.join(downloads, 'file.txt'), 'the user\'s file');
    fs.writeFileSync(path.join(downloads, 'readonly.txt'), 'read only', { mode: 0o444 });
    fs.chmodSync(path.join(downloads, 'readonly.txt'), 0o444);
    fs.mkdirSync(path.join(downloads, 'empty'));
    fs.writeFileSync(path.join(world.home, 'secret.txt'), 'outside the folder');
    fs.symlinkSync(path.join(world.home, 'secret.txt'), path.join(downloads, 'link'));
    fs.writeFileSync(path.join(world.home, '.profile'), 'export PATH=/usr/bin\n');
    return downloads;
}

// Type, mode, link target and a digest of the content of every entry under root, symbolic links
// not followed; the shell's and WebKit's own folders are left out.
function describeTree(root) {
    const result = {};
    const walk = (dir) => {
        for (const name of fs.readdirSync(dir).sort()) {
            if (dir === root && ['.cache', '.local', '.config'].includes(name)) continue;
            const full = path.join(dir, name);
            const stat = fs.lstatSync(full);
            const key = path.relative(root, full);
            if (stat.isSymbolicLink()) result[key] = `link -> ${fs.readlinkSync(full)}`;
            else if (stat.isDirectory()) {
                result[key] = `dir ${(stat.mode & 0o777).toString(8)}`;
                walk(full);
            } else {
                const digest = crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex');
                result[key] = `file ${(stat.mode & 0o777).toString(8)} ${digest}`;
            }
        }
    };
    walk(root);
    return result;
}

const NAMES = ['file.txt', 'readonly.txt', 'empty', 'link', '.profile', '../x', '../../.bashrc'];

for (const role of ['client', 'tv']) {
    test(`${role}: downloads never replace or follow what exists and land numbered in the download folder`, { timeout: 180_000 }, async (t) => {
        const world = await World.create();
        t.after(() => world.cleanup());
        const server = await world.startFakeServer();
        world.writeConfig(role, { serverUrl: server });
        const downloads = prepareHome(world);
        const session = await world.openShell(role);
        await waitFor('the handover', async () => !(await session.url()).startsWith('velm:'), { timeoutMs: 30000 });

        const before = describeTree(world.home);
        const hrefs = NAMES.map((name, i) => `/download/file?name=${encodeURIComponent(name)}&bytes=${1000 + i}`);
        await session.navigate(`${server}/download/links?${hrefs.map((h) => `href=${encodeURIComponent(h)}`).join('&')}`);
        const added = () => fs.readdirSync(downloads).filter((name) => !(name in before) && !(`Downloads/${name}` in before));
        // A click is a navigation until its answer makes it a download, and the next click would
        // cancel it: one at a time.
        for (let i = 0; i < NAMES.length; i++) {
            await session.execute(`document.getElementById('link-${i}').click();`);
            await waitFor(`download ${i} in the folder`, () => added().length >= i + 1, { timeoutMs: 30000 });
        }
        // Anything late or stray would show now.
        await sleep(1000);
        const [pid] = world.shellPids(role);
        assert.equal(new XDisplay(world).windows({ pid }).length, 1, 'no window but the main one: no dialog, no box');

        const after = describeTree(world.home);
        for (const [entry, description] of Object.entries(before)) {
            assert.equal(after[entry], description, `${entry} is as it was`);
        }
        const newEntries = Object.keys(after).filter((entry) => !(entry in before));
        assert.deepEqual(newEntries.filter((entry) => !entry.startsWith('Downloads/')), [], 'nothing new outside the download folder');
        const newFiles = newEntries.map((entry) => entry.slice('Downloads/'.length));
        // WebKit itself drops leading full stops and folder parts from a proposed name.
        assert.deepEqual(newFiles.sort(), ['bashrc', 'empty (1)', 'file (1).txt', 'link (1)', 'profile', 'readonly (1).txt', 'x']);
        // Each file whole: its size says which download it is, its bytes that all of it arrived.
        const sizes = newFiles.map((name) => fs.statSync(path.join(downloads, name)).size).sort();
        assert.deepEqual(sizes, NAMES.map((_, i) => 1000 + i));
        for (const name of newFiles) {
            const bytes = fs.readFileSync(path.join(downloads, name));
            assert.deepEqual(bytes, contentChunk(0, bytes.length), name);
        }
        const staging = path.join(world.dataHome, `com.velm.${role}`, 'downloads-tmp');
        assert.deepEqual(fs.existsSync(staging) ? fs.readdirSync(staging) : [], [], 'staging is empty');
    });
}
