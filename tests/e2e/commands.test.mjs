// Who may call the shell: the bootstrap page in the main window gets the seven commands (with
// their role rules) and the default facilities; a page of the server gets nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World } from './harness.mjs';

const REFUSED = 'refused: this page may not call the Velm shell';
const COMMANDS = [
    'get_config',
    'save_config',
    'connect',
    'server_status',
    'save_diagnostics',
    'server_output_tail',
    'boot_milestones',
    // Server discovery: the same rule as the seven.
    'discovered_servers',
    'follow_server',
];
const FACILITIES = [
    'host:app_name',
    'host:app_version',
    'host:app_identifier',
    'host:window_title',
    'host:window_inner_size',
    'host:window_state',
    'host:monitors',
];

// A rejection must reach the page as a plain string, never as an Error object.
function assertRejected(result, text, what) {
    assert.equal(result.ok, false, `${what} should be refused`);
    assert.equal(result.type, 'string', `${what}: the rejection is a plain string`);
    if (text !== undefined) assert.equal(result.error, text, what);
}

for (const role of ['client', 'tv']) {
    test(`${role}: the bootstrap page calls the seven commands with the role's rules`, { timeout: 120_000 }, async (t) => {
        const world = await World.create();
        t.after(() => world.cleanup());
        fs.mkdirSync(path.join(world.home, 'Desktop'));
        const session = await world.openShell(role);

        // Key order matters to the page: role first, unset fields null.
        const config = await session.evaluate(
            'window.__VELM_HOST__.invoke("get_config", {}).then((c) => JSON.stringify(c))',
        );
        assert.deepEqual(config, {
            ok: true,
            value: JSON.stringify({ role, serverUrl: null, serverLaunch: null }),
        });

        // Nothing listens on port 9 here; the address is only stored.
        const address = 'http://127.0.0.1:9';
        assert.deepEqual(
            await session.invoke('save_config', { config: { serverUrl: address, serverLaunch: null } }),
            { ok: true, value: null },
        );
        assert.deepEqual(await session.invoke('get_config', {}), {
            ok: true,
            value: { role, serverUrl: address, serverLaunch: null },
        });
        const saved = fs.readFileSync(world.configFile(role), 'utf8');
        assert.deepEqual(JSON.parse(saved), { serverUrl: address, serverLaunch: null });

        assert.deepEqual(await session.invoke('connect', {}), { ok: true, value: null });
        assert.deepEqual(await session.invoke('server_status', {}), {
            ok: true,
            value: 'not-started',
        });
        for (const command of ['server_output_tail', 'boot_milestones']) {
            assertRejected(await session.invoke(command, {}), 'no server output on this role', command);
        }
        const report = await session.invoke('save_diagnostics', {});
        assert.equal(report.ok, true, JSON.stringify(report));
        assert.equal(path.basename(report.value), report.value, 'a bare file name');
        assert.ok(fs.existsSync(path.join(world.home, 'Desktop', report.value)));

        // Malformed argument records are refused and the file keeps its content.
        const malformed = [
            {},
            { config: 'http://127.0.0.1:9' },
            { config: { serverUrl: 5, serverLaunch: null } },
            { config: { serverUrl: address, serverLaunch: 'weekly' } },
            { config: null },
        ];
        for (const args of malformed) {
            assertRejected(await session.invoke('save_config', args), undefined, JSON.stringify(args));
            assert.equal(fs.readFileSync(world.configFile(role), 'utf8'), saved, JSON.stringify(args));
        }

        // Names are matched exactly.
        for (const name of ['GET_CONFIG', 'get_config ', 'open_tv_window', 'host:nothing', '']) {
            assertRejected(await session.invoke(name, {}), 'unknown command', JSON.stringify(name));
        }
    });
}

test('tv: default facilities for the bootstrap page, nothing for a server page', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const server = await world.startFakeServer(['--health', 'down']);
    const session = await world.openShell('tv');

    const answers = {};
    for (const name of FACILITIES) {
        const answer = await session.invoke(name, {});
        assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
        answers[name] = answer.value;
    }
    assert.equal(answers['host:app_name'], 'Velm TV');
    assert.equal(answers['host:app_version'], '2.0.0');
    assert.equal(answers['host:app_identifier'], 'com.velm.tv');
    assert.equal(answers['host:window_title'], 'Velm TV');
    assert.ok(answers['host:monitors'].length >= 1);
    const listened = await session.evaluate(
        'window.__VELM_HOST__.listen("shell://server-status", () => {}).then((off) => typeof off)',
    );
    assert.deepEqual(listened, { ok: true, value: 'function' });

    await session.navigate(`${server}/tv`);
    assert.equal(await session.title(), 'Fake shop: /tv');
    for (const name of [...COMMANDS, ...FACILITIES, 'host:listen', 'no_such_command']) {
        assertRejected(await session.invoke(name, {}), REFUSED, `${name} from the server's page`);
    }
    const listen = await session.evaluate('window.__VELM_HOST__.listen("shell://server-status", () => {})');
    assertRejected(listen, REFUSED, 'listen from the server page');
    // The shell's channel lives in a script world of its own: a page cannot post to it by hand,
    // and a request it forges on the DOM is stamped with its real origin and refused.
    assert.equal(await session.execute('return typeof window.webkit;'), 'undefined');
    const forged = await session.evaluate(`new Promise((resolve) => {
        document.addEventListener("velm-bridge-reply", (e) => resolve(e.detail), { once: true });
        document.dispatchEvent(new CustomEvent("velm-bridge-request", { detail: JSON.stringify({
            id: -1, origin: "velm://localhost", command: "save_config",
            args: { config: { serverUrl: "http://127.0.0.1:9", serverLaunch: null } } }) }));
    })`);
    assert.equal(forged.ok, true);
    assert.deepEqual(JSON.parse(forged.value), { ok: false, error: REFUSED, id: -1 });
    assert.equal(fs.existsSync(world.configFile('tv')), false, 'nothing was written');
});

test('scheme: stored files only; unknown paths, traversals and other hosts are not found', { timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const session = await world.openShell('client');

    const fetched = await session.evaluate(`Promise.all(arguments[0].map((p) => fetch(p).then(
        async (r) => ({ path: p, status: r.status, body: await r.text(),
                        csp: r.headers.get("content-security-policy") }))))`, [[
        '/',
        '/index.html',
        '/nothing.html',
        '/../../../etc/passwd',
        '/%2e%2e/%2e%2e/etc/passwd',
        '/app.js/..%2f..%2fetc%2fpasswd',
        '/..%5cindex.html',
        '/bootstrap/index.html',
        '/index.html/',
    ]]);
    assert.equal(fetched.ok, true, JSON.stringify(fetched));
    const [root, index, ...missing] = fetched.value;
    assert.equal(root.status, 200);
    assert.equal(root.body, index.body, '"/" serves index.html');
    assert.match(root.body, /<html/);
    // Each page carries its own policy; the shell adds none.
    assert.equal(root.csp, null);
    for (const answer of missing) {
        assert.deepEqual({ status: answer.status, body: answer.body }, { status: 404, body: 'not found' }, answer.path);
    }

    for (const url of ['velm://elsewhere/index.html', 'velm://localhost:8080/index.html', 'velm://localhost/secret']) {
        await session.navigate(url);
        assert.equal(await session.execute('return document.body.innerText.trim();'), 'not found', url);
    }
    // Another host or port of the scheme is another origin: not the shell's page.
    for (const url of ['velm://elsewhere/', 'velm://localhost:8080/']) {
        await session.navigate(url);
        assertRejected(await session.invoke('get_config', {}), REFUSED, url);
    }
});
