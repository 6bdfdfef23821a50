// The update flow of a real, installed client shell: "Check for Updates..." chosen in its native
// menu through the accessibility tree, the boxes read and answered there, an HTTPS update server
// of our own behind the shell's real endpoint (update-ns.sh makes the update host this machine
// and trusts a CA made for this run, only inside the test's mount namespace), packages signed by
// Debian's minisign tool, and the hand-over to the installer that replaces the application
// folder and reopens the shell.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { World, alive, buildDir, sleep, sourceDir, waitFor } from './harness.mjs';
import { Atspi, XDisplay } from './native.mjs';
import { startUpdateServer } from '../update/server.mjs';

const tls = process.env.VELM_UPDATE_TLS;
const updateHost = process.env.VELM_UPDATE_TEST_HOST;
const skip = !tls ? 'needs the mount namespace of tests/update/update-ns.sh' : false;

const CURRENT = '2.0.0';
const NEXT = '2.1.0';
const ARCH = process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch;
const ANSWER_PATH = `/shop/client/linux/${ARCH}/${CURRENT}`;
const secretKey = path.join(sourceDir, 'tests', 'update', 'dev-update-key.sec');
const CHECK_FAILED =
    'Could not reach the update server. Check the internet connection and try again. Contact Velm support.';
const INSTALL_FAILED =
    'The update could not be downloaded or verified. No changes were made. Contact Velm support.';
const PROGRESS_TITLE = '^Downloading update…$';

let world;
let atspi;
let x;
let server;
let plainServer; // plain HTTP on port 80 of the update host: what a redirect would reach
let shop;
let shell; // { pid }
let root;
let appDir;
let updatesDir; // where the shell keeps a package while it downloads and verifies it
const reports = [];

const serverOptions = () => ({
    root: path.join(root, 'www'),
    cert: path.join(tls, 'server.pem'),
    key: path.join(tls, 'server.key'),
    port: 443,
});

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
        const stat = fs.lstatSync(file);
        files[name] = stat.isFile()
            ? `${stat.mode.toString(8)} ${createHash('sha256').update(fs.readFileSync(file)).digest('hex')}`
            : `${stat.mode.toString(8)} ${stat.isDirectory() ? 'dir' : 'other'}`;
    }
    return files;
}

const nextClient = path.join(buildDir, 'tests', 'e2e', 'velm-client-next');
const currentClient = path.join(buildDir, 'app-client', 'velm-client');

// A package of a folder laid out for `version`, served from the update server's root.
function makePackage(name, { version, client = nextClient }) {
    const tree = path.join(root, 'packages', name);
    layTree(tree, { version, client });
    const file = path.join(serverOptions().root, `${name}.tar.gz`);
    execFileSync('tar', ['-czf', file, '-C', tree, '.']);
    return file;
}

// The Base64 of the minisign signature file, as an update answer carries it.
function sign(file, key = secretKey) {
    const signature = `${file}.${path.basename(key)}.minisig`;
    execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', signature, '-t', 'velm e2e'], {
        stdio: ['pipe', 'ignore', 'ignore'],
        input: '', // the test keys have no password
    });
    return fs.readFileSync(signature).toString('base64');
}

function answer(body) {
    server.answerWith(ANSWER_PATH, null);
    const file = path.join(serverOptions().root, ANSWER_PATH);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, typeof body === 'string' ? body : JSON.stringify(body));
}

