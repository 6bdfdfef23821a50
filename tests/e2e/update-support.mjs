// What the update tests share: an installed application folder, packages signed with Debian's
// minisign tool, the HTTPS update server on the update host's port 443 (inside the mount
// namespace of tests/update/update-ns.sh), the update answer, and the menu entry and its boxes
// through the accessibility tree.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { buildDir, sourceDir, waitFor } from './harness.mjs';
import { startUpdateServer } from '../update/server.mjs';

export const tls = process.env.VELM_UPDATE_TLS;
export const updateHost = process.env.VELM_UPDATE_TEST_HOST;
export const skip = !tls ? 'needs the mount namespace of tests/update/update-ns.sh' : false;

export const CURRENT = '2.0.0';
export const NEXT = '2.1.0';
export const ARCH = process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch;
export const CHECK_FAILED =
    'Could not reach the update server. Check the internet connection and try again. Contact Velm support.';
export const INSTALL_FAILED =
    'The update could not be downloaded or verified. No changes were made. Contact Velm support.';
export const PROGRESS_TITLE = '^Downloading update…$';
export const notInstalledText = (failed, current = CURRENT) =>
    `The update to v${failed} could not be installed. Version v${current} was started again. Contact Velm support.`;
export const managedText = (offered, current = CURRENT) =>
    `Update available: v${offered}\r\nInstalled: v${current}\n\nThis installation is updated through the system's package manager.`;
export const secretKey = path.join(sourceDir, 'tests', 'update', 'dev-update-key.sec');
export const executables = {
    admin: path.join(buildDir, 'app-admin', 'velm-admin'),
    client: path.join(buildDir, 'app-client', 'velm-client'),
    nextClient: path.join(buildDir, 'tests', 'e2e', 'velm-client-next'),
    launcher: path.join(buildDir, 'app-launcher', 'velm-launch'),
};

// The application folder as the install rules lay it out: executables, helpers and manifest in
// <prefix>/lib/velm. `shells` maps executable names to the files to copy; `without` names
// helpers to leave out.
export function layTree(dir, { version, shells, without = [] }) {
    fs.mkdirSync(dir, { recursive: true });
    const put = (from, name) => {
        if (without.includes(name)) return;
        fs.copyFileSync(from, path.join(dir, name));
        fs.chmodSync(path.join(dir, name), 0o755);
    };
    for (const [name, from] of Object.entries(shells)) put(from, name);
    put(path.join(buildDir, 'app-process-guard', 'velm-process-guard'), 'velm-process-guard');
    put(path.join(buildDir, 'app-update-installer', 'velm-update-installer'), 'velm-update-installer');
    fs.writeFileSync(path.join(dir, 'velm-manifest.json'), JSON.stringify({ version }));
}

// A shell of a few lines, for packages whose shell misbehaves.
export function scriptShell(dir, name, body) {
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, name);
    fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    return file;
}

// The shop a client hands over to: its page posts the shell's identity to /report, so a test
// sees which version showed it. `reports` collects what arrived.
export async function startShop(reports) {
    const srv = http.createServer((req, res) => {
        if (req.url === '/api/health') {
            res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
            return res.end(JSON.stringify({ service: 'velm-shop-server', status: 'ok' }));
        }
        if (req.method === 'POST' && req.url === '/report') {
            let body = '';
            req.on('data', (c) => (body += c));
            req.on('end', () => {
                reports.push(JSON.parse(body));
                res.end();
            });
            return;
        }
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<!doctype html><title>Shop</title><script>fetch("/report",{method:"POST",' +
            'body:JSON.stringify(window.__VELM_SHELL__||null)})</script>');
    });
    await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
    return { srv, url: `http://127.0.0.1:${srv.address().port}` };
}

// An installed tree under root: the folder and a relative link in root/bin for each shell.
// With `launcher`, bin/ names the launcher beside the folder, as the package and the per-user
// install lay it out; else the folder's shells themselves.
export function install(root, { version, shells, launcher = false }) {
    const appDir = path.join(root, 'lib', 'velm');
    layTree(appDir, { version, shells });
    fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
    let target = '../lib/velm';
    if (launcher) {
        const dir = path.join(root, 'lib', 'velm-launcher');
        fs.mkdirSync(dir, { recursive: true });
        fs.copyFileSync(executables.launcher, path.join(dir, 'velm-launch'));
        fs.chmodSync(path.join(dir, 'velm-launch'), 0o755);
        for (const name of Object.keys(shells)) fs.symlinkSync('velm-launch', path.join(dir, name));
        target = '../lib/velm-launcher';
    }
    for (const name of Object.keys(shells)) fs.symlinkSync(`${target}/${name}`, path.join(root, 'bin', name));
    return appDir;
}

// Every file of the folder with its mode and a digest of its bytes.
export function snapshot(dir) {
    const files = {};
    for (const name of fs.readdirSync(dir, { recursive: true }).sort()) {
        const file = path.join(dir, name);
        const stat = fs.lstatSync(file);
        files[name] = stat.isFile()
            ? `${stat.mode.toString(8)} ${createHash('sha256').update(fs.readFileSync(file)).digest('hex')}`
            : `${stat.mode.toString(8)} ${stat.isDirectory() ? 'dir' : 'other'}`;
    }
    return files;
}

// The Base64 of the minisign signature file, as an update answer carries it.
export function sign(file, key = secretKey) {
    const signature = `${file}.${path.basename(key)}.minisig`;
    execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', signature, '-t', 'velm e2e'], {
        stdio: ['pipe', 'ignore', 'ignore'],
        input: '', // the test keys have no password
    });
    return fs.readFileSync(signature).toString('base64');
}

