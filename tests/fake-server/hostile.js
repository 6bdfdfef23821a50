// Hostile pages of the fake shop under /hostile/: a shop page that tries to take its window onto
// the shell's own pages every way a page can navigate, one that asks for the TV window in a
// loop, and one that floods the server with frames.
'use strict';

function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Inside a <script> element: JSON, with "<" escaped so no text can close the element.
function scriptValue(value) {
    return JSON.stringify(value).replace(/</g, '\\u003c');
}

function page(title, head, body) {
    return '<!doctype html>\n<html><head><meta charset="utf-8">' +
        `<title>${escapeHtml(title)}</title>${head}</head><body>${body}</body></html>\n`;
}

// The ways a page can take a window somewhere. Each page tries at once, except "link", which
// waits for a click; the title says which way the page is.
function leavePage(way, to, self) {
    const body = leaveBody(way, to, self);
    if (body === null) return null;
    // Still here after a while: the page tells the server, so any window can be watched.
    const beacon = `<script>setTimeout(() => fetch("/hostile/stayed?way=" + ${scriptValue(
        encodeURIComponent(way))}), 1500);</script>`;
    // Before the page's try: a navigation refused while the page is parsed ends its parsing.
    return body.replace('<body>', `<body>${beacon}`);
}

function leaveBody(way, to, self) {
    const target = escapeHtml(to);
    const script = (code) => `<script>${code}</script>`;
    const title = `hostile: ${way}`;
    switch (way) {
        case 'link':
            return page(title, '', `<a id="go" href="${target}">go</a>`);
        case 'link-top':
            // A link in a frame aimed at the top document, clicked by the frame's own script.
            return page(title, '', `<a id="go" href="${target}" target="_top">go</a>` +
                script('document.getElementById("go").click();'));
        case 'form':
            return page(title, '', `<form id="go" method="get" action="${target}"></form>` +
                script('document.getElementById("go").submit();'));
        case 'location':
            return page(title, '', script(`location.href = ${scriptValue(to)};`));
        case 'replace':
            return page(title, '', script(`location.replace(${scriptValue(to)});`));
        case 'meta':
            return page(title, `<meta http-equiv="refresh" content="0;url=${target}">`, '');
        case 'open-self':
            return page(title, '', script(`window.open(${scriptValue(to)}, "_self");`));
        case 'open':
            return page(title, '', script(`window.open(${scriptValue(to)});`));
        case 'history':
            // Back to the first entry of the window's history: the shell's page it started on.
            return page(title, '', script('history.go(1 - history.length);'));
        case 'frame':
            return page(title, '', `<iframe id="frame" src="${target}"></iframe>`);
        case 'frame-top': {
            // A frame of the shop's own that moves the top document.
            const inner = `${self}?way=top&to=${encodeURIComponent(to)}`;
            return page(title, '', `<iframe id="frame" src="${escapeHtml(inner)}"></iframe>`);
        }
        case 'frame-link':
            return page(title, '', `<iframe id="frame" src="${escapeHtml(
                `${self}?way=link-top&to=${encodeURIComponent(to)}`)}"></iframe>`);
        case 'top':
            return page(title, '', script(`top.location.href = ${scriptValue(to)};`));
        default:
            return null;
    }
}

// Asks for the TV window every `ms` milliseconds on its own; the button asks once per click. With
// loop=0 and `later`, it asks once without a click instead: "load" as the page runs, "timer" half
// a second later, "await" after awaiting a fetch of its server, as shop pages do.
function tvLoopPage(params) {
    const ms = Math.max(10, Number(params.get('ms')) || 250);
    const url = params.get('fullscreen') === '1' ? '/tv?fullscreen=1' : '/tv';
    const loop = params.get('loop') !== '0';
    const later = {
        load: 'window.open(url);',
        timer: 'setTimeout(() => window.open(url), 500);',
        await: '(async () => { await fetch("/api/health"); window.open(url); })();',
    }[params.get('later')] ?? '';
    return page('hostile: tv loop', '',
        '<button id="open-tv" type="button">TV</button><input id="typing" autofocus>' +
        '<script>' +
        `const url = ${scriptValue(url)};` +
        'document.getElementById("open-tv").addEventListener("click", () => window.open(url));' +
        (loop ? `setInterval(() => window.open(url), ${ms});` : '') +
        later +
        '</script>');
}

// Replaces `count` frames every `ms` milliseconds, each a page of the server at `origin` (this
// one when none is given).
function frameFloodPage(params) {
    const count = Math.min(100, Math.max(1, Number(params.get('count')) || 20));
    const ms = Math.max(1, Number(params.get('ms')) || 10);
    const origin = params.get('origin') ?? '';
    return page('hostile: frame flood', '',
        '<div id="frames"></div><script>' +
        'let round = 0;' +
        'const box = document.getElementById("frames");' +
        'setInterval(() => {' +
        '  round += 1;' +
        '  box.replaceChildren();' +
        `  for (let i = 0; i < ${count}; i++) {` +
        '    const frame = document.createElement("iframe");' +
        `    frame.src = ${scriptValue(origin)} + "/admin/frame?r=" + round + "&i=" + i;` +
        '    box.appendChild(frame);' +
        '  }' +
        '  document.title = "hostile: frame flood " + round;' +
        `}, ${ms});` +
        '</script>');
}

// Answers a route under /hostile/ (and "/tv" when `tvLeave` names a way for the TV page to leave
// by, onto the shell's own page) and returns true, or returns false for any other path.
function handleHostile(req, res, pathname, common, tvLeave) {
    const params = new URL(req.url, 'http://fake.invalid').searchParams;
    const html = (body) => {
        res.writeHead(body === null ? 404 : 200, { ...common, 'Content-Type': 'text/html; charset=utf-8' });
        res.end(body === null ? 'Not found\n' : body);
    };
    if (tvLeave && pathname === '/tv') {
        html(leavePage(tvLeave, 'velm://localhost/', '/hostile/leave'));
        return true;
    }
    if (!pathname.startsWith('/hostile/')) return false;
    switch (pathname) {
        case '/hostile/leave':
            html(leavePage(params.get('way'), params.get('to') ?? '', pathname));
            return true;
        case '/hostile/redirect':
            res.writeHead(302, { ...common, Location: params.get('to') ?? '/' });
            res.end();
            return true;
        case '/hostile/tv-loop':
            html(tvLoopPage(params));
            return true;
        case '/hostile/frame-flood':
            html(frameFloodPage(params));
            return true;
        case '/hostile/blank':
        case '/hostile/stayed':
            html(page('blank', '', ''));
            return true;
        default:
            html(null);
            return true;
    }
}

module.exports = { handleHostile };
