// The local HTTPS update server of the tests. Serves the files under its root as they are, and
// a few ways to fail under prefixes:
//   /status/<code>/...    answers with that status and no body worth reading
//   /chunked/<path>       the file without a Content-Length
//   /truncate/<path>      announces the whole file, sends half of it, then drops the connection
//   /redirect-http/<path> a redirect to the same path over plain HTTP
//   /slow/<path>          the file in 64 KiB pieces, 20 ms apart, without a Content-Length
//   /hold/<n>/<path>      announces the whole file, sends its first n bytes, then waits for
//                         release(): the rest follows, or with { drop: true } the connection ends
//   /hold-chunked/<n>/<path>  the same without a Content-Length
//   /rate/<bps>/<path>    the file without a Content-Length at that many bytes a second, a tenth
//                         of it every 100 ms, until it is sent or the client goes
// answerWith(path, { status, location }) makes one path answer that status (and redirect)
// instead of its file. Every request path is kept in order in `requests`. As a program
// (node server.mjs --root DIR --cert F --key F [--host H] [--port N]) it prints "listening PORT"
// and each request path, and runs until it is killed.
import { createServer } from 'node:https';
import { createReadStream, readFileSync, statSync } from 'node:fs';
import { join, normalize } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export async function startUpdateServer({ root, cert, key, host = '127.0.0.1', port = 0, onRequest }) {
    const requests = [];
    const answers = new Map();
    const holds = { waiting: [] };
    const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
        const path = decodeURIComponent(new URL(req.url, 'https://x').pathname);
        requests.push(path);
        onRequest?.(path);
        const answer = answers.get(path);
        if (answer) {
            res.writeHead(answer.status, answer.location ? { Location: answer.location } : {});
            res.end('{"version":"9.9.9"}');
            return;
        }
        handle(root, path, req, res, holds).catch(() => res.destroy());
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, resolve);
    });
    return {
        port: server.address().port,
        requests,
        answerWith: (path, answer) => (answer ? answers.set(path, answer) : answers.delete(path)),
        // Lets every held download go on, or end it where it stands.
        release: ({ drop = false } = {}) => {
            for (const resolve of holds.waiting.splice(0)) resolve(drop);
        },
        close: () => new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        }),
    };
}

function fileOf(root, path) {
    const file = normalize(join(root, path));
    if (!file.startsWith(normalize(root) + '/'))
        return null;
    try {
        return statSync(file).isFile() ? file : null;
    } catch {
        return null;
    }
}

async function handle(root, path, req, res, holds) {
    let m;
    if ((m = path.match(/^\/(hold|hold-chunked)\/(\d+)(\/.*)$/))) {
        const file = fileOf(root, m[3]);
        if (!file) {
            res.writeHead(404);
            res.end('not found');
            return;
        }
        const bytes = readFileSync(file);
        const at = Math.min(Number(m[2]), bytes.length);
        res.writeHead(200, m[1] === 'hold' ? { 'Content-Length': bytes.length } : {});
        res.write(bytes.subarray(0, at));
        const drop = await new Promise((resolve) => holds.waiting.push(resolve));
        if (drop) res.destroy();
        else res.end(bytes.subarray(at));
        return;
    }
    if ((m = path.match(/^\/rate\/(\d+)(\/.*)$/))) {
        const file = fileOf(root, m[2]);
        if (!file) {
            res.writeHead(404);
            res.end('not found');
            return;
        }
        const bytes = readFileSync(file);
        const piece = Math.max(1, Math.floor(Number(m[1]) / 10));
        let gone = false;
        res.on('close', () => (gone = true));
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        for (let at = 0; at < bytes.length && !gone; at += piece) {
            res.write(bytes.subarray(at, at + piece));
            await sleep(100);
        }
        res.end();
        return;
    }
    if ((m = path.match(/^\/status\/(\d{3})\//))) {
        res.writeHead(Number(m[1]), { 'Content-Type': 'text/plain' });
        res.end('{"version":"9.9.9","url":"https://127.0.0.1/x","signature":"x"}');
        return;
    }
    if ((m = path.match(/^\/redirect-http(\/.*)$/))) {
        res.writeHead(302, { Location: `http://${req.headers.host}${m[1]}` });
        res.end();
        return;
    }
    const mode = path.match(/^\/(chunked|truncate|slow)(\/.*)$/);
    const file = fileOf(root, mode ? mode[2] : path);
    if (!file) {
        res.writeHead(404);
        res.end('not found');
        return;
    }
    const size = statSync(file).size;
    if (!mode) {
        res.writeHead(200, { 'Content-Length': size });
        createReadStream(file).pipe(res);
        return;
    }
    if (mode[1] === 'chunked') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        createReadStream(file).pipe(res);
        return;
    }
    if (mode[1] === 'truncate') {
        res.writeHead(200, { 'Content-Length': size });
        res.write(readFileSync(file).subarray(0, Math.floor(size / 2)), () => res.destroy());
        return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    const bytes = readFileSync(file);
    for (let at = 0; at < bytes.length; at += 65536) {
        res.write(bytes.subarray(at, at + 65536));
        await sleep(20);
    }
    res.end();
}

if (import.meta.url === `file://${process.argv[1]}`) {
    const args = {};
    for (let i = 2; i < process.argv.length; i += 2)
        args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
    const server = await startUpdateServer({
        root: args.root, cert: args.cert, key: args.key, host: args.host ?? '127.0.0.1',
        port: Number(args.port ?? 0), onRequest: (path) => console.log(`request ${path}`),
    });
    console.log(`listening ${server.port}`);
}
