// Finding the shop server on the network: an admin machine in a network namespace of its own,
// joined to the test's by a veth pair, each side with its own avahi-daemon on a private system
// bus. The admin announces its server, signed, and withdraws it when the server stops; the
// client lists it, fills and saves it (pinning its key), and follows it to a new address; an
// announcer with no shop server behind it is listed but refused; impostors with the admin's
// identifier, a replayed announcement and a flood are neither followed nor hide the admin;
// names show as written; without any daemon the panel is as it always was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { World, fakeServerScript, run, shells, sleep, spawnSync, waitFor } from './harness.mjs';
import { click, snapshot, waitForPage } from './pages-support.mjs';

const ADMIN_HOST = 'velm-test-admin';
const CLIENT_HOST = 'velm-test-client';
const SERVICE = '_velm-shop._tcp';

function commandExists(name) {
    return spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
}

const skip =
    process.getuid?.() !== 0
        ? 'needs root for network namespaces and mounts'
        : process.env.VELM_E2E_IN_MOUNTNS !== '1'
          ? 'needs a mount namespace of its own (run through run-isolated.sh)'
          : ['avahi-daemon', 'avahi-publish', 'avahi-browse', 'dbus-daemon', 'nsenter'].find((c) => !commandExists(c))
            ? 'needs avahi-daemon, avahi-utils, dbus and util-linux'
            : false;

// A system bus whose default policy lets avahi-daemon own its name and everyone call it.
const SYSTEM_BUS_CONF = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

function avahiConf(hostName, iface) {
    return `[server]
host-name=${hostName}
use-ipv4=yes
use-ipv6=no
allow-interfaces=${iface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
`;
}

function mount(t, args, target) {
    run('mount', [...args, target]);
    t.after(() => spawnSync('umount', ['-l', target]));
}

// A /run of the test's own, in the test's mount namespace, with the folders daemons and
// network namespaces need: the machine's /run gets nothing, and sees nothing of it.
function privateRun(t) {
    mount(t, ['-t', 'tmpfs', 'velm-test-run'], '/run');
    for (const name of ['dbus', 'avahi-daemon', 'netns', 'lock', 'user']) fs.mkdirSync(`/run/${name}`);
    fs.symlinkSync('/dev/shm', '/run/shm');
}

let netCount = 0;

