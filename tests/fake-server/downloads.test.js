// The fake shop's download routes over real HTTP: names, whole and cut bodies, the links page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { handleDownload, contentChunk } = require('./downloads.js');

async function withServer(t) {
    const server = http.createServer((req, res) => {
        const pathname = req.url.split(/[?#]/)[0];
        if (!handleDownload(req, res, pathname, {})) {
            res.writeHead(404);
            res.end();
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.close());
    return `http://127.0.0.1:${server.address().port}`;
}

// The body as far as it arrived, and whether the connection ended early.
function fetchRaw(url) {
    return new Promise((resolve, reject) => {
        http.get(url, (res) => {
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('end', () => resolve({ res, body: Buffer.concat(chunks), cut: false }));
            res.on('aborted', () => resolve({ res, body: Buffer.concat(chunks), cut: true }));
            res.on('error', () => resolve({ res, body: Buffer.concat(chunks), cut: true }));
        }).on('error', reject);
    });
}

test('attachments carry any name and a body that can be checked', async (t) => {
    const base = await withServer(t);
    for (const name of ['a<b>:c?.txt', 'report. . .', '   ', '\tx', 'Grüße – 売上.csv', '../x']) {
        const { res, body, cut } = await fetchRaw(
            `${base}/download/file?name=${encodeURIComponent(name)}&bytes=5000`
        );
        assert.equal(res.statusCode, 200);
        assert.equal(cut, false);
        const header = res.headers['content-disposition'];
        const encoded = header.match(/filename\*=UTF-8''(.*)$/)[1];
        assert.equal(decodeURIComponent(encoded), name);
        assert.match(header, /^attachment; filename="[\x20-\x7e]*";/);
        assert.deepEqual(body, contentChunk(0, 5000));
    }
});

test('slow transfers arrive whole, cut ones stop half-way', async (t) => {
    const base = await withServer(t);
    const started = Date.now();
    const slow = await fetchRaw(`${base}/download/file?bytes=40000&chunk=10000&pause-ms=100`);
    assert.ok(Date.now() - started >= 300);
    assert.deepEqual(slow.body, contentChunk(0, 40000));

    const cut = await fetchRaw(`${base}/download/file?bytes=100000&cut=1`);
    assert.equal(cut.res.headers['content-length'], '100000');
    assert.equal(cut.cut, true);
    assert.equal(cut.body.length, 50000);

    const bad = await fetchRaw(`${base}/download/file?bytes=-1`);
    assert.equal(bad.res.statusCode, 400);
});

test('the links page escapes what it is given', async (t) => {
    const base = await withServer(t);
    const href = '/download/file?name=a&bytes=1"><script>';
    const { body } = await fetchRaw(`${base}/download/links?href=${encodeURIComponent(href)}`);
    const text = body.toString();
    assert.match(text, /<a id="link-0" href="\/download\/file\?name=a&#38;bytes=1&#34;&#62;&#60;script&#62;">/);
    assert.doesNotMatch(text, /<script>/);
});

test('an unannounced body has no length, and the flood page names its downloads apart', async (t) => {
    const base = await withServer(t);
    const plain = await fetchRaw(`${base}/download/file?bytes=30000&length=0`);
    assert.equal(plain.res.headers['content-length'], undefined);
    assert.equal(plain.res.headers['transfer-encoding'], 'chunked');
    assert.deepEqual(plain.body, contentChunk(0, 30000));

    const href = '/download/file?name=</script>.bin&bytes=10';
    const page = await fetchRaw(`${base}/download/flood?href=${encodeURIComponent(href)}&every=20&count=3`);
    const text = page.body.toString();
    assert.match(text, /every = 20, count = 3;/);
    assert.ok(!text.includes('</script>.bin'), 'the address cannot end the script');
    assert.ok(text.includes(JSON.stringify(href).replace(/</g, '\\u003c')));
});
