// The update flow of a real, installed client shell: "Check for Updates..." chosen in its native
// menu through the accessibility tree, the boxes read and answered there, an HTTPS update server
// of our own behind the shell's real endpoint (update-ns.sh makes the update host this machine
// and trusts a CA made for this run, only inside the test's mount namespace), packages signed by
// Debian's minisign tool, and the hand-over to the installer that replaces the application
// folder and reopens the shell.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { World, alive, buildDir, sourceDir, waitFor } from './harness.mjs';
import { Atspi, XDisplay, clickAsPerson } from './native.mjs';
import { startUpdateServer } from '../update/server.mjs';

const tls = process.env.VELM_UPDATE_TLS;
const updateHost = process.env.VELM_UPDATE_TEST_HOST;
const skip = !tls ? 'needs the mount namespace of tests/update/update-ns.sh' : false;

const CURRENT = '2.0.0';
const NEXT = '2.1.0';
const ANSWER_PATH = `/shop/client/linux/${process.arch === 'x64' ? 'x86_64' : process.arch}/${CURRENT}`;
const secretKey = path.join(sourceDir, 'tests', 'update', 'dev-update-key.sec');
const CHECK_FAILED =
    'Could not reach the update server. Check the internet connection and try again. Contact Velm support.';
const INSTALL_FAILED =
    'The update could not be downloaded or verified. No changes were made. Contact Velm support.';

let world;
let atspi;
let server;
let shop;
let shell; // { pid }
let root;
let appDir;
const reports = [];

// The application folder as the install rules lay it out: executables, helpers and manifest in
// <prefix>/lib/velm, a relative link in <prefix>/bin.
function layTree(dir, { version, client }) {
    fs.mkdirSync(dir, { recursive: true });
    const put = (from, name) => {
        fs.copyFileSync(from, path.join(dir, name));
        fs.chmodSync(path.join(dir, name), 0o755);
    };
    put(client, 'velm-client');
    put(path.join(buildDir, 'core', 'velm-process-guard'), 'velm-process-guard');
    put(path.join(buildDir, 'core', 'velm-update-installer'), 'velm-update-installer');
    fs.writeFileSync(path.join(dir, 'velm-manifest.json'), JSON.stringify({ version }));
}

// Every file of the folder with its mode and a digest of its bytes.
function snapshot(dir) {
    const files = {};
    for (const name of fs.readdirSync(dir, { recursive: true }).sort()) {
        const file = path.join(dir, name);
        const stat = fs.statSync(file);
        files[name] = stat.isFile()
            ? `${stat.mode.toString(8)} ${createHash('sha256').update(fs.readFileSync(file)).digest('hex')}`
            : `${stat.mode.toString(8)} dir`;
    }
    return files;
}

// A package of a folder laid out for `version`, signed; `sign` picks the key or spoils it.
function makePackage(name, { version, client = path.join(buildDir, 'tests', 'e2e', 'velm-client-next') }) {
    const tree = path.join(root, 'packages', name);
    layTree(tree, { version, client });
    const file = path.join(server.root, `${name}.tar.gz`);
    execFileSync('tar', ['-czf', file, '-C', tree, '.']);
    return file;
}

function sign(file, key = secretKey) {
    execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', 'velm e2e'], {
        stdio: 'ignore',
    });
    return fs.readFileSync(`${file}.minisig`).toString('base64');
}

function answer(body) {
    const file = path.join(server.root, ANSWER_PATH);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, typeof body === 'string' ? body : JSON.stringify(body));
}

function offer(packageFile, signature, { version = NEXT, prefix = '' } = {}) {
    const url = `https://${updateHost}${prefix}/${path.basename(packageFile)}`;
    return { version, notes: 'e2e', pub_date: '2026-12-15T20:00:00Z', platforms: { [`linux-${ANSWER_PATH.split('/')[4]}`]: { url, signature } } };
}