// The test's side (the client's) and the admin's side, each with a bus and an avahi-daemon.
// Answers { admin: run(command, args, options) in the admin's namespaces, adminAddress(n),
// moveAdmin(n) }.
async function discoveryNetwork(t, world, { nsswitch }) {
    netCount += 1;
    const tag = `${process.pid % 10000}d${netCount}`;
    const netns = `velm-disc-${tag}`;
    const ours = `vdt${tag}`.slice(0, 15);
    const theirs = `vdb${tag}`.slice(0, 15);
    const subnet = `10.233.${netCount % 250}`;
    const dir = path.join(world.root, 'discovery');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'system-bus.conf'), SYSTEM_BUS_CONF);
    fs.writeFileSync(path.join(dir, 'avahi-client.conf'), avahiConf(CLIENT_HOST, ours));
    fs.writeFileSync(path.join(dir, 'avahi-admin.conf'), avahiConf(ADMIN_HOST, theirs));

    // Registered first, so it runs before the private /run goes (hooks run in order).
    t.after(() => {
        const pids = spawnSync('ip', ['netns', 'pids', netns], { encoding: 'utf8' }).stdout ?? '';
        for (const pid of pids.split('\n').filter(Boolean)) {
            try {
                process.kill(Number(pid), 'SIGKILL');
            } catch {
                /* gone */
            }
        }
        spawnSync('ip', ['link', 'del', ours]);
        spawnSync('ip', ['netns', 'del', netns]);
    });
    // This side's /run and the hosts line the shell reads exist in the test's mount namespace
    // only.
    privateRun(t);
    const hosts = path.join(dir, 'nsswitch.conf');
    fs.writeFileSync(hosts, `passwd: files\ngroup: files\nhosts: ${nsswitch}\n`);
    mount(t, ['--bind', hosts], '/etc/nsswitch.conf');

    run('ip', ['netns', 'add', netns]);
    run('ip', ['link', 'add', ours, 'type', 'veth', 'peer', 'name', theirs, 'netns', netns]);
    run('ip', ['addr', 'add', `${subnet}.1/24`, 'dev', ours]);
    run('ip', ['link', 'set', ours, 'up']);
    run('ip', ['-n', netns, 'addr', 'add', `${subnet}.2/24`, 'dev', theirs]);
    run('ip', ['-n', netns, 'link', 'set', theirs, 'up']);
    run('ip', ['-n', netns, 'link', 'set', 'lo', 'up']);

    const daemon = ['--no-drop-root', '--no-chroot', '--no-rlimits', '-f'];
    world.processes.start('dbus-daemon', [`--config-file=${dir}/system-bus.conf`, '--nofork', '--nopidfile']);
    await waitFor('this side\'s system bus', () => fs.existsSync('/run/dbus/system_bus_socket'));
    const clientDaemon = world.processes.start('avahi-daemon', [...daemon, `${dir}/avahi-client.conf`], {
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    collect(clientDaemon, path.join(dir, 'avahi-client.log'));

    // The admin's side: its own mount namespace (ip netns exec makes one) holding its own bus
    // and daemon; everything of the admin's runs in it through nsenter.
    const holder = world.processes.start('ip', ['netns', 'exec', netns, 'sh', '-c',
        'mount -t tmpfs velm-test-run /run/dbus && mount -t tmpfs velm-test-avahi /run/avahi-daemon && ' +
        `{ dbus-daemon --config-file=${dir}/system-bus.conf --nofork --nopidfile & } && ` +
        'while [ ! -S /run/dbus/system_bus_socket ]; do sleep 0.05; done && ' +
        `exec avahi-daemon ${daemon.join(' ')} ${dir}/avahi-admin.conf`], { stdio: ['ignore', 'ignore', 'pipe'] });
    collect(holder, path.join(dir, 'avahi-admin.log'));
    const inAdmin = (command, args, options = {}) =>
        world.processes.start('nsenter', ['--target', String(holder.pid), '--mount', '--net', command, ...args], options);
    for (const [side, log] of [['this side', 'avahi-client.log'], ['the admin side', 'avahi-admin.log']]) {
        await waitFor(`avahi-daemon on ${side}`, () => fs.readFileSync(path.join(dir, log), 'utf8').includes('Server startup complete'));
    }
    return {
        subnet,
        inAdmin,
        adminAddress: (n) => `${subnet}.${n}`,
        // As a new lease from the router would: the old address goes, a new one comes.
        moveAdmin(from, to) {
            run('ip', ['-n', netns, 'addr', 'del', `${subnet}.${from}/24`, 'dev', theirs]);
            run('ip', ['-n', netns, 'addr', 'add', `${subnet}.${to}/24`, 'dev', theirs]);
        },
        addAddress: (n) => run('ip', ['-n', netns, 'addr', 'add', `${subnet}.${n}/24`, 'dev', theirs]),
        removeAddress: (n) => run('ip', ['-n', netns, 'addr', 'del', `${subnet}.${n}/24`, 'dev', theirs]),
        daemonLog: () => fs.readFileSync(path.join(dir, 'avahi-admin.log'), 'utf8'),
    };
}

function collect(child, file) {
    fs.writeFileSync(file, '');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => fs.appendFileSync(file, chunk));
}

// The shop services this side's daemon knows now, resolved: [{name, address, port, text}].
function browse() {
    const out = run('avahi-browse', ['-rpt', SERVICE], {}, 15000);
    return out
        .split('\n')
        .filter((line) => line.startsWith('='))
        .map((line) => {
            const f = line.split(';');
            return { name: f[3], host: f[6], address: f[7], port: Number(f[8]), text: f[9] };
        });
}

// The TXT record of avahi-browse's parsable output as [[key, value]...].
function txtPairs(text) {
    return Array.from(text.matchAll(/"([^"=]*)=([^"]*)"/g), (m) => [m[1], m[2]]);
}

