// Download routes of the fake shop under /download/: attachments with any name, large files
// served fast or slowly, a transfer cut half-way, and a page that starts downloads.
'use strict';

const MAX_BYTES = 8 * 1024 * 1024 * 1024;
const CHUNK_BYTES = 1024 * 1024;

// The file's bytes depend only on their offset, so a test can check a saved file was whole.
function contentByte(offset) {
    return (offset * 7 + 3) % 251;
}

function contentChunk(offset, length) {
    const chunk = Buffer.allocUnsafe(length);
    for (let i = 0; i < length; i++) chunk[i] = contentByte(offset + i);
    return chunk;
}

// RFC 6266/5987: filename* carries any text, the plain filename an ASCII stand-in.
function contentDisposition(name) {
    const encoded = encodeURIComponent(name).replace(
        /['()*]/g,
        (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase()
    );
    const ascii = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
    return `attachment; filename="${ascii}"; filename*=UTF-8''${encoded}`;
}

function number(params, name, fallback, max = MAX_BYTES) {
    const text = params.get(name);
    if (text === null) return fallback;
    if (!/^[0-9]+$/.test(text) || Number(text) > max) return NaN;
    return Number(text);
}

// The page a test loads to start downloads as a page would: links it can click.
function linksPage(params) {
    const links = params
        .getAll('href')
        .map((href, i) => {
            const safe = href.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
            return `<a id="link-${i}" href="${safe}">download ${i}</a>`;
        })
        .join('\n');
    return '<!doctype html>\n<html><head><meta charset="utf-8"><title>Downloads</title></head>' +
        `<body>\n${links}\n</body></html>\n`;
}

// A hostile page: one hidden frame every `every` ms, each loading the next href in turn (one or
// more) with "&n=<i>" added (so each is a new download), `count` of them (0: until the page goes).
function floodPage(params) {
    const given = params.getAll('href');
    const hrefs = JSON.stringify(given.length > 0 ? given : ['/download/file']).replace(/</g, '\\u003c');
    const every = Math.max(1, Number(params.get('every')) || 50);
    const count = Math.max(0, Number(params.get('count')) || 0);
    return '<!doctype html>\n<html><head><meta charset="utf-8"><title>Flood</title></head><body>\n' +
        '<p id="started">0</p>\n<script>\n' +
        `const hrefs = ${hrefs}, every = ${every}, count = ${count};\n` +
        'let n = 0;\n' +
        'const timer = setInterval(() => {\n' +
        '    const href = hrefs[n % hrefs.length];\n' +
        '    const frame = document.createElement("iframe");\n' +
        '    frame.hidden = true;\n' +
        '    frame.src = href + (href.includes("?") ? "&" : "?") + "n=" + n;\n' +
        '    document.body.appendChild(frame);\n' +
        '    document.getElementById("started").textContent = String(++n);\n' +
        '    if (count > 0 && n >= count) clearInterval(timer);\n' +
        '}, every);\n' +
        '</script>\n</body></html>\n';
}

// Writes bytes [from, to) a chunk at a time (the first one headBytes long when given), waiting
// for the socket to drain, with a pause between chunks when asked; resolves false when the client
// went away.
async function stream(res, from, to, chunkBytes, pauseMs, headBytes = 0) {
    let offset = from;
    while (offset < to) {
        if (res.destroyed) return false;
        const size = offset === from && headBytes > 0 ? headBytes : chunkBytes;
        const length = Math.min(size, to - offset);
        const more = res.write(contentChunk(offset, length));
        offset += length;
        if (!more) await new Promise((resolve) => res.once('drain', resolve).once('close', resolve));
        if (pauseMs > 0 && offset < to) await new Promise((resolve) => setTimeout(resolve, pauseMs));
    }
    return !res.destroyed;
}

// Handles /download/... and answers true, or leaves every other path alone.
//   /download/file?name=N&bytes=B[&chunk=C&pause-ms=P][&head=H][&cut=1]
//       an attachment named N of B bytes; slowly with C-byte chunks and P ms between them, the
//       first chunk H bytes (enough for the engine to see its type and make it a download); with
//       cut=1 the connection is cut after half of it, Content-Length still announcing all.
//       with length=0 no Content-Length is sent (the body is chunked), so only the bytes tell.
//   /download/links?href=A&href=B   a page with one link per href (ids link-0, link-1, ...).
//   /download/flood?href=A[&href=B...]&every=MS&count=N   a page that starts a download in a
//       new hidden frame every MS ms, N of them (0: endless), taking the hrefs in turn; #started
//       counts them.
function handleDownload(req, res, pathname, common) {
    const pages = { '/download/links': linksPage, '/download/flood': floodPage };
    if (pathname !== '/download/file' && !(pathname in pages)) return false;
    const params = new URL(req.url, 'http://fake').searchParams;
    if (pathname in pages) {
        res.writeHead(200, { ...common, 'Content-Type': 'text/html; charset=utf-8' });
        res.end(req.method === 'HEAD' ? undefined : pages[pathname](params));
        return true;
    }
    const name = params.get('name') ?? 'download.bin';
    const bytes = number(params, 'bytes', 1024);
    const chunk = number(params, 'chunk', CHUNK_BYTES, CHUNK_BYTES * 16);
    const pauseMs = number(params, 'pause-ms', 0, 60000);
    const head = number(params, 'head', 0, CHUNK_BYTES * 16);
    if (Number.isNaN(bytes) || Number.isNaN(chunk) || Number.isNaN(pauseMs) || Number.isNaN(head) || chunk === 0) {
        res.writeHead(400, { ...common, 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('bad download parameters\n');
        return true;
    }
    const headers = {
        ...common,
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': contentDisposition(name),
    };
    if (params.get('length') !== '0') headers['Content-Length'] = String(bytes);
    res.writeHead(200, headers);
    if (req.method === 'HEAD') {
        res.end();
        return true;
    }
    const cut = params.get('cut') === '1';
    const end = cut ? Math.floor(bytes / 2) : bytes;
    stream(res, 0, end, chunk, pauseMs, head).then((open) => {
        if (!open) return;
        // Give the half a moment on the wire, then cut: the client sees a short body.
        if (cut) setTimeout(() => res.destroy(), 200);
        else res.end();
    });
    return true;
}

module.exports = { handleDownload, contentByte, contentChunk, contentDisposition };
