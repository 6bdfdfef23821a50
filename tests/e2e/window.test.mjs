// Each role's main window: title, size, the bootstrap page, and the frozen identity global in
// every top-level document it shows (but not in frames).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ADMIN_SERVER, World, waitFor } from './harness.mjs';
import { XDisplay } from './native.mjs';

const ROLES = [
    { role: 'admin', title: 'Velm Admin', width: 1100, height: 800 },
    { role: 'client', title: 'Velm Client', width: 1024, height: 768 },
    { role: 'tv', title: 'Velm TV', width: 1280, height: 720 },
];

// Tries to change the global in every way a page could, then reads it again.
async function identityOf(session) {
    return session.execute(`
        const shell = window.__VELM_SHELL__;
        if (shell === undefined) return { missing: true };
        const before = JSON.stringify(shell);
        try { shell.role = "admin-by-page"; } catch (e) {}
        try { delete shell.version; } catch (e) {}
        try { shell.extra = 1; } catch (e) {}
        return { before, after: JSON.stringify(window.__VELM_SHELL__),
                 frozen: Object.isFrozen(window.__VELM_SHELL__) };`);
}

function assertIdentity(identity, role, where) {
    const expected = JSON.stringify({ version: '2.0.0', role });
    assert.deepEqual(identity, { before: expected, after: expected, frozen: true }, where);
}

for (const { role, title, width, height } of ROLES) {
    test(`${role}: main window, bootstrap page and identity global`, { timeout: 120_000 }, async (t) => {
        // A server that never reports healthy keeps the admin page from handing over.
        const world = await World.create({ fakeServerArgs: '--health down' });
        t.after(() => world.cleanup());
        const session = await world.openShell(role);
        const server = role === 'admin' ? ADMIN_SERVER : await world.startFakeServer(['--health', 'down']);

        assert.equal(await session.url(), 'velm://localhost/');
        assert.deepEqual(await session.invoke('host:window_title', {}), { ok: true, value: title });
        assert.deepEqual(await session.invoke('host:window_inner_size', {}), {
            ok: true,
            value: { width, height },
        });
        assert.equal(await session.execute('return window.innerWidth;'), width);
        const state = await session.invoke('host:window_state', {});
        assert.equal(state.value.fullscreen, false);
        assert.equal(state.value.maximized, false);
        assert.equal(state.value.visible, true);

        // What the X server shows, not WebKit's snapshot: the admin and client draw without GL
        // and the TV with WebKit's own choice, and each must still put its page on the screen.
        const x = new XDisplay(world);
        const window = await x.waitForWindow({ name: `^${title}$` });
        await waitFor('the page on the screen', () => {
            const colours = x.colours(window);
            const pixels = Object.values(colours).reduce((sum, n) => sum + n, 0);
            const share = (colour) => (colours[colour] ?? 0) / pixels;
            // The page's background around its white card.
            return share('#F4F5F7') > 0.4 && share('#FFFFFF') > 0.05;
        });

        assertIdentity(await identityOf(session), role, 'bootstrap page');
        await session.refresh();
        assertIdentity(await identityOf(session), role, 'bootstrap page after a reload');

        if (role === 'admin') {
            await waitFor('the admin shell to start its server', async () => {
                const response = await fetch(`${server}/api/health`);
                return response.status === 503;
            });
        }
        await session.navigate(`${server}/`);
        assert.equal(await session.title(), 'Fake shop: /');
        assertIdentity(await identityOf(session), role, "the server's page");
        await session.refresh();
        assert.equal(await session.title(), 'Fake shop: /');
        assertIdentity(await identityOf(session), role, "the server's page after a reload");

        // A frame inside the page is not a top-level document: the shell gives it nothing.
        const frame = await session.evaluate(`new Promise((resolve) => {
            const frame = document.createElement("iframe");
            frame.onload = () => resolve({
                shell: typeof frame.contentWindow.__VELM_SHELL__,
                host: typeof frame.contentWindow.__VELM_HOST__,
                title: frame.contentDocument.title });
            frame.src = "/tv";
            document.body.appendChild(frame);
        })`);
        assert.deepEqual(frame, {
            ok: true,
            value: { shell: 'undefined', host: 'undefined', title: 'Fake shop: /tv' },
        });
    });
}