function offer(packageFile, signature, { version = NEXT, prefix = '' } = {}) {
    const url = `https://${updateHost}${prefix}/${path.basename(packageFile)}`;
    return {
        version,
        notes: 'e2e',
        pub_date: '2026-12-15T20:00:00Z',
        platforms: { [`linux-${ARCH}`]: { url, signature } },
    };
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

// The shell as an installed one is started: through the link in bin. What it writes to standard
// error shows up with the test's output.
async function startInstalledShell() {
    const count = reports.length;
    const child = world.processes.start(path.join(root, 'bin', 'velm-client'), [], {
        env: world.env,
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    await waitFor('the shell to hand over to the shop', () => reports.length > count, { timeoutMs: 60000 });
    return { pid: child.pid };
}

// Chooses the menu entry and answers the box the check ends with. The entry only starts the
// flow on a thread of its own, so its AT-SPI action opens no modal loop. A choice made just as
// the previous flow's box closed can come before that flow has ended and is then ignored, as
// the flow's rules say; the entry is chosen again until a box shows (one flow at most runs).
async function checkForUpdates() {
    const entry = await atspi.find({ pid: shell.pid, role: 'menu item', name: 'Check for Updates...', timeoutMs: 10000 });
    for (let attempt = 1; ; ++attempt) {
        await atspi.click(entry);
        try {
            const [dialog] = await atspi.dialogs({ pid: shell.pid, timeoutMs: attempt < 3 ? 5000 : 40000 });
            return dialog;
        } catch (error) {
            if (attempt >= 3) throw error;
        }
    }
}

// The box is titled with the product name: the main window and the box carry that title. The
// accessibility tree may tell of the box a moment before the X server has mapped it.
async function assertBoxTitled() {
    await waitFor('the box titled "Velm Client"', () => x.windows({ name: '^Velm Client$', pid: shell.pid }).length === 2);
}

async function pressAndWaitGone(dialog, button) {
    await atspi.press(dialog, button);
    await atspi.waitGone(dialog);
}

// The progress page's one line of text, read through the accessibility tree, once it reads
// as `wanted` says.
async function progressText(what, wanted) {
    let last;
    try {
        return await waitFor(what, async () => {
            const frame = await atspi.find({ pid: shell.pid, role: 'frame', name: 'Downloading update…', timeoutMs: 10000 });
            const line = await atspi.find({ handle: frame, role: 'paragraph', skipRoles: ['none'], timeoutMs: 10000 });
            last = await atspi.text(line);
            return wanted(last) && last;
        }, { timeoutMs: 30000 });
    } catch (error) {
        error.message += `; the page said ${JSON.stringify(last)}`;
        throw error;
    }
}

const norm = (text) => text.replace(/\r\n/g, '\n');
const leftInUpdates = () => (fs.existsSync(updatesDir) ? fs.readdirSync(updatesDir) : []);

before(async () => {
    if (skip) return;
    world = await World.create({ accessibility: true });
    root = world.root;
    appDir = path.join(root, 'lib', 'velm');
    updatesDir = path.join(world.dataHome, world.identifier('client'), 'updates');
    layTree(appDir, { version: CURRENT, client: currentClient });
    fs.mkdirSync(path.join(root, 'bin'));
    fs.symlinkSync('../lib/velm/velm-client', path.join(root, 'bin', 'velm-client'));

    fs.mkdirSync(serverOptions().root);
    server = await startUpdateServer(serverOptions());
    plainServer = http.createServer((req, res) => {
        plainServer.requests.push(req.url);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ version: CURRENT }));
    });
    plainServer.requests = [];
    await new Promise((resolve) => plainServer.listen(80, '127.0.0.1', resolve));
    shop = await startShop();
    world.writeConfig('client', { serverUrl: shop.url });
    atspi = await Atspi.start(world);
    x = new XDisplay(world);
    shell = await startInstalledShell();
    assert.equal(reports.at(-1).version, CURRENT);
});

after(async () => {
    if (skip) return;
    await atspi?.close();
    // The reopened shell and the installer are nobody's children here.
    for (const pid of world.processesMatching(appDir)) process.kill(pid, 'SIGKILL');
    shop?.srv.close();
    plainServer?.close();
    await server?.close();
    await world.cleanup();
});

test('no newer version: the up-to-date box, and nothing else is fetched', { skip, timeout: 120_000 }, async () => {
    for (const version of [CURRENT, '1.9.9', '2.0.0-rc.1', '2.0.0+build.7']) {
        answer({ version, url: `https://${updateHost}/never.tar.gz`, signature: sign(makeSigned()) });
        const before = server.requests.length;
        const dialog = await checkForUpdates();
        assert.deepEqual(dialog.texts, [`You're up to date. (v${CURRENT})`], version);
        assert.equal(dialog.role, 'alert');
        await assertBoxTitled();
        await pressAndWaitGone(dialog, 'OK');
        assert.deepEqual(server.requests.slice(before), [ANSWER_PATH], version);
    }
});

// A small signed file: a signature text that reads well, for answers whose package is never
// fetched.
function makeSigned() {
    const file = path.join(serverOptions().root, 'never.tar.gz');
    if (!fs.existsSync(file)) fs.writeFileSync(file, 'never fetched');
    return file;
}

