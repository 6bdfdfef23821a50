#!/usr/bin/env node
// A stand-in for the shop server: its process contract (boot milestones, exit codes, output,
// process tree) and its health route, scripted from the command line for tests and the demo.
'use strict';

const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { handleDownload } = require('./downloads.js');
const { handleHostile } = require('./hostile.js');

const SERVICE_IDENTITY = 'velm-shop-server';
const HEALTH_MODES = ['healthy', 'recovery', 'foreign', 'slow', 'down'];
const BOOT_SEQUENCE =
    'db-open:start,db-open:ok,migrate:start,migrate:ok:3,services:start,services:ok,' +
    'listen:start,listen:ok';
// Long enough to outlive any test, short enough that a tree a test forgot to kill goes away.
const SLEEPER_SECONDS = 600;
const FLOOD_LINE = 'x'.repeat(99) + '\n';
const CHUNK_LINES = 10000; // 1,000,000 bytes per write

const USAGE = `usage: node server.js [options]   (more options from VELM_FAKE_SERVER_ARGS)
  --port N  --host A  --health healthy|recovery|foreign|slow|down  --slow-ms N  --no-listen
  --milestones "step:state[:text],..."  --boot  --milestone-interval-ms N
  --exit-code N  --exit-after-ms M  --flood-bytes N  --endless-line-bytes N  --invalid-utf8
  --stdout-lines "a|b"  --stderr-lines "a|b"  --grandchildren N  --pid-file PATH
  --ignore-sigterm  --request-log PATH  --report-identity  --tv-leave WAY  --tv-refresh-s N
  --retry-bind`;

class UsageError extends Error {}

function wholeNumber(name, text, max = Number.MAX_SAFE_INTEGER) {
    if (!/^[0-9]+$/.test(text) || Number(text) > max) {
        throw new UsageError(`${name} needs a whole number from 0 to ${max}, got "${text}"`);
    }
    return Number(text);
}

function parseMilestones(text) {
    return text.split(',').map((item) => {
        // Only the first two colons separate: the text itself may hold more.
        const [step, state, ...rest] = item.split(':');
        if (!step || !state) {
            throw new UsageError(`--milestones entry "${item}" is not step:state[:text]`);
        }
        return { step, state, text: rest.length > 0 ? rest.join(':') : undefined };
    });
}

const OPTIONS = {
    '--port': (o, v) => (o.port = wholeNumber('--port', v, 65535)),
    '--host': (o, v) => {
        if (!v) throw new UsageError('--host needs an address');
        o.host = v;
    },
    '--health': (o, v) => {
        if (!HEALTH_MODES.includes(v)) {
            throw new UsageError(`--health must be one of ${HEALTH_MODES.join(', ')}, got "${v}"`);
        }
        o.health = v;
    },
    '--slow-ms': (o, v) => (o.slowMs = wholeNumber('--slow-ms', v)),
    '--no-listen': (o) => (o.listen = false),
    '--milestones': (o, v) => (o.milestones = parseMilestones(v)),
    '--boot': (o) => (o.boot = true),
    '--milestone-interval-ms': (o, v) => (o.intervalMs = wholeNumber('--milestone-interval-ms', v)),
    '--exit-code': (o, v) => (o.exitCode = wholeNumber('--exit-code', v, 255)),
    '--exit-after-ms': (o, v) => (o.exitAfterMs = wholeNumber('--exit-after-ms', v)),
    '--flood-bytes': (o, v) => (o.floodBytes = wholeNumber('--flood-bytes', v)),
    '--endless-line-bytes': (o, v) => (o.endlessBytes = wholeNumber('--endless-line-bytes', v)),
    '--invalid-utf8': (o) => (o.invalidUtf8 = true),
    '--stdout-lines': (o, v) => (o.stdoutLines = v.split('|')),
    '--stderr-lines': (o, v) => (o.stderrLines = v.split('|')),
    '--grandchildren': (o, v) => (o.grandchildren = wholeNumber('--grandchildren', v, 64)),
    '--pid-file': (o, v) => {
        if (!v) throw new UsageError('--pid-file needs a path');
        o.pidFile = v;
    },
    '--ignore-sigterm': (o) => (o.ignoreSigterm = true),
    '--request-log': (o, v) => {
        if (!v) throw new UsageError('--request-log needs a path');
        o.requestLog = v;
    },
    '--report-identity': (o) => (o.reportIdentity = true),
    // A port in use is tried again every millisecond until it is free.
    '--retry-bind': (o) => (o.retryBind = true),
    // /tv serves a hostile page that tries to leave for the shell's own page by that way.
    '--tv-leave': (o, v) => (o.tvLeave = v),
    // /tv reloads itself every N seconds with a meta refresh, as a rotating offer does.
    '--tv-refresh-s': (o, v) => (o.tvRefreshS = wholeNumber('--tv-refresh-s', v, 86400)),
};