// The admin shell in its namespaces, its server answering on every address there.
function startAdmin(world, net, serverArgs) {
    const admin = net.inAdmin(shells.admin, [], {
        env: { ...world.env, VELM_FAKE_SERVER_ARGS: `--boot --host 0.0.0.0 ${serverArgs}` },
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    admin.output = '';
    admin.stderr.setEncoding('utf8');
    admin.stderr.on('data', (chunk) => (admin.output += chunk));
    return admin;
}

function adminServerId(world) {
    return fs.readFileSync(path.join(world.dataHome, 'com.velm.admin', 'server-id'), 'utf8').trim();
}

// The technician panel's list as the page shows it: [{text, url, name, verified}] of the
// buttons; name is the isolated name element as laid out ({tag, text, bidi}).
async function listed(session) {
    return session.execute(`
        const section = document.getElementById("discovery");
        if (!section || section.getClientRects().length === 0) return null;
        return Array.from(document.querySelectorAll("#discovery-list button"), (b) => {
            const name = b.querySelector(".server-choice-name");
            return { text: b.textContent, url: b.dataset.url,
                verified: !b.querySelector(".server-choice-unverified"),
                name: name && { tag: name.tagName, text: name.textContent,
                    bidi: getComputedStyle(name).unicodeBidi } };
        });`);
}

// Ends a child started in the admin's namespaces, with everything it started.
function stop(child) {
    try {
        process.kill(-child.pid, 'SIGKILL');
    } catch {
        /* gone */
    }
    return child.exited;
}

test('the admin announces its server signed; the client lists, fills, saves, pins and follows it to a new address; impostors, a replay and a flood are refused', { skip, timeout: 240_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const net = await discoveryNetwork(t, world, { nsswitch: 'files dns' });
    const admin = startAdmin(world, net, '');
    // Announced with the admin's identifier, once its listener is up.
    const announced = await waitFor('the admin\'s announcement', () =>
        browse().find((s) => s.port === 4200 && s.address === net.adminAddress(2)), { timeoutMs: 30000 });
    const id = adminServerId(world);
    assert.match(id, /^[0-9a-f]{32}$/);
    assert.equal(announced.host, `${ADMIN_HOST}.local`);
    assert.match(announced.text, new RegExp(`"id=${id}"`));
    assert.match(announced.text, /"version=\d+\.\d+\.\d+[^"]*"/);
    // Signed: its key, its addresses, a number and the signature, each in a string of its own.
    const first = Object.fromEntries(txtPairs(announced.text));
    assert.match(first.key, /^[0-9a-f]{64}$/);
    assert.equal(first.addr, net.adminAddress(2));
    assert.match(first.seq, /^[1-9][0-9]*$/);
    assert.match(first.sig, /^[0-9a-f]{128}$/);
    const keyFile = path.join(world.dataHome, 'com.velm.admin', 'server-key');
    assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);

    // Something else announces the same service, with the same identifier even, and has a web
    // server behind it that is not the shop server.
    net.inAdmin('node', [fakeServerScript, '--host', '0.0.0.0', '--port', '4300', '--health', 'foreign'],
        { env: { PATH: process.env.PATH } });
    net.inAdmin('avahi-publish', ['-s', 'Not a shop', SERVICE, '4300', `id=${id}`, 'version=9.9.9']);

    const session = await world.openShell('client');
    await waitForPage(session, 'the technician panel', (s) => s.technician);
    const adminUrl = `http://${net.adminAddress(2)}:4200`;
    const impostorUrl = `http://${net.adminAddress(2)}:4300`;
    const entries = await waitFor('both announcements in the list', async () => {
        const list = await listed(session);
        return list && list.length === 2 ? list : false;
    }, { timeoutMs: 20000 });
    assert.deepEqual(entries.map((e) => e.url), [adminUrl, impostorUrl], 'the signed one first');
    for (const entry of entries) assert.ok(entry.text.startsWith(`${ADMIN_HOST} ${net.adminAddress(2)}:`), entry.text);
    assert.deepEqual(entries.map((e) => e.verified), [true, false]);
    assert.match(entries[1].text, / not verified$/);

    // The impostor fills the field like any entry, and the identity check refuses it.
    await click(session, `#discovery-list button[data-url="${impostorUrl}"]`);
    assert.equal((await snapshot(session)).input, impostorUrl);
    await click(session, '#test-connection-btn');
    await waitForPage(session, 'the test verdict', (s) => s.testResult === 'Something else answered.');

    // Keyboard: the entries are reached with Tab from the page's start, like every button.
    const focusable = await session.execute(`
        return Array.from(document.querySelectorAll("#discovery-list button"), (b) => b.tabIndex >= 0 && !b.disabled);`);
    assert.deepEqual(focusable, [true, true]);

    await click(session, `#discovery-list button[data-url="${adminUrl}"]`);
    assert.equal((await snapshot(session)).input, adminUrl, 'this machine has no mdns in its hosts line');
    await click(session, '#save-btn');
    const landed = await waitForPage(session, 'the handover to the admin', (s) => !s.href.startsWith('velm:'));
    assert.equal(landed.href, `${adminUrl}/`);
    const saved = JSON.parse(fs.readFileSync(world.configFile('client'), 'utf8'));
    assert.deepEqual(saved, { serverUrl: adminUrl, serverLaunch: null, announcedServerId: id,
        announcedServerKey: first.key, announcedServerSeen: Number(first.seq) });

    // The admin machine gets another address while the shop is closed (a new lease after a
    // power cut); the client starts again with the address it saved, finds the same server
    // announced elsewhere and follows it.
    await session.close();
    await waitFor('the first client to end', () => world.shellPids('client').length === 0);
    net.moveAdmin(2, 3);
    const movedUrl = `http://${net.adminAddress(3)}:4200`;
    await waitFor('the announcement at the new address', () =>
        browse().some((s) => s.port === 4200 && s.address === net.adminAddress(3)), { timeoutMs: 30000 });
    const restarted = Date.now();
    const again = await world.openShell('client');
    const followed = await waitForPage(again, 'the handover at the new address',
        (s) => s.href === `${movedUrl}/`, { timeoutMs: 60000 }).catch((error) => {
        throw new Error(`${error.message}; the shell said: ${world.shellOutput.slice(-3000)}`);
    });
    // The saved address fails (at most the 3 s probe), the announcement may need one retry
    // cycle of 5 s to come in: the handover comes well within two.
    t.diagnostic(`followed ${Date.now() - restarted} ms after the start`);
    assert.equal(followed.title, 'Fake shop: /');
    const afterMove = JSON.parse(fs.readFileSync(world.configFile('client'), 'utf8'));
    assert.ok(afterMove.announcedServerSeen > Number(first.seq), 'the moved announcement is newer');
    assert.deepEqual(afterMove, { serverUrl: movedUrl, serverLaunch: null, announcedServerId: id,
        announcedServerKey: first.key, announcedServerSeen: afterMove.announcedServerSeen });
    assert.match(world.shellOutput, new RegExp(`velm: the shop server moved from ${adminUrl} to ${movedUrl}; the new address is saved`));
    assert.doesNotMatch(world.shellOutput, new RegExp(`to ${impostorUrl.replace('.2:', '.3:')}`));
    assert.doesNotMatch(admin.output, /not announced|unsigned/);

    // The admin goes down. Someone else on the LAN announces its identifier from an address of
    // its own with a shop server's answers behind it; another announces it at 127.0.0.1, where
    // another user of this machine runs something on port 4200; a third replays the admin's
    // first announcement, signature and all, from the admin's old address, answering there as
    // the shop server; one more has a name in another script with a right-to-left override;
    // and 70 more flood the list. All of it before the client starts.
    await again.close();
    await waitFor('the second client to end', () => world.shellPids('client').length === 0);
    await stop(admin);
    await waitFor('nothing answering at the admin\'s address', async () =>
        (await fetch(`${movedUrl}/api/health`, { signal: AbortSignal.timeout(2000) }).catch(() => null)) === null,
    { timeoutMs: 30000, intervalMs: 500 });
    await waitFor('the admin\'s announcement gone', () => !browse().some((s) => s.port === 4200 && s.address === net.adminAddress(3)),
        { timeoutMs: 30000, intervalMs: 500 });
    net.addAddress(2);
    net.addAddress(4);
    const lan = [
        // Shop answers on the impostors' addresses only: nothing answers at the admin's.
        ...[2, 4].map((n) => net.inAdmin('node', [fakeServerScript, '--host', net.adminAddress(n), '--port', '4200'],
            { env: { PATH: process.env.PATH } })),
        net.inAdmin('avahi-publish', ['-a', '-R', 'laptop.local', net.adminAddress(4)]),
        net.inAdmin('avahi-publish', ['-s', '-H', 'laptop.local', 'Shop', SERVICE, '4200', `id=${id}`, 'version=9.9.9']),
        net.inAdmin('avahi-publish', ['-a', '-R', 'loopy.local', '127.0.0.1']),
        net.inAdmin('avahi-publish', ['-s', '-H', 'loopy.local', 'Loopy', SERVICE, '4200', `id=${id}`, 'version=9.9.9']),
        net.inAdmin('avahi-publish', ['-a', '-R', 'replay.local', net.adminAddress(2)]),
        net.inAdmin('avahi-publish', ['-s', '-H', 'replay.local', ADMIN_HOST, SERVICE, '4200',
            ...txtPairs(announced.text).map(([k, v]) => `${k}=${v}`)]),
        net.inAdmin('avahi-publish', ['-a', '-R', 'evil-\u202Ename.local', net.adminAddress(4)]),
        net.inAdmin('avahi-publish', ['-s', '-H', 'evil-\u202Ename.local', 'Evil', SERVICE, '4304']),
    ];
    const squatter = world.processes.start('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
        process.execPath, fakeServerScript, '--host', '127.0.0.1', '--port', '4200'], { env: { PATH: process.env.PATH } });
    const flood = Array.from({ length: 70 }, (_, i) =>
        net.inAdmin('avahi-publish', ['-s', `Flood ${i}`, SERVICE, String(5000 + i)]));
    await waitFor('the impostors and the flood announced', () => {
        const found = browse();
        return found.length >= 74 && found.some((s) => s.address === '127.0.0.1') &&
            found.some((s) => s.host.startsWith('evil')) && found.some((s) => s.host === 'replay.local');
    }, { timeoutMs: 60000, intervalMs: 1000 });
    await waitFor('the squatter on this side\'s port 4200', async () =>
        (await fetch('http://127.0.0.1:4200/api/health').catch(() => null))?.ok === true);

    const third = await world.openShell('client');
    await waitForPage(third, 'the saved address given up', (s) => s.fallback, { timeoutMs: 60000 }).catch((error) => {
        throw new Error(`${error.message}; the shell said: ${world.shellOutput.slice(-3000)}`);
    });
    assert.ok((await snapshot(third)).href.startsWith('velm:'), 'no handover anywhere');
    assert.deepEqual(JSON.parse(fs.readFileSync(world.configFile('client'), 'utf8')), afterMove, 'nothing followed');
    assert.equal(world.shellOutput.match(/the shop server moved/g).length, 1);

    await third.execute('location.hash = "#technician";');
    await waitForPage(third, 'the technician panel', (s) => s.technician);
    const laptopUrl = `http://${net.adminAddress(4)}:4200`;
    const replayUrl = `http://${net.adminAddress(2)}:4200`;
    const evilUrl = `http://${net.adminAddress(4)}:4304`;
    const seen = new Map();
    await waitFor('the impostor, the replay and the name in the list', async () => {
        const list = (await listed(third)) ?? [];
        assert.ok(list.length <= 64, `a bounded list: ${list.length}`);
        for (const entry of list) seen.set(entry.url, entry);
        return [laptopUrl, replayUrl, evilUrl].every((url) => seen.has(url));
    }, { timeoutMs: 60000, intervalMs: 500 });
    assert.equal(seen.get(laptopUrl).verified, false, 'the admin\'s id under no key of the admin\'s');
    assert.equal(seen.get(replayUrl).verified, true, 'the admin\'s own signature, only older');
    assert.deepEqual(seen.get(evilUrl).name, { tag: 'BDI', text: 'evil-\u202Ename', bidi: 'isolate' });
    assert.ok(![...seen.keys()].some((url) => url.includes('127.0.0.1')), 'loopback is never offered');

    // The admin comes back at its address while the flood is still there: the list finds it,
    // first and verified, and keeps it after the flood goes.
    for (const child of lan) await stop(child);
    await stop(squatter);
    net.removeAddress(2);
    net.removeAddress(4);
    const back = startAdmin(world, net, '');
    const pinnedFirst = async () => {
        const list = await listed(third);
        return list?.[0]?.url === movedUrl && list[0].verified;
    };
    await waitFor('the admin listed again during the flood', pinnedFirst, { timeoutMs: 60000, intervalMs: 500 });
    for (const child of flood) await stop(child);
    await waitFor('the flood gone', async () =>
        ((await listed(third)) ?? []).every((e) => Number(new URL(e.url).port) < 5000), { timeoutMs: 60000, intervalMs: 500 });
    assert.ok(await pinnedFirst(), 'still listed after the flood went');
    assert.doesNotMatch(back.output, /not announced|unsigned/);
});