// The shop the client hands over to: its page tells who showed it.
async function startShop() {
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

async function startInstalledShell() {
    const count = reports.length;
    const child = world.processes.start(path.join(root, 'bin', 'velm-client'), [], { env: world.env });
    await waitFor('the shell to hand over to the shop', () => reports.length > count, { timeoutMs: 30000 });
    return { pid: child.pid };
}

async function chooseCheckForUpdates() {
    const entry = await atspi.find({ pid: shell.pid, role: 'menu item', name: 'Check for Updates...', timeoutMs: 10000 });
    await clickAsPerson(atspi, new XDisplay(world), entry);
}

async function box() {
    const [dialog] = await atspi.dialogs({ pid: shell.pid, timeoutMs: 20000 });
    return dialog;
}

const norm = (text) => text.replace(/\r\n/g, '\n');

before(async () => {
    if (skip) return;
    world = await World.create({ accessibility: true });
    root = world.root;
    appDir = path.join(root, 'lib', 'velm');
    layTree(appDir, { version: CURRENT, client: path.join(buildDir, 'app-client', 'velm-client') });
    fs.mkdirSync(path.join(root, 'bin'));
    fs.symlinkSync('../lib/velm/velm-client', path.join(root, 'bin', 'velm-client'));

    const www = path.join(root, 'www');
    fs.mkdirSync(www);
    server = await startUpdateServer({
        root: www, cert: path.join(tls, 'server.pem'), key: path.join(tls, 'server.key'), port: 443,
    });
    server.root = www;
    shop = await startShop();
    world.writeConfig('client', { serverUrl: shop.url });
    atspi = await Atspi.start(world);
    shell = await startInstalledShell();
    assert.equal(reports.at(-1).version, CURRENT);
});

after(async () => {
    if (skip) return;
    await atspi?.close();
    for (const pid of world.processesMatching(appDir)) process.kill(pid, 'SIGKILL');
    shop?.srv.close();
    await server?.close();
    await world.cleanup();
});

test('no newer version: the up-to-date box, and nothing else is fetched', { skip }, async () => {
    for (const version of [CURRENT, '1.9.9', '2.0.0-rc.1']) {
        answer({ version, url: `https://${updateHost}/never.tar.gz`, signature: 'x' });
        const before = server.requests.length;
        await chooseCheckForUpdates();
        const dialog = await box();
        assert.deepEqual(dialog.texts.map(norm), [`You're up to date. (v${CURRENT})`]);
        assert.equal(dialog.name, 'Velm Client');
        await atspi.press(dialog, 'OK');
        assert.deepEqual(server.requests.slice(before), [ANSWER_PATH]);
    }
});

test('every kind of failed check: the warning box', { skip }, async () => {
    const cases = [
        ['unreadable answer', () => answer('this is not JSON')],
        ['missing platform entry', () => answer({ version: NEXT, platforms: { 'windows-x86_64': { url: 'https://x/y', signature: 'x' } } })],
        ['no answer at all (404)', () => fs.rmSync(path.join(server.root, ANSWER_PATH))],
        ['bad signature text', () => answer({ version: NEXT, url: `https://${updateHost}/p.tar.gz`, signature: 'bm90IGEgc2lnbmF0dXJl' })],
    ];
    for (const [name, arrange] of cases) {
        arrange();
        await chooseCheckForUpdates();
        const dialog = await box();
        assert.deepEqual(dialog.texts, [CHECK_FAILED], name);
        await atspi.press(dialog, 'OK');
    }
    // An unreachable server.
    await server.close();
    try {
        await chooseCheckForUpdates();
        const dialog = await box();
        assert.deepEqual(dialog.texts, [CHECK_FAILED]);
        await atspi.press(dialog, 'OK');
    } finally {
        const restarted = await startUpdateServer({
            root: server.root, cert: path.join(tls, 'server.pem'), key: path.join(tls, 'server.key'), port: 443,
        });
        restarted.root = server.root;
        server = restarted;
    }
});

test('the offer, and Later downloads nothing and opens no window', { skip }, async () => {
    const pkg = makePackage('later', { version: NEXT });
    answer(offer(pkg, sign(pkg)));
    const before = server.requests.length;
    await chooseCheckForUpdates();
    const dialog = await box();
    assert.deepEqual(dialog.texts.map(norm), [
        `Update available: v${NEXT}\nInstalled: v${CURRENT}\n\nThe app will close, install, and reopen itself. If it does not reopen on its own, start it again.`,
    ]);
    assert.deepEqual(dialog.buttons.sort(), ['Install now', 'Later']);
    await atspi.press(dialog, 'Later');
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(server.requests.slice(before), [ANSWER_PATH]);
    assert.deepEqual(new XDisplay(world).windows({ name: '^Downloading update' }), []);
});

test('refused packages: progress window closed, error box, the folder unchanged byte for byte', { skip }, async () => {
    const untouched = snapshot(appDir);
    const otherKey = path.join(root, 'other.sec');
    execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(root, 'other.pub'), '-s', otherKey], { stdio: 'ignore' });
    const good = makePackage('good-for-tampering', { version: NEXT });
    const goodSignature = sign(good);
    const tampered = path.join(server.root, 'tampered.tar.gz');
    const bytes = fs.readFileSync(good);
    bytes[bytes.length >> 1] ^= 1;
    fs.writeFileSync(tampered, bytes);
    const older = makePackage('older', { version: '1.9.0', client: path.join(buildDir, 'app-client', 'velm-client') });
    const cases = [
        ['bad signature', offer(tampered, goodSignature)],
        ['another key', offer(good, sign(makePackage('other-key', { version: NEXT }), otherKey))],
        ['truncated download', offer(good, goodSignature, { prefix: '/truncate' })],
        // The answer claims a newer version; the signed manifest inside says otherwise.
        ['downgrade with a valid signature', offer(older, sign(older))],
    ];
    const x = new XDisplay(world);
    for (const [name, body] of cases) {
        answer(body);
        await chooseCheckForUpdates();
        await atspi.press(await box(), 'Install now');
        const [error] = await atspi.dialogs({ pid: shell.pid, timeoutMs: 30000 });
        assert.deepEqual(error.texts, [INSTALL_FAILED], name);
        assert.deepEqual(x.windows({ name: '^Downloading update' }), [], `${name}: progress window closed first`);
        await atspi.press(error, 'OK');
        assert.deepEqual(snapshot(appDir), untouched, name);
        assert.ok(alive(shell.pid), name);
    }
});

test('a good package: the shell ends, the folder is replaced and the new version starts', { skip }, async () => {
    const pkg = makePackage('good', { version: NEXT });
    answer(offer(pkg, sign(pkg), { prefix: '/slow' }));
    const count = reports.length;
    await chooseCheckForUpdates();
    await atspi.press(await box(), 'Install now');
    // Without a length the window counts megabytes.
    const x = new XDisplay(world);
    await waitFor('the progress window', () => x.windows({ name: '^Downloading update…$' }).length === 1, { timeoutMs: 20000 });
    const [progress] = x.windows({ name: '^Downloading update…$' });
    const geometry = x.geometry(progress);
    assert.deepEqual([geometry.width, geometry.height], [360, 150]);
    await waitFor('the old shell to end', () => !alive(shell.pid), { timeoutMs: 60000 });
    await waitFor('the new shell to reach the shop', () => reports.length > count, { timeoutMs: 60000 });
    assert.equal(reports.at(-1).version, NEXT);
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT);
    assert.deepEqual(fs.readdirSync(path.dirname(appDir)), ['velm']);
});
