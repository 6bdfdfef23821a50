// Helpers of the bootstrap-page tests: the page's texts, a snapshot of what it shows, real clicks
// and typing through WebDriver, fake shop servers that can be stopped and replaced on the same
// port, test hosts in network namespaces of their own, and screenshots on request.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { fakeServerScript, sleep, waitFor } from './harness.mjs';

export const TEXTS = {
    unreachable: 'Could not reach the server.',
    foreignServer: "Something answered at the server address, but it isn't the shop server.",
    recoveryNeedsAdmin: 'The server is in recovery mode. It needs attention on the admin terminal.',
    crashLoop: 'The server keeps stopping. Call Velm for help.',
    retryManual: 'Use "Retry now" to try again.',
    outputEmpty: 'No server output yet.',
};

export const ROWS = ['spawn', 'db-open', 'migrate', 'services', 'listen', 'reach', 'ready'];

// Everything the tests look at, read in one round trip. "shown" means laid out on screen, which
// is what the hidden attribute and the style sheet decide together.
const SNAPSHOT = `
    const shown = (id) => { const e = document.getElementById(id); return !!e && e.getClientRects().length > 0; };
    const text = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };
    if (!location.href.startsWith("velm://")) return { href: location.href, title: document.title };
    return {
        href: location.href,
        subtitle: document.querySelector("[data-role-label]")?.textContent ?? null,
        backNote: shown("back-note") ? text("back-note") : null,
        technician: shown("panel-technician"),
        connecting: shown("panel-connecting"),
        fallback: shown("panel-fallback"),
        footer: shown("technician-footer"),
        backRow: shown("back-row"),
        checklist: shown("boot-checklist"),
        restartNote: shown("boot-restart-note") ? text("boot-restart-note") : null,
        connectingLine: shown("connecting-line"),
        hints: shown("fallback-troubleshooting"),
        output: shown("server-output"),
        outputOpen: document.getElementById("server-output").open,
        outputTail: text("server-output-tail"),
        reason: text("fallback-reason"),
        target: text("fallback-target"),
        countdown: text("retry-countdown"),
        testResult: text("test-result"),
        diagnosticsResult: text("diagnostics-result"),
        serverStatus: text("server-status"),
        input: document.getElementById("server-url-input").value,
        rows: Array.from(document.querySelectorAll("#boot-checklist li"), (li) => li.dataset.state ?? "pending"),
        migrateDetail: document.querySelector('[data-step="migrate"] [data-detail]').textContent,
        remoteRequests: performance.getEntriesByType("resource").map((e) => e.name)
            .filter((name) => !name.startsWith("velm:")),
    };`;

// A WebDriver command that never answers fails the test by name instead of by its time limit.
function answerWithin(promise, what, ms = 10000) {
    let timer;
    const expired = new Promise((resolve, reject) => {
        timer = setTimeout(() => {
            const error = new Error(`WebDriver did not answer ${what} within ${ms} ms`);
            error.unanswered = true;
            reject(error);
        }, ms);
    });
    return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The page is replaced during a handover; a snapshot taken right then fails and is simply retried.
export async function snapshot(session) {
    for (let i = 0; ; i++) {
        try {
            return await answerWithin(session.execute(SNAPSHOT), 'a snapshot');
        } catch (error) {
            if (error.unanswered || i >= 20) throw error;
            await sleep(100);
        }
    }
}

export function waitForPage(session, what, check, options) {
    return waitFor(what, async () => {
        const state = await snapshot(session);
        return check(state) ? state : false;
    }, options);
}

// Rows as one word each, for readable assertions and frame lists.
export function frame(state) {
    return state.rows.join(' ');
}

async function element(session, css) {
    const found = await session.command('POST', '/element', { using: 'css selector', value: css });
    return Object.values(found)[0];
}

export async function click(session, css) {
    const id = await element(session, css);
    await answerWithin(session.command('POST', `/element/${id}/click`, {}), `a click on ${css}`);
}

// What a page does for a person who clicks on it: asks for a window. A page's own request
// without a click is not acted on, so a test asks the way a page would for a person.
export async function openByClick(session, url) {
    await session.execute(`const url = arguments[0];
        document.getElementById('velm-test-open')?.remove();
        const button = document.createElement('button');
        button.id = 'velm-test-open'; button.textContent = 'open';
        button.addEventListener('click', () => window.open(url));
        document.body.appendChild(button); return null;`, [url]);
    await click(session, '#velm-test-open');
}

export async function typeInto(session, css, text) {
    const id = await element(session, css);
    await answerWithin(session.command('POST', `/element/${id}/clear`, {}), `clearing ${css}`);
    await answerWithin(session.command('POST', `/element/${id}/value`, { text }), `typing into ${css}`);
}

// Saves a PNG of the window's page when VELM_E2E_SHOTS names a folder; otherwise nothing.
// WebKit answers a screenshot after the next frame it paints, and a page that is standing still
// (no animation, no countdown) paints none under the shell's software rendering: the page is
// nudged by an invisible change until the picture comes.
export async function screenshot(session, name) {
    const dir = process.env.VELM_E2E_SHOTS;
    if (!dir) return;
    fs.mkdirSync(dir, { recursive: true });
    let taken = false;
    const png = session.command('GET', '/screenshot').finally(() => (taken = true));
    try {
        for (let i = 0; !taken && i < 100; i++) {
            await sleep(100);
            await session.execute('document.body.style.opacity = document.body.style.opacity ? "" : "0.999";');
        }
        fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(await png, 'base64'));
    } finally {
        await session.execute('document.body.style.opacity = "";').catch(() => {});
    }
}