test('the client fills the .local name where this machine resolves it; the announcement goes when the server stops', { skip, timeout: 150_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    const net = await discoveryNetwork(t, world, { nsswitch: 'files mdns4_minimal [NOTFOUND=return] dns' });
    // The server ends by itself with code 0 and stays stopped.
    const admin = startAdmin(world, net, '--exit-after-ms 30000 --exit-code 0');
    const session = await world.openShell('client');
    await waitForPage(session, 'the technician panel', (s) => s.technician);
    // An older admin's announcement, unsigned, from the same machine: offered by name. The signed
    // one goes by the number it signed, its name only shown.
    const older = net.inAdmin('avahi-publish', ['-s', 'Older admin', SERVICE, '4200']);
    const localUrl = `http://${ADMIN_HOST}.local:4200`;
    const signedUrl = `http://${net.adminAddress(2)}:4200`;
    const both = await waitFor('both in the list', async () => {
        const list = await listed(session);
        return list?.some((e) => e.url === localUrl) && list.some((e) => e.url === signedUrl) ? list : false;
    }, { timeoutMs: 25000 });
    assert.deepEqual(both.map((e) => [e.url, e.verified, e.name.text]),
        [[signedUrl, true, ADMIN_HOST], [localUrl, false, ADMIN_HOST]]);
    await click(session, `#discovery-list button[data-url="${localUrl}"]`);
    await click(session, '#save-btn');
    const landed = await waitForPage(session, 'the handover by name', (s) => !s.href.startsWith('velm:'));
    assert.equal(landed.href, `${localUrl}/`, 'the name resolved through this side\'s daemon');
    assert.equal(landed.title, 'Fake shop: /');
    await stop(older);

    await waitFor('the announcement withdrawn once the server stopped', () =>
        !browse().some((s) => s.port === 4200), { timeoutMs: 60000, intervalMs: 500 });
    assert.equal(admin.exitCode, null, 'the admin shell itself still runs');
});