test('every kind of failed check: the one warning box, and nothing downloaded', { skip, timeout: 180_000 }, async () => {
    const signature = sign(makeSigned());
    const good = { version: NEXT, url: `https://${updateHost}/never.tar.gz`, signature };
    const cases = [
        ['unreadable answer', () => answer('this is not JSON')],
        ['answer without a version', () => answer({ url: good.url, signature })],
        ['missing platform entry', () => answer({ version: NEXT, platforms: { 'windows-x86_64': { url: good.url, signature } } })],
        ['no answer at all (404)', () => fs.rmSync(path.join(serverOptions().root, ANSWER_PATH))],
        ['server error (500)', () => server.answerWith(ANSWER_PATH, { status: 500 })],
        // The endpoint itself is HTTPS by build; what the test can reach is a way to plain HTTP.
        ['answer redirected to plain HTTP', () => server.answerWith(ANSWER_PATH, {
            status: 302, location: `http://${updateHost}${ANSWER_PATH}` })],
        ['package offered over plain HTTP', () => answer({ ...good, url: `http://${updateHost}/never.tar.gz` })],
        ['bad signature text', () => answer({ ...good, signature: Buffer.from('not a signature').toString('base64') })],
    ];
    for (const [name, arrange] of cases) {
        arrange();
        const before = server.requests.length;
        const dialog = await checkForUpdates();
        assert.deepEqual(dialog.texts, [CHECK_FAILED], name);
        await assertBoxTitled();
        await pressAndWaitGone(dialog, 'OK');
        assert.deepEqual(server.requests.slice(before), [ANSWER_PATH], name);
    }
    assert.deepEqual(plainServer.requests, [], 'nothing went over plain HTTP');
    assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), []);

    // An unreachable server.
    await server.close();
    try {
        const dialog = await checkForUpdates();
        assert.deepEqual(dialog.texts, [CHECK_FAILED], 'unreachable');
        await pressAndWaitGone(dialog, 'OK');
    } finally {
        const { requests } = server;
        server = await startUpdateServer(serverOptions());
        server.requests.unshift(...requests);
    }
});

test('the offer: its text, and Later downloads nothing and opens no window', { skip, timeout: 120_000 }, async () => {
    const pkg = makePackage('later', { version: NEXT });
    answer(offer(pkg, sign(pkg)));
    const before = server.requests.length;
    const dialog = await checkForUpdates();
    assert.deepEqual(dialog.texts.map(norm), [
        `Update available: v${NEXT}\nInstalled: v${CURRENT}\n\nThe app will close, install, and reopen itself. If it does not reopen on its own, start it again.`,
    ]);
    // The CR LF after the offered version, as the box was given it.
    assert.ok(dialog.texts[0].startsWith(`Update available: v${NEXT}\r\nInstalled:`), JSON.stringify(dialog.texts[0]));
    assert.deepEqual(dialog.buttons.map((b) => b.name).sort(), ['Install now', 'Later']);
    await assertBoxTitled();
    await pressAndWaitGone(dialog, 'Later');
    // The flow has ended once another choice of the entry is answered: the check, and nothing
    // between the two checks.
    answer({ version: CURRENT, url: `https://${updateHost}/never.tar.gz`, signature: sign(makeSigned()) });
    const next = await checkForUpdates();
    assert.deepEqual(next.texts, [`You're up to date. (v${CURRENT})`]);
    await pressAndWaitGone(next, 'OK');
    assert.deepEqual(server.requests.slice(before), [ANSWER_PATH, ANSWER_PATH]);
    assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), []);
    assert.deepEqual(leftInUpdates(), []);
});