// The update server of one role's endpoint, serving files under `www`.
export class UpdateServer {
    static async start(role, www) {
        fs.mkdirSync(www, { recursive: true });
        const server = new UpdateServer(role, www);
        await server.restart();
        return server;
    }

    constructor(role, www) {
        this.www = www;
        this.answerPath = `/shop/${role}/linux/${ARCH}/${CURRENT}`;
        this.requests = [];
    }

    // Stops serving: the update host is then unreachable.
    async close() {
        await this.http?.close();
        this.http = null;
    }

    async restart() {
        this.http = await startUpdateServer({
            root: this.www,
            cert: path.join(tls, 'server.pem'),
            key: path.join(tls, 'server.key'),
            port: 443,
            onRequest: (request) => this.requests.push(request),
        });
    }

    answerWith(status) {
        this.http.answerWith(this.answerPath, status);
    }

    release(options) {
        this.http.release(options);
    }

    answer(body) {
        this.http.answerWith(this.answerPath, null);
        const file = path.join(this.www, this.answerPath);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, typeof body === 'string' ? body : JSON.stringify(body));
    }

    removeAnswer() {
        fs.rmSync(path.join(this.www, this.answerPath));
    }

    // An answer offering the package at `prefix`/its name.
    offer(packageFile, signature, { version = NEXT, prefix = '' } = {}) {
        const url = `https://${updateHost}${prefix}/${path.basename(packageFile)}`;
        return {
            version,
            notes: 'e2e',
            pub_date: '2026-12-15T20:00:00Z',
            platforms: { [`linux-${ARCH}`]: { url, signature } },
        };
    }

    // A package of a folder laid out for `version`, served from the root.
    makePackage(name, { version, shells, without = [] }) {
        const tree = path.join(this.www, '..', 'packages', name);
        layTree(tree, { version, shells, without });
        const file = path.join(this.www, `${name}.tar.gz`);
        execFileSync('tar', ['-czf', file, '-C', tree, '.']);
        return file;
    }

    // A small signed file, for answers whose package is never fetched.
    neverFetched() {
        const file = path.join(this.www, 'never.tar.gz');
        if (!fs.existsSync(file)) fs.writeFileSync(file, 'never fetched');
        return { url: `https://${updateHost}/never.tar.gz`, signature: sign(file) };
    }
}

// Chooses "Check for Updates..." and answers the box the check ends with. The entry only starts
// the flow on a thread of its own, so its AT-SPI action opens no modal loop. A choice made just
// as the previous flow's box closed can come before that flow has ended and is then ignored, as
// the flow's rules say; the entry is chosen again until a box shows (one flow at most runs).
export async function checkForUpdates(atspi, pid) {
    const entry = await atspi.find({ pid, role: 'menu item', name: 'Check for Updates...', timeoutMs: 10000 });
    for (let attempt = 1; ; ++attempt) {
        await atspi.click(entry);
        try {
            const [dialog] = await atspi.dialogs({ pid, timeoutMs: attempt < 3 ? 5000 : 40000 });
            return dialog;
        } catch (error) {
            if (attempt >= 3) throw error;
        }
    }
}

// The box is titled with the product name: the main window and the box carry that title. The
// accessibility tree may tell of the box a moment before the X server has mapped it.
export async function boxTitled(x, pid, title) {
    await waitFor(`the box titled "${title}"`, () => x.windows({ name: `^${title}$`, pid }).length === 2);
}

export async function pressAndWaitGone(atspi, dialog, button) {
    await atspi.press(dialog, button);
    await atspi.waitGone(dialog);
}

export function assertBox(dialog, texts, what) {
    assert.deepEqual(dialog.texts, texts, what);
    assert.equal(dialog.role, 'alert', what);
}
