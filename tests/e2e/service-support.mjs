// A systemd user manager of a test's own, and the shell's units under it (see
// service-systemd.test.mjs and bench/service_restart.mjs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { alive, buildDir, shells, waitFor } from './harness.mjs';

export function canFakeBoot() {
    if (process.env.VELM_E2E_IN_MOUNTNS !== '1') return 'no private mount namespace (run through run-isolated.sh as root)';
    if (process.getuid?.() !== 0) return 'mounting needs root';
    if (!fs.existsSync('/lib/systemd/systemd')) return 'no /lib/systemd/systemd (Debian package systemd)';
    return null;
}

// A user manager of our own; units in the world's ~/.config/systemd/user.
export async function startUserManager(world, extraEnv = {}) {
    // WebKit's sandbox started under this root user manager leaves an empty /.flatpak-info on
    // the machine's root file system, which a mount namespace does not keep apart. Every GTK and
    // WebKit process started after it would take itself for a Flatpak (no _NET_WM_PID, web
    // processes asked of a portal that is not there): it goes as soon as it shows.
    const strayFlatpakInfo = '/.flatpak-info';
    const keepsFlatpakInfo = fs.existsSync(strayFlatpakInfo);
    const sweep = () => {
        if (!keepsFlatpakInfo) fs.rmSync(strayFlatpakInfo, { force: true });
    };
    const sweeper = setInterval(sweep, 20);
    sweeper.unref();
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'mode=755', 'velm-run', '/run/systemd']);
    fs.mkdirSync('/run/systemd/system', { recursive: true });
    const unitDir = path.join(world.configHome, 'systemd', 'user');
    fs.mkdirSync(unitDir, { recursive: true });
    const log = path.join(world.root, 'systemd.log');
    const out = fs.openSync(log, 'a');
    const env = {
        ...world.env,
        // WebKit asks the session bus for the accessibility bus at the first web view; on this
        // test's bus, with the manager on it, that call goes unanswered for its 30 s timeout.
        // A desktop's at-spi answers it; the test names none instead.
        AT_SPI_BUS_ADDRESS: 'unix:path=/nonexistent',
        ...extraEnv,
    };
    // No core files from the crashes this test makes.
    // A control group of its own, so that two managers of parallel test runs never take the
    // same group for their units (cgroup v1's name=systemd hierarchy, else v2's).
    const group = `velm-e2e-${process.pid}-${Date.now()}`;
    const root = fs.existsSync('/sys/fs/cgroup/systemd/cgroup.procs') ? '/sys/fs/cgroup/systemd' : '/sys/fs/cgroup';
    const script = `mkdir "${root}/${group}" && echo $$ >"${root}/${group}/cgroup.procs" || exit 1; ` +
        'ulimit -c 0; exec /lib/systemd/systemd --user --log-target=console --log-level=info';
    const manager = world.processes.start('sh', ['-c', script], {
        env,
        stdio: ['ignore', out, out],
    });
    const systemctl = (...args) =>
        execFileSync('systemctl', ['--user', ...args], { env, encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'pipe'] }).trim();
    await waitFor('the user manager', () => {
        try {
            return systemctl('is-system-running').length > 0;
        } catch (error) {
            return /running|degraded|starting/.test(String(error.stdout ?? '')) || manager.exitCode !== null;
        }
    }, { timeoutMs: 30000 });
    assert.equal(manager.exitCode, null, fs.readFileSync(log, 'utf8'));
    // Stops every unit (the shells are the manager's children, not the test's) and the manager.
    const stop = async () => {
        try {
            systemctl('exit');
        } catch {}
        await Promise.race([manager.exited, new Promise((resolve) => setTimeout(resolve, 30000))]);
        // Empty once the manager and its units have gone; its own sub-groups first.
        const groups = [];
        const walk = (dir) => {
            for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
                if (entry.isDirectory()) walk(path.join(dir, entry.name));
            }
            groups.push(dir);
        };
        try {
            walk(path.join(root, group));
            for (const dir of groups) fs.rmdirSync(dir);
        } catch {}
        try {
            execFileSync('umount', ['-l', '/run/systemd']);
        } catch {}
        clearInterval(sweeper);
        sweep();
    };
    return { manager, systemctl, unitDir, log, stop };
}

// The unit files as built, with ExecStart at the built shell, plus a session target.
// program: what ExecStart runs instead of the built shell.
export function installUnits(unitDir, role, program = shells[role]) {
    const built = path.join(buildDir, 'packaging', 'systemd');
    const service = fs.readFileSync(path.join(built, `velm-${role}.service`), 'utf8')
        .replace(/^ExecStart=.*$/m, `ExecStart=${program}`);
    fs.writeFileSync(path.join(unitDir, `velm-${role}.service`), service);
    fs.copyFileSync(path.join(built, `velm-${role}-retry.timer`), path.join(unitDir, `velm-${role}-retry.timer`));
    // What a desktop's session does: its own target binds graphical-session.target.
    fs.writeFileSync(path.join(unitDir, 'velm-test-session.target'),
        '[Unit]\nDescription=Test desktop session\nBindsTo=graphical-session.target\nBefore=graphical-session.target\n');
}

export function unitValue(systemctl, unit, property) {
    return systemctl('show', '-p', property, '--value', unit);
}

// Requests of the TV page's script (--report-identity): the page shown, its script run.
export function tvPageShownSince(requestLog, sinceMs) {
    if (!fs.existsSync(requestLog)) return null;
    return fs.readFileSync(requestLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .find((r) => r.url.startsWith('/api/identity') && r.ms >= sinceMs) ?? null;
}


// kill -SEGV as a person would send it. Once the engine's JavaScript runtime has started in the
// shell's process it keeps a SIGSEGV handler for its own faults; a signal sent with kill() is
// not one of them, and the handler only puts the default action back: the first one is
// swallowed, the second ends the process, as a real fault would at once. Answers how many it took.
export async function crashWithSigsegv(pid) {
    for (let sent = 1; sent <= 3; sent++) {
        process.kill(pid, 'SIGSEGV');
        for (let i = 0; i < 30 && alive(pid); i++) await new Promise((resolve) => setTimeout(resolve, 10));
        if (!alive(pid)) return sent;
    }
    throw new Error(`pid ${pid} survived three SIGSEGV`);
}