// A fake shop server on a given address and port, answering before this returns; stop() ends it
// and waits until the port is free again, so another server can take its place.
export async function startServer(world, { host = '127.0.0.1', port, args = [], netns } = {}) {
    const command = ['node', fakeServerScript, '--host', host, '--port', String(port), ...args];
    const child = netns
        ? world.processes.start('ip', ['netns', 'exec', netns, ...command], { env: { PATH: process.env.PATH } })
        : world.processes.start(command[0], command.slice(1), { env: { PATH: process.env.PATH } });
    const url = `http://${host}:${port}`;
    await waitFor(`the fake shop server at ${url}`, async () => {
        if (child.exitCode !== null) throw new Error(`the fake server ended with ${child.exitCode}`);
        // A link just made up may drop the first packets: never wait long on one try.
        return (await fetch(`${url}/api/health`, { signal: AbortSignal.timeout(1000) })).status > 0;
    });
    return {
        url,
        child,
        async stop() {
            try {
                process.kill(-child.pid, 'SIGKILL');
            } catch {
                /* gone */
            }
            await child.exited;
        },
    };
}

// Counts every request that reaches an address, answering each like a healthy shop server would.
export async function requestCounter(t, host, port) {
    const seen = [];
    const server = http.createServer((req, res) => {
        seen.push(req.url);
        res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ service: 'velm-shop-server', status: 'ok' }));
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, resolve);
    });
    t.after(() => new Promise((resolve) => server.close(resolve)));
    return seen;
}

function run(command, args) {
    const result = spawnSync(command, args, { encoding: 'utf8' });
    if (result.status !== 0) {
        throw new Error(`${command} ${args.join(' ')}: ${result.stderr || result.error || result.status}`);
    }
}

let hostCount = 0;

// A test host: a network namespace of its own joined to ours by a veth pair, with 10.231.N.1 on
// our side and 10.231.N.2 inside. Made fresh for the test and removed after it.
export function testHost(t) {
    hostCount += 1;
    const tag = `${process.pid % 100000}x${hostCount}`;
    const name = `velm-e2e-${tag}`;
    const ours = `vlo${tag}`.slice(0, 15);
    const theirs = `vli${tag}`.slice(0, 15);
    const subnet = `10.231.${hostCount % 250}`;
    run('ip', ['netns', 'add', name]);
    t.after(() => {
        // Whatever still runs inside is ended first, so the namespace goes with its name.
        const pids = spawnSync('ip', ['netns', 'pids', name], { encoding: 'utf8' }).stdout ?? '';
        for (const pid of pids.split('\n').filter(Boolean)) {
            try {
                process.kill(Number(pid), 'SIGKILL');
            } catch {
                /* gone */
            }
        }
        spawnSync('ip', ['link', 'del', ours]);
        spawnSync('ip', ['netns', 'del', name]);
    });
    run('ip', ['link', 'add', ours, 'type', 'veth', 'peer', 'name', theirs, 'netns', name]);
    run('ip', ['addr', 'add', `${subnet}.1/30`, 'dev', ours]);
    run('ip', ['link', 'set', ours, 'up']);
    run('ip', ['-n', name, 'addr', 'add', `${subnet}.2/30`, 'dev', theirs]);
    run('ip', ['-n', name, 'link', 'set', theirs, 'up']);
    run('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
    return { netns: name, address: `${subnet}.2` };
}

// Reads what the page shows every intervalMs until done(state) holds, and answers every state seen.
export async function record(session, done, { timeoutMs = 30000, intervalMs = 100 } = {}) {
    const states = [];
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const state = { ...(await snapshot(session)), at: Date.now() };
        states.push(state);
        if (done(state)) return states;
        if (Date.now() > deadline) {
            throw new Error(`timed out; last state: ${JSON.stringify(state)}`);
        }
        await sleep(intervalMs);
    }
}

// Everything the page showed during the next ms milliseconds.
export async function observe(session, ms, intervalMs = 100) {
    const states = [];
    const end = Date.now() + ms;
    while (Date.now() < end) {
        states.push({ ...(await snapshot(session)), at: Date.now() });
        await sleep(intervalMs);
    }
    return states;
}