test('without any discovery daemon the panel works as it always did, and each shell says so once', { skip, timeout: 120_000 }, async (t) => {
    const world = await World.create();
    t.after(() => world.cleanup());
    // No system bus at all on this side.
    privateRun(t);
    const server = await world.startFakeServer();

    const admin = world.startShell('admin', [], { VELM_FAKE_SERVER_ARGS: '--boot' });
    let adminOutput = '';
    admin.stderr.setEncoding('utf8');
    admin.stderr.on('data', (chunk) => (adminOutput += chunk));

    const session = await world.openShell('client');
    await waitForPage(session, 'the technician panel', (s) => s.technician).catch(async (e) => {
        throw new Error(`${e.message}; ${JSON.stringify(await snapshot(session))}; ${world.shellOutput.slice(-3000)}`);
    });
    await sleep(2500); // a refresh of the list has come and gone
    assert.equal(await listed(session), null, 'no list: the panel as it always was');
    await session.execute(`document.getElementById("server-url-input").value = arguments[0];`, [server]);
    await click(session, '#save-btn');
    const landed = await waitForPage(session, 'the handover', (s) => !s.href.startsWith('velm:'));
    assert.equal(landed.href, `${server}/`);
    assert.deepEqual(JSON.parse(fs.readFileSync(world.configFile('client'), 'utf8')), { serverUrl: server, serverLaunch: null });
    const said = world.shellOutput.match(/velm: no shop servers can be found on the network: .*/g) ?? [];
    assert.equal(said.length, 1, world.shellOutput.slice(-2000));

    await waitFor('the admin\'s line', () => /velm: the shop server is not announced on the network: /.test(adminOutput), { timeoutMs: 30000 });
    assert.equal(adminOutput.match(/not announced on the network/g).length, 1);
    assert.equal(admin.exitCode, null);
});