test('refused packages: progress window closed, then the error box, the folder unchanged byte for byte', { skip, timeout: 240_000 }, async () => {
    const untouched = snapshot(appDir);
    const otherKey = path.join(root, 'other.sec');
    execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(root, 'other.pub'), '-s', otherKey], { stdio: 'ignore' });
    const good = makePackage('good-for-tampering', { version: NEXT });
    const goodSignature = sign(good);
    const tampered = path.join(serverOptions().root, 'tampered.tar.gz');
    const bytes = fs.readFileSync(good);
    bytes[bytes.length >> 1] ^= 1;
    fs.writeFileSync(tampered, bytes);
    // Exactly 10 MiB, so that a download held after 1.5 MiB reads "1.5 of 10.0 MB".
    const tenMiB = path.join(serverOptions().root, 'ten-mib.tar.gz');
    fs.writeFileSync(tenMiB, randomBytes(10 * 1024 * 1024));
    const older = makePackage('older', { version: '1.9.0', client: currentClient });
    const cases = [
        ['bad signature', offer(tampered, goodSignature)],
        ['signed with another key', offer(good, sign(good, otherKey))],
        // Announced in full, held after 1.5 MiB with the window showing it, then cut off.
        ['truncated download', offer(tenMiB, sign(tenMiB), { prefix: `/hold/${1572864}` }), '1.5 of 10.0 MB'],
        // The answer claims a newer version; the signed manifest inside says otherwise.
        ['downgrade with a valid signature', offer(older, sign(older))],
    ];
    for (const [name, body, heldText] of cases) {
        answer(body);
        const question = await checkForUpdates();
        await atspi.press(question, 'Install now');
        if (heldText) {
            try {
                await progressText(`${name}: the progress text`, (text) => text === heldText);
            } finally {
                server.release({ drop: true });
            }
        }
        const [error] = await atspi.dialogs({ pid: shell.pid, timeoutMs: 60000 });
        assert.deepEqual(error.texts, [INSTALL_FAILED], name);
        assert.equal(error.role, 'alert', name);
        // The X server handles one program's requests in order: with the box mapped, a progress
        // window closed before it is gone.
        await assertBoxTitled();
        assert.deepEqual(x.windows({ name: PROGRESS_TITLE }), [], `${name}: progress window closed first`);
        await pressAndWaitGone(error, 'OK');
        assert.deepEqual(snapshot(appDir), untouched, name);
        assert.deepEqual(leftInUpdates(), [], `${name}: the package is gone`);
        assert.deepEqual(fs.readdirSync(path.dirname(appDir)), ['velm'], name);
        assert.ok(alive(shell.pid), name);
    }
});

test('a good package: the shell ends, the folder is replaced and the new version starts', { skip, timeout: 180_000 }, async () => {
    const pkg = makePackage('good', { version: NEXT });
    // Sent without a length and held after half a megabyte, so the window has something to show.
    answer(offer(pkg, sign(pkg), { prefix: `/hold-chunked/${524288}` }));
    const count = reports.length;
    const question = await checkForUpdates();
    await atspi.press(question, 'Install now');

    try {
        const progress = await x.waitForWindow({ name: PROGRESS_TITLE, pid: shell.pid }, { timeoutMs: 30000 });
        const geometry = x.geometry(progress);
        assert.deepEqual(geometry, { x: (1920 - 360) / 2, y: (1080 - 150) / 2, width: 360, height: 150 });
        // The last tick may have come before the last bytes: a count of at most what was sent.
        const shown = await progressText('the progress text', (text) => /^\d+\.\d MB downloaded$/.test(text));
        assert.ok(parseFloat(shown) <= 0.5, shown);
        // No menu bar in that window.
        const frame = await atspi.find({ pid: shell.pid, role: 'frame', name: 'Downloading update…' });
        assert.deepEqual(await atspi.findAll({ handle: frame, role: 'menu bar', timeoutMs: 0 }).catch(() => []), []);
        assert.ok(alive(shell.pid), 'nothing is installed while the download is held');
    } finally {
        server.release();
    }

    await waitFor('the old shell to end', () => !alive(shell.pid), { timeoutMs: 60000 });
    await waitFor('the new shell to reach the shop', () => reports.length > count, { timeoutMs: 90000 });
    assert.equal(reports.at(-1).version, NEXT);
    assert.equal(JSON.parse(fs.readFileSync(path.join(appDir, 'velm-manifest.json'))).version, NEXT);
    assert.equal(
        fs.readFileSync(path.join(appDir, 'velm-client')).equals(fs.readFileSync(nextClient)),
        true,
        'the new executable is in place',
    );
    // The old folder and the package go once the new shell runs.
    await waitFor('the old folder to go', () => fs.readdirSync(path.dirname(appDir)).length === 1);
    assert.deepEqual(fs.readdirSync(path.dirname(appDir)), ['velm']);
    await waitFor('the package to go', () => leftInUpdates().length === 0);
    const [reopened] = world.processesMatching(path.join(appDir, 'velm-client'));
    assert.ok(reopened, 'the reopened shell runs from the application folder');
});
