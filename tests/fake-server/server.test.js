// Runs the fake shop server as a real process and checks what the shell's tests rely on.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');

const SERVER = path.join(__dirname, 'server.js');
const MAKE_DEV_DIR = path.join(__dirname, 'make-dev-dir.sh');

// Starts the server; `lines` collects stdout lines as they arrive, `exited` settles on exit.
function start(args, { env = {}, program = process.execPath, cwd } = {}) {
    const argv = program === process.execPath ? [SERVER, ...args] : args;
    const child = spawn(program, argv, {
        cwd,
        env: { ...process.env, VELM_FAKE_SERVER_ARGS: '', ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    const out = [];
    const err = [];
    const lines = [];
    const waiters = [];
    let partial = '';
    child.stdout.on('data', (chunk) => {
        out.push(chunk);
        partial += chunk.toString('latin1');
        const parts = partial.split('\n');
        partial = parts.pop();
        lines.push(...parts);
        for (const w of [...waiters]) w();
    });
    child.stderr.on('data', (chunk) => err.push(chunk));
    const exited = new Promise((resolve) => {
        child.on('close', (code, signal) =>
            resolve({ code, signal, stdout: Buffer.concat(out), stderr: Buffer.concat(err) })
        );
    });
    exited.then(() => {
        for (const w of [...waiters]) w();
    });
    let done = false;
    exited.then(() => (done = true));

    // Resolves with the index of the first line (from `from` on) that matches.
    const waitForLine = (match, from = 0) =>
        new Promise((resolve, reject) => {
            const check = () => {
                const i = lines.findIndex((l, n) => n >= from && match(l));
                if (i >= 0) {
                    waiters.splice(waiters.indexOf(check), 1);
                    resolve(i);
                } else if (done) {
                    waiters.splice(waiters.indexOf(check), 1);
                    reject(new Error(`server exited before the line; stdout: ${lines.join('\n')}`));
                }
            };
            waiters.push(check);
            check();
        });
    const port = async () => {
        const i = await waitForLine((l) => l.startsWith('{"velm":"fake"'));
        return JSON.parse(lines[i]).port;
    };
    const kill = () => {
        if (!done) child.kill('SIGKILL');
        return exited;
    };
    return { child, lines, exited, waitForLine, port, kill };
}

async function get(port, pathname) {
    const res = await fetch(`http://127.0.0.1:${port}${pathname}`);
    return { status: res.status, headers: res.headers, body: await res.text() };
}

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once('error', reject);
        s.listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

// Field 6 of /proc/<pid>/stat; the command name in field 2 may hold spaces, so count from ")".
function procStat(pid) {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), session: Number(fields[3]) };
}

test('the health route answers each mode with its body and lets any origin read it', async (t) => {
    const cases = [
        ['healthy', 200, { service: 'velm-shop-server', status: 'ok' }],
        ['recovery', 503, { service: 'velm-shop-server', status: 'recovery' }],
        ['foreign', 200, { service: 'something-else' }],
        ['down', 503, { status: 'starting' }],
        ['slow', 200, { service: 'velm-shop-server', status: 'ok' }],
    ];
    await Promise.all(
        cases.map(async ([mode, status, body]) => {
            const server = start(['--port', '0', '--health', mode, '--slow-ms', '300']);
            t.after(server.kill);
            const port = await server.port();
            const began = Date.now();
            const res = await get(port, '/api/health?probe=1');
            assert.equal(res.status, status, mode);
            assert.deepEqual(JSON.parse(res.body), body, mode);
            assert.equal(res.headers.get('access-control-allow-origin'), '*', mode);
            assert.match(res.headers.get('content-type'), /^application\/json/, mode);
            if (mode === 'slow') assert.ok(Date.now() - began >= 290, 'slow answers late');
        })
    );
});

test('pages name their path, recovery mode answers its own page, the rest is 404', async (t) => {
    const normal = start(['--port', '0']);
    const recovery = start(['--port', '0', '--health', 'recovery']);
    t.after(normal.kill);
    t.after(recovery.kill);
    const [p, r] = await Promise.all([normal.port(), recovery.port()]);
    const title = (body) => body.match(/<title>(.*)<\/title>/)[1];

    for (const pathname of ['/', '/tv', '/admin', '/admin/login', '/admin/orders/7']) {
        const res = await get(p, pathname);
        assert.equal(res.status, 200, pathname);
        assert.match(res.headers.get('content-type'), /^text\/html/);
        assert.equal(title(res.body), `Fake shop: ${pathname}`);
        assert.match(res.body, new RegExp(`<h1>Fake shop: ${pathname}</h1>`));
    }
    // The path comes from the request and is written as text, not markup.
    const hostile = await get(p, '/admin/%3Cb%3E%22');
    assert.equal(title(hostile.body), 'Fake shop: /admin/%3Cb%3E%22');
    const raw = await new Promise((resolve, reject) => {
        const socket = net.connect(p, '127.0.0.1', () =>
            socket.end('GET /admin/<b>x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
        );
        let text = '';
        socket.on('data', (d) => (text += d));
        socket.on('end', () => resolve(text));
        socket.on('error', reject);
    });
    assert.match(raw, /<title>Fake shop: \/admin\/&#60;b&#62;x<\/title>/);

    for (const pathname of ['/elsewhere', '/tvx', '/api/other', '/administrator']) {
        const res = await get(p, pathname);
        assert.equal(res.status, 404, pathname);
        assert.equal(res.headers.get('access-control-allow-origin'), '*');
    }

    for (const pathname of ['/', '/tv', '/admin/login', '/anything']) {
        const res = await get(r, pathname);
        assert.equal(res.status, 200, pathname);
        assert.equal(title(res.body), 'Fake shop: recovery');
    }
    assert.equal((await get(r, '/api/other')).status, 404);
});

test('--tv-refresh-s makes /tv reload itself with a meta refresh; other pages stay as they are', async (t) => {
    const server = start(['--port', '0', '--tv-refresh-s', '2']);
    const plain = start(['--port', '0']);
    t.after(server.kill);
    t.after(plain.kill);
    const port = await server.port();
    const tv = await get(port, '/tv');
    assert.equal(tv.status, 200);
    assert.match(tv.body, /<meta http-equiv="refresh" content="2">/);
    assert.match(tv.body, /<title>Fake shop: \/tv<\/title>/);
    const admin = await get(port, '/admin');
    assert.doesNotMatch(admin.body, /http-equiv/);
    assert.doesNotMatch((await get(await plain.port(), '/tv')).body, /http-equiv/);
});

test('milestone lines come in order and the listener opens right before "listen:ok"', async (t) => {
    const port = await freePort();
    const server = start([
        '--port',
        String(port),
        '--milestone-interval-ms',
        '250',
        '--milestones',
        'db-open:start,migrate:ok:12,startup:fail:disk: full,listen:start:x,listen:ok,odd:state',
    ]);
    t.after(server.kill);

    await server.waitForLine((l) => l.includes('"db-open"'));
    await assert.rejects(get(port, '/api/health'), 'nothing listens before listen:ok');
    const atListen = await server.waitForLine((l) => l.includes('"listen","state":"ok"'));
    assert.equal((await get(port, '/api/health')).status, 200);
    await server.waitForLine((l) => l.includes('"odd"'), atListen);

    assert.deepEqual(server.lines, [
        '{"velm":"boot","step":"db-open","state":"start"}',
        '{"velm":"boot","step":"migrate","state":"ok","detail":"12"}',
        '{"velm":"boot","step":"startup","state":"fail","error":"disk: full"}',
        '{"velm":"boot","step":"listen","state":"start","detail":"x"}',
        '{"velm":"boot","step":"listen","state":"ok"}',
        '{"velm":"boot","step":"odd","state":"state"}',
    ]);
    assert.ok(alive(server.child.pid), 'a failure without --exit-code does not end the server');
});

test('--boot prints the whole sequence; port 0 is announced right before listen:ok', async () => {
    const { code, stdout } = await start(['--port', '0', '--boot', '--exit-code', '0']).exited;
    assert.equal(code, 0);
    const lines = stdout.toString().trimEnd().split('\n');
    assert.match(lines[7], /^\{"velm":"fake","port":[1-9][0-9]*\}$/);
    lines.splice(7, 1);
    assert.deepEqual(lines.map(JSON.parse), [
        { velm: 'boot', step: 'db-open', state: 'start' },
        { velm: 'boot', step: 'db-open', state: 'ok' },
        { velm: 'boot', step: 'migrate', state: 'start' },
        { velm: 'boot', step: 'migrate', state: 'ok', detail: '3' },
        { velm: 'boot', step: 'services', state: 'start' },
        { velm: 'boot', step: 'services', state: 'ok' },
        { velm: 'boot', step: 'listen', state: 'start' },
        { velm: 'boot', step: 'listen', state: 'ok' },
    ]);
});

test('exit codes come after the delay or at a fail milestone, all output flushed', async () => {
    const lines = Array.from({ length: 1000 }, (_, i) => `line ${i} ${'.'.repeat(100)}`);
    const late = await start(
        ['--no-listen', '--stdout-lines', lines.join('|')]
            .concat(['--exit-code', '86', '--exit-after-ms', '50']),
        { env: { VELM_FAKE_SERVER_ARGS: '--stderr-lines  last|words ' } }
    ).exited;
    assert.equal(late.code, 86);
    assert.equal(late.stdout.toString(), lines.map((l) => l + '\n').join(''));
    assert.equal(late.stderr.toString(), 'last\nwords\n');

    const began = Date.now();
    const failed = await start([
        '--no-listen',
        '--milestones',
        'db-open:start,db-open:fail:locked,migrate:start',
        '--exit-code',
        '3',
        '--exit-after-ms',
        '60000',
    ]).exited;
    assert.equal(failed.code, 3);
    assert.ok(Date.now() - began < 30000, 'the fail milestone ends it, not the delay');
    assert.deepEqual(failed.stdout.toString().trimEnd().split('\n'), [
        '{"velm":"boot","step":"db-open","state":"start"}',
        '{"velm":"boot","step":"db-open","state":"fail","error":"locked"}',
    ]);
});

test('bad command lines end with code 2 and say why', async () => {
    const cases = [
        [['--bogus'], '', /unknown option "--bogus"/],
        [[], '--port 1 --nope', /unknown option "--nope"/],
        [['--port'], '', /--port needs a value/],
        [['--port', '70000'], '', /--port needs a whole number/],
        [['--exit-code', '-1'], '', /--exit-code needs a whole number/],
        [['--health', 'sleepy'], '', /--health must be one of/],
        [['--milestones', 'db-open'], '', /not step:state/],
        [['--boot', '--milestones', 'a:b'], '', /exclude each other/],
        [['--exit-after-ms', '5'], '', /needs --exit-code/],
        [['--no-listen=yes'], '', /takes no value/],
    ];
    await Promise.all(
        cases.map(async ([args, env, message]) => {
            const run = start(args, { env: { VELM_FAKE_SERVER_ARGS: env } });
            const { code, stderr, stdout } = await run.exited;
            assert.equal(code, 2, `${args} ${env}`);
            assert.match(stderr.toString(), message);
            assert.equal(stdout.length, 0);
        })
    );
});

test('the pid file lists a tree with a detached session and a grand-grandchild', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-server-'));
    const pidFile = path.join(dir, 'pids');
    const server = start(['--no-listen', '--grandchildren', '3', '--pid-file', pidFile]);
    const pids = [];
    t.after(async () => {
        await server.kill();
        for (const pid of pids) if (alive(pid)) process.kill(pid, 'SIGKILL');
        fs.rmSync(dir, { recursive: true, force: true });
    });

    while (!fs.existsSync(pidFile)) await new Promise((r) => setTimeout(r, 20));
    const entries = fs
        .readFileSync(pidFile, 'utf8')
        .trimEnd()
        .split('\n')
        .map((l) => l.split(' '))
        .map(([pid, role]) => ({ pid: Number(pid), role }));
    pids.push(...entries.map((e) => e.pid));
    assert.deepEqual(
        entries.map((e) => e.role),
        ['server', 'detached', 'child', 'grandgrandchild', 'child']
    );
    assert.equal(entries[0].pid, server.child.pid);
    assert.deepEqual(fs.readdirSync(dir), ['pids'], 'no temporary file is left behind');

    const [srv, detached, middle, grandgrandchild, plain] = entries.map((e) => procStat(e.pid));
    assert.equal(detached.ppid, entries[0].pid);
    assert.equal(detached.session, entries[1].pid, 'the detached child leads a session of its own');
    assert.equal(middle.ppid, entries[0].pid);
    assert.equal(middle.session, srv.session);
    assert.equal(grandgrandchild.ppid, entries[2].pid);
    assert.equal(plain.ppid, entries[0].pid);
    assert.match(fs.readFileSync(`/proc/${entries[3].pid}/cmdline`, 'latin1'), /sleep/);

    // Killing the server alone leaves the tree behind: that is what a tree kill has to handle.
    await server.kill();
    assert.ok(entries.slice(1).every((e) => alive(e.pid)));
});

test('invalid UTF-8, floods and an endless line reach the pipes byte for byte', async () => {
    const bad = (name) =>
        Buffer.concat([
            Buffer.from(`invalid utf-8 on ${name}: `),
            Buffer.from([0xff, 0xfe]),
            Buffer.from(' cut: '),
            Buffer.from([0xe2, 0x82, 0x0a]),
        ]);
    const invalid = await start(['--no-listen', '--invalid-utf8', '--exit-code', '0']).exited;
    assert.deepEqual(invalid.stdout, bad('stdout'));
    assert.deepEqual(invalid.stderr, bad('stderr'));

    const size = 3 * 1000 * 1000 + 42;
    const flood = await start(['--no-listen', '--flood-bytes', String(size), '--exit-code', '0'])
        .exited;
    assert.equal(flood.code, 0);
    assert.equal(flood.stdout.length, size);
    const lines = flood.stdout.toString().split('\n');
    assert.equal(lines.pop(), '');
    assert.equal(lines.length, 30001);
    assert.ok(lines.slice(0, -1).every((l) => l === 'x'.repeat(99)));
    assert.equal(lines.at(-1), 'x'.repeat(41));

    const endless = await start([
        '--no-listen',
        '--milestones',
        'listen:ok',
        '--endless-line-bytes',
        String(3 << 20),
        '--exit-code',
        '0',
    ]).exited;
    const head = '{"velm":"boot","step":"listen","state":"ok"}\n';
    assert.equal(endless.stdout.length, head.length + (3 << 20));
    assert.equal(endless.stdout.subarray(0, head.length).toString(), head);
    assert.equal(endless.stdout.indexOf(0x0a, head.length), -1);
});

test('--ignore-sigterm survives SIGTERM; without it SIGTERM ends the server', async (t) => {
    const stubborn = start(['--port', '0', '--ignore-sigterm']);
    const meek = start(['--port', '0']);
    t.after(stubborn.kill);
    t.after(meek.kill);
    const port = await stubborn.port();
    await meek.port();

    stubborn.child.kill('SIGTERM');
    stubborn.child.kill('SIGINT');
    meek.child.kill('SIGTERM');
    assert.equal((await meek.exited).signal, 'SIGTERM');
    assert.equal((await get(port, '/api/health')).status, 200);
    assert.ok(alive(stubborn.child.pid));
    assert.equal((await stubborn.kill()).signal, 'SIGKILL');
});

test('make-dev-dir.sh lays out a dev checkout whose runner starts the fake server', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "fake dev 'dir' "));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    execFileSync(MAKE_DEV_DIR, [dir]);
    execFileSync(MAKE_DEV_DIR, [dir]); // again: no harm
    assert.ok(fs.statSync(path.join(dir, 'src', 'main.ts')).isFile());
    assert.deepEqual(fs.readdirSync(path.join(dir, 'node_modules', '.bin')), ['tsx']);

    const runner = path.join(dir, 'node_modules', '.bin', 'tsx');
    const result = await start(['watch', 'src/main.ts'], {
        program: runner,
        cwd: dir,
        env: { VELM_FAKE_SERVER_ARGS: '--no-listen --stdout-lines started --exit-code 86' },
    }).exited;
    assert.equal(result.code, 86);
    assert.equal(result.stdout.toString(), 'started\n');

    assert.throws(() => execFileSync(MAKE_DEV_DIR, [], { stdio: 'pipe' }), /usage/);
});