function parseOptions(args) {
    const o = {
        port: 4200,
        host: '127.0.0.1',
        health: 'healthy',
        slowMs: 5000,
        listen: true,
        milestones: undefined,
        boot: false,
        intervalMs: 0,
        exitCode: undefined,
        exitAfterMs: undefined,
        floodBytes: 0,
        endlessBytes: 0,
        invalidUtf8: false,
        stdoutLines: undefined,
        stderrLines: undefined,
        grandchildren: 0,
        pidFile: undefined,
        ignoreSigterm: false,
        requestLog: undefined,
        reportIdentity: false,
        retryBind: false,
        tvRefreshS: 0,
    };
    for (let i = 0; i < args.length; i++) {
        let name = args[i];
        let value;
        const eq = name.indexOf('=');
        if (name.startsWith('--') && eq > 0) {
            value = name.slice(eq + 1);
            name = name.slice(0, eq);
        }
        const apply = OPTIONS[name];
        if (!apply) throw new UsageError(`unknown option "${args[i]}"`);
        if (apply.length === 2) {
            if (value === undefined) {
                if (i + 1 >= args.length) throw new UsageError(`${name} needs a value`);
                value = args[++i];
            }
            apply(o, value);
        } else {
            if (value !== undefined) throw new UsageError(`${name} takes no value`);
            apply(o);
        }
    }
    if (o.boot && o.milestones) throw new UsageError('--boot and --milestones exclude each other');
    if (o.boot) o.milestones = parseMilestones(BOOT_SEQUENCE);
    if (o.exitAfterMs !== undefined && o.exitCode === undefined) {
        throw new UsageError('--exit-after-ms needs --exit-code');
    }
    return o;
}

// Every write is awaited before the next one, which keeps back-pressure and makes a later
// process.exit safe: nothing is left in a stream's queue by then.
function emit(stream, data) {
    return new Promise((resolve) => {
        if (stream.destroyed) return resolve();
        stream.write(data, () => resolve());
    });
}

// A reader that went away must not take the server down with it.
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

async function exitWith(code) {
    await emit(process.stdout, '');
    await emit(process.stderr, '');
    process.exit(code);
}

async function fail(message) {
    await emit(process.stderr, `fake server: ${message}\n`);
    await exitWith(1);
}

