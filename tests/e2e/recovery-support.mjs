// Helpers of the recovery tests: the web processes behind a shell, killed as a crash would end
// them, a reload the page asks for itself, and the shell's own lines about what it did.
import http from 'node:http';
import net from 'node:net';

import { deadline, descendants, waitFor } from './harness.mjs';

// WebKit's web processes started by the shell (the network process is left alone). In WebKit's
// sandbox each runs below two bubblewrap processes, not as the shell's own child.
export function webProcesses(shellPid) {
    return descendants(shellPid)
        .filter((p) => p.name.startsWith('WebKitWebProces'))
        .map((p) => p.pid);
}

// SIGKILL to every web process of the shell, as a crash would end them; answers the pids.
export async function killWebProcesses(world, role) {
    const [shell] = world.shellPids(role);
    if (!shell) throw new Error(`no ${role} shell running`);
    const pids = await waitFor('a web process', () => {
        const list = webProcesses(shell);
        return list.length > 0 ? list : null;
    });
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    return pids;
}

// The page reloads itself, as a shop page does when it wants fresh data; not awaited, since the
// load that follows fails.
export function reloadPage(session) {
    return session.execute('setTimeout(() => location.reload(), 0); return true;');
}

// The shell's lines on standard error that start with the text.
export function shellLines(world, start) {
    return linesOf(world.shellOutput, start);
}

// A server that is there but broken: every connection to the port is accepted and reset at
// once, so every request fails as against a server that went away, and each one is counted.
export async function resettingPort(port) {
    const connections = [];
    const sockets = new Set();
    const server = net.createServer((socket) => {
        connections.push(Date.now());
        sockets.add(socket);
        socket.on('error', () => {});
        socket.on('close', () => sockets.delete(socket));
        socket.resetAndDestroy();
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
    });
    return {
        port,
        connections,
        async stop() {
            for (const socket of sockets) socket.destroy();
            await new Promise((resolve) => server.close(resolve));
        },
    };
}

// A shop server stand-in on loopback whose pages report their load back, so a test sees when
// the window shows the shop again without a WebDriver session (a web process that dies takes
// WebKitWebDriver's session with it). It can go away and come back on the same port.
export async function shopStandIn() {
    const shop = {
        port: 0,
        url: '',
        requests: [],
        loads: [],
        waiters: [],
        server: null,
        async start() {
            this.server = http.createServer((req, res) => this.answer(req, res));
            await new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
            this.port = this.server.address().port;
            this.url = `http://127.0.0.1:${this.port}`;
        },
        async stop() {
            this.server.closeAllConnections();
            await new Promise((resolve) => this.server.close(resolve));
        },
        answer(req, res) {
            const at = Date.now();
            const route = req.url.split('?')[0];
            this.requests.push({ route, at });
            const common = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
            if (route === '/api/health') {
                res.writeHead(200, { ...common, 'Content-Type': 'application/json' });
                res.end(JSON.stringify({ service: 'velm-shop-server', status: 'ok' }));
            } else if (route === '/' || route === '/tv') {
                res.writeHead(200, { ...common, 'Content-Type': 'text/html; charset=utf-8' });
                res.end(`<!doctype html><meta charset="utf-8"><title>Shop ${route}</title><p>shop</p>` +
                    '<script>addEventListener("load", () => fetch("/loaded", { cache: "no-store" }));</script>');
            } else {
                if (route === '/loaded') {
                    this.loads.push(at);
                    for (const wake of this.waiters.splice(0)) wake(at);
                }
                res.writeHead(204, common);
                res.end();
            }
        },
        // The time the shop page next reports its load, or null after the time limit.
        nextLoad(timeoutMs = 20000) {
            return Promise.race([new Promise((resolve) => this.waiters.push(resolve)), deadline(timeoutMs, null)]);
        },
        count(route, since = 0) {
            return this.requests.filter((r) => r.route === route && r.at >= since).length;
        },
    };
    await shop.start();
    return shop;
}

// What a child writes to its standard error, kept as it comes.
export function collectOutput(child) {
    const output = { text: '' };
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (output.text = (output.text + chunk).slice(-1_000_000)));
    return output;
}

export function linesOf(text, start) {
    return text.split('\n').filter((line) => line.startsWith(start));
}