function escapeHtml(text) {
    return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// What a shop's admin page keeps doing: a live-updates WebSocket that reconnects 50 ms after it
// closes, a fetch with the session every 5 ms, and more of both as the page goes away.
const LIVE_PAGE =
    '<!doctype html>\n<html><head><meta charset="utf-8"><title>Fake shop: /admin/live</title></head>' +
    '<body><h1>Fake shop: /admin/live</h1><script>' +
    'window.liveOpened = 0;' +
    'function live() { const ws = new WebSocket("ws://" + location.host + "/live");' +
    ' ws.onopen = () => window.liveOpened++; ws.onclose = () => setTimeout(live, 50); }' +
    'live();' +
    'setInterval(() => fetch("/api/orders?poll", { credentials: "include" }).catch(() => {}), 5);' +
    'const goodbye = (why) => { fetch("/api/orders?" + why, { credentials: "include", keepalive: true }).catch(() => {});' +
    ' navigator.sendBeacon("/api/beacon?" + why, "bye"); try { new WebSocket("ws://" + location.host + "/live?" + why); } catch {} };' +
    'addEventListener("pagehide", () => goodbye("pagehide"));' +
    'addEventListener("beforeunload", () => goodbye("beforeunload"));' +
    '</script></body></html>\n';

// The server's half of a WebSocket opening handshake (RFC 6455); what comes over the socket
// afterwards is read and dropped, and nothing is sent.
function acceptWebSocket(o, req, socket) {
    if (o.requestLog) {
        const line = { ms: Date.now(), method: req.method, url: req.url, cookie: req.headers.cookie ?? null, upgrade: 'websocket' };
        fs.appendFileSync(o.requestLog, `${JSON.stringify(line)}\n`);
    }
    const key = req.headers['sec-websocket-key'];
    if (typeof key !== 'string' || (req.headers.upgrade ?? '').toLowerCase() !== 'websocket') {
        socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
        return;
    }
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.on('error', () => {});
    socket.on('data', () => {});
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
}

function isPagePath(pathname) {
    return ['/', '/tv', '/admin'].includes(pathname) || pathname.startsWith('/admin/');
}

function makeHandler(o) {
    return (req, res) => {
        const common = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
        const send = (status, type, body) => {
            res.writeHead(status, { ...common, 'Content-Type': type });
            res.end(req.method === 'HEAD' ? undefined : body);
        };
        const sendJson = (status, value) =>
            send(status, 'application/json; charset=utf-8', JSON.stringify(value));
        // An offer that changes at every load: a full-screen picture drawn afresh, as a TV
        // page's images are decoded afresh at every reload.
        const sendRotatingTv = () => {
            const offer = Date.now();
            send(
                200,
                'text/html; charset=utf-8',
                '<!doctype html>\n<html><head><meta charset="utf-8">' +
                    `<meta http-equiv="refresh" content="${o.tvRefreshS}">` +
                    '<title>Fake shop: /tv</title><style>html,body{margin:0;height:100%;' +
                    'overflow:hidden}canvas{display:block;width:100vw;height:100vh}</style>' +
                    `</head><body><canvas id="offer" width="1920" height="1080"></canvas><script>` +
                    'const c=document.getElementById("offer").getContext("2d");' +
                    `const g=c.createLinearGradient(0,0,1920,1080);g.addColorStop(0,"hsl(${offer % 360},70%,40%)");` +
                    'g.addColorStop(1,"#111");c.fillStyle=g;c.fillRect(0,0,1920,1080);' +
                    `c.fillStyle="#fff";c.font="bold 120px sans-serif";c.fillText("Offer ${offer % 1000}",120,540);` +
                    '</script></body></html>\n'
            );
        };
        // Every page tells the server which shell identity it sees, as a request of its own.
        const report = o.reportIdentity
            ? '<script>fetch("/api/identity?shell=" + encodeURIComponent(' +
              'JSON.stringify(window.__VELM_SHELL__ ?? null)));</script>'
            : '';
        const sendPage = (name) => {
            const title = escapeHtml(`Fake shop: ${name}`);
            send(
                200,
                'text/html; charset=utf-8',
                '<!doctype html>\n<html><head><meta charset="utf-8">' +
                    `<title>${title}</title></head><body><h1>${title}</h1>${report}</body></html>\n`
            );
        };
        // The shop's door: a password form that posts back here, and a link onwards.
        const sendLogin = () =>
            send(
                200,
                'text/html; charset=utf-8',
                '<!doctype html>\n<html><head><meta charset="utf-8"><title>Fake shop: /admin/login</title></head>' +
                    '<body><h1>Fake shop: /admin/login</h1><form id="login" method="post" action="/admin/login">' +
                    '<input id="password" name="password" type="password"><button id="sign-in">Sign in</button>' +
                    `</form><a id="orders" href="/admin/orders">Orders</a>${report}</body></html>\n`
            );
        // One JSON line per request, written before the answer: when it came, what it asked and
        // what of the session it carried (a form's body is logged once it has been read).
        const logRequest = (extra = {}) => {
            if (!o.requestLog) return;
            const line = {
                ms: Date.now(),
                method: req.method,
                url: req.url,
                cookie: req.headers.cookie ?? null,
                referer: req.headers.referer ?? null,
                ...extra,
            };
            fs.appendFileSync(o.requestLog, `${JSON.stringify(line)}\n`);
        };
        const pathOnly = req.url.split(/[?#]/)[0];
        if (req.method === 'POST') {
            // The shop's login form: the password comes back as a session cookie (bounded read).
            let body = '';
            req.setEncoding('utf8');
            req.on('data', (chunk) => {
                if (body.length < 4096) body += chunk.slice(0, 4096 - body.length);
            });
            req.on('end', () => {
                logRequest({ body });
                if (pathOnly !== '/admin/login') {
                    res.writeHead(204, common);
                    return res.end();
                }
                res.writeHead(303, {
                    ...common,
                    'Set-Cookie': 'velm_session=s3cr3t-session; HttpOnly; Path=/; SameSite=Lax',
                    Location: '/admin/orders',
                });
                res.end();
            });
            return;
        }
        logRequest();

        if (req.method === 'OPTIONS') {
            res.writeHead(204, {
                ...common,
                'Access-Control-Allow-Methods': 'GET, HEAD',
                'Access-Control-Allow-Headers': '*',
            });
            return res.end();
        }
        if (req.method !== 'GET' && req.method !== 'HEAD') {
            res.setHeader('Allow', 'GET, HEAD');
            return send(405, 'text/plain; charset=utf-8', 'Method not allowed\n');
        }

        const pathname = req.url.split(/[?#]/)[0];
        if (pathname === '/api/health') {
            switch (o.health) {
                case 'healthy':
                    return sendJson(200, { service: SERVICE_IDENTITY, status: 'ok' });
                case 'recovery':
                    return sendJson(503, { service: SERVICE_IDENTITY, status: 'recovery' });
                case 'foreign':
                    return sendJson(200, { service: 'something-else' });
                case 'down':
                    return sendJson(503, { status: 'starting' });
                case 'slow': {
                    const timer = setTimeout(
                        () => sendJson(200, { service: SERVICE_IDENTITY, status: 'ok' }),
                        o.slowMs
                    );
                    res.on('close', () => clearTimeout(timer));
                    return;
                }
            }
        }
        // A lasting cookie (a day) and one for the session; and what the browser sends back.
        if (pathname === '/api/cookies/set') {
            res.writeHead(204, {
                ...common,
                'Set-Cookie': ['velm_kept=lasting; Max-Age=86400; Path=/', 'velm_run=session; Path=/'],
            });
            return res.end();
        }
        if (pathname === '/api/cookies') return sendJson(200, { cookie: req.headers.cookie ?? null });
        if (handleDownload(req, res, pathname, common)) return;
        if (handleHostile(req, res, pathname, common, o.tvLeave)) return;
        if (pathname === '/api' || pathname.startsWith('/api/')) {
            return send(404, 'text/plain; charset=utf-8', 'Not found\n');
        }
        if (o.health === 'recovery') return sendPage('recovery');
        if (pathname === '/admin/login' && o.health !== 'recovery') return sendLogin();
        if (pathname === '/tv' && o.tvRefreshS > 0) return sendRotatingTv();
        if (pathname === '/admin/live') return send(200, 'text/html; charset=utf-8', LIVE_PAGE);
        if (isPagePath(pathname)) return sendPage(pathname);
        return send(404, 'text/plain; charset=utf-8', 'Not found\n');
    };
}

function listen(server, o) {
    return new Promise((resolve, reject) => {
        const attempt = () => {
            const failed = (err) => {
                server.off('listening', listened);
                // Another program's port, taken the moment it is free.
                if (o.retryBind && err.code === 'EADDRINUSE') setTimeout(attempt, 1);
                else reject(err);
            };
            const listened = () => {
                server.off('error', failed);
                resolve(server.address().port);
            };
            server.once('error', failed);
            server.once('listening', listened);
            server.listen({ port: o.port, host: o.host });
        };
        attempt();
    });
}

function waitForSpawn(child) {
    return new Promise((resolve, reject) => {
        child.once('spawn', resolve);
        child.once('error', reject);
    });
}

function firstLine(stream) {
    return new Promise((resolve, reject) => {
        let text = '';
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
            text += chunk;
            const end = text.indexOf('\n');
            if (end >= 0) {
                stream.destroy();
                resolve(text.slice(0, end));
            }
        });
        stream.on('end', () => reject(new Error('the child ended before naming its child')));
    });
}

// The shell forks before it execs; wait until the pid really is the sleeper, so that a reader
// of the pid file finds what it names.
async function waitUntilSleeping(pid) {
    for (let i = 0; i < 200; i++) {
        let cmdline;
        try {
            cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
        } catch {
            return; // no /proc: the pid alone has to do
        }
        if (cmdline.startsWith('/bin/sleep') || cmdline.startsWith('sleep')) return;
        await sleep(10);
    }
}

// Child 1 leaves the session (the case that escapes a process-group kill), child 2 has a child
// of its own, the rest just sleep.
async function startTree(count) {
    const tree = [{ pid: process.pid, role: 'server' }];
    const seconds = String(SLEEPER_SECONDS);
    for (let i = 0; i < count; i++) {
        if (i === 0) {
            const child = spawn('/bin/sleep', [seconds], { detached: true, stdio: 'ignore' });
            await waitForSpawn(child);
            child.unref();
            tree.push({ pid: child.pid, role: 'detached' });
        } else if (i === 1) {
            const script = `/bin/sleep ${seconds} </dev/null >/dev/null 2>&1 & echo $!; wait`;
            const child = spawn('/bin/sh', ['-c', script], { stdio: ['ignore', 'pipe', 'ignore'] });
            await waitForSpawn(child);
            const grandchild = Number(await firstLine(child.stdout));
            if (!Number.isInteger(grandchild) || grandchild <= 0) {
                throw new Error('the child did not name its child');
            }
            await waitUntilSleeping(grandchild);
            child.unref();
            tree.push({ pid: child.pid, role: 'child' });
            tree.push({ pid: grandchild, role: 'grandgrandchild' });
        } else {
            const child = spawn('/bin/sleep', [seconds], { stdio: 'ignore' });
            await waitForSpawn(child);
            child.unref();
            tree.push({ pid: child.pid, role: 'child' });
        }
    }
    return tree;
}

function writePidFile(file, tree) {
    // Renamed into place so that a reader never sees half a file.
    const temporary = `${file}.tmp-${process.pid}`;
    fs.writeFileSync(temporary, tree.map((p) => `${p.pid} ${p.role}\n`).join(''));
    fs.renameSync(temporary, file);
}

async function flood(total) {
    const chunk = Buffer.from(FLOOD_LINE.repeat(CHUNK_LINES));
    let left = total;
    while (left >= chunk.length) {
        await emit(process.stdout, chunk);
        left -= chunk.length;
    }
    const whole = Math.floor(left / FLOOD_LINE.length);
    const rest = left % FLOOD_LINE.length;
    const tail = FLOOD_LINE.repeat(whole) + (rest > 0 ? 'x'.repeat(rest - 1) + '\n' : '');
    if (tail) await emit(process.stdout, tail);
}

async function endlessLine(total) {
    const chunk = Buffer.alloc(1 << 20, 'y');
    for (let left = total; left > 0; left -= chunk.length) {
        await emit(process.stdout, left >= chunk.length ? chunk : chunk.subarray(0, left));
    }
}

function invalidUtf8Line(stream) {
    // 0xff 0xfe never occur in UTF-8; 0xe2 0x82 is the start of a three-byte character cut off.
    return Buffer.concat([
        Buffer.from(`invalid utf-8 on ${stream}: `),
        Buffer.from([0xff, 0xfe]),
        Buffer.from(' cut: '),
        Buffer.from([0xe2, 0x82]),
        Buffer.from('\n'),
    ]);
}

function milestoneLine(m) {
    const line = { velm: 'boot', step: m.step, state: m.state };
    if (m.text !== undefined) line[m.state === 'fail' ? 'error' : 'detail'] = m.text;
    return JSON.stringify(line) + '\n';
}

async function run(o) {
    if (o.ignoreSigterm) {
        process.on('SIGTERM', () => {});
        process.on('SIGINT', () => {});
    }

    if (o.grandchildren > 0 || o.pidFile !== undefined) {
        let tree;
        try {
            tree = await startTree(o.grandchildren);
            if (o.pidFile !== undefined) writePidFile(o.pidFile, tree);
        } catch (err) {
            return fail(`cannot start the process tree: ${err.message}`);
        }
    }

    const milestones = o.milestones ?? [];
    const server = o.listen ? http.createServer(makeHandler(o)) : null;
    server?.on('upgrade', (req, socket) => acceptWebSocket(o, req, socket));
    const openListener = async () => {
        let port;
        try {
            port = await listen(server, o);
        } catch (err) {
            return fail(`cannot listen on ${o.host}:${o.port}: ${err.message}`);
        }
        if (o.port === 0) await emit(process.stdout, JSON.stringify({ velm: 'fake', port }) + '\n');
    };
    const listensAtMilestone = milestones.some((m) => m.step === 'listen' && m.state === 'ok');
    if (server && !listensAtMilestone) await openListener();

    if (o.stdoutLines) await emit(process.stdout, o.stdoutLines.map((l) => l + '\n').join(''));
    if (o.stderrLines) await emit(process.stderr, o.stderrLines.map((l) => l + '\n').join(''));
    if (o.invalidUtf8) {
        await emit(process.stdout, invalidUtf8Line('stdout'));
        await emit(process.stderr, invalidUtf8Line('stderr'));
    }
    if (o.floodBytes > 0) await flood(o.floodBytes);

    for (const [i, m] of milestones.entries()) {
        if (i > 0 && o.intervalMs > 0) await sleep(o.intervalMs);
        if (server && !server.listening && m.step === 'listen' && m.state === 'ok') {
            await openListener();
        }
        await emit(process.stdout, milestoneLine(m));
        if (m.state === 'fail' && o.exitCode !== undefined) return exitWith(o.exitCode);
    }

    // Last, so that nothing else is glued onto the unterminated line.
    if (o.endlessBytes > 0) await endlessLine(o.endlessBytes);

    if (o.exitCode !== undefined) {
        await sleep(o.exitAfterMs ?? 0);
        // When it went, for whoever times what follows.
        if (o.requestLog) fs.appendFileSync(o.requestLog, `${JSON.stringify({ ms: Date.now(), exit: o.exitCode })}\n`);
        return exitWith(o.exitCode);
    }
    // Otherwise the listener (or, with --no-listen, the timer below) keeps the process alive.
    if (!server) setInterval(() => {}, 1 << 30);
}

function main() {
    const extra = (process.env.VELM_FAKE_SERVER_ARGS ?? '').split(' ').filter((a) => a !== '');
    let o;
    try {
        o = parseOptions([...process.argv.slice(2), ...extra]);
    } catch (err) {
        if (!(err instanceof UsageError)) throw err;
        process.stderr.write(`fake server: ${err.message}\n${USAGE}\n`);
        process.exitCode = 2;
        return;
    }
    run(o).catch((err) => fail(err.stack ?? String(err)));
}

main();
