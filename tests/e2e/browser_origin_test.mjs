// What a web page open in the developer's browser can do with the engine, in headless Chromium:
// a page from a foreign site (attacker.test, which the browser resolves to a loopback address, as
// a DNS-rebinding name would) cannot drive the keyless local model servers through the proxy, nor
// reach the engine under its own name; it still reaches /health and /select-context, as the editor
// extension does, and a page from a loopback origin may use the local model servers.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { launchBrowser, startEngine } from './dashboard_fixture.mjs';

const PAGE_PORT = 9000;
let engine;
let browser;
let pageServer;
let provider;
const providerCalls = [];

const listen = (server, host, port) =>
  new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });

before(async () => {
  // A local model server: answers every chat completion and counts what reached it.
  provider = createServer((req, res) => {
    let body = '';
    req.on('data', (piece) => (body += piece));
    req.on('end', () => {
      providerCalls.push({ url: req.url, body });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'c1', model: 'llama3', choices: [] }));
    });
  });
  const providerPort = await listen(provider, '127.0.0.1', 0);
  const providerUrl = `http://127.0.0.1:${providerPort}`;
  // The pages only need an origin; what they do is run through page.evaluate.
  pageServer = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>a page</title>');
  });
  await listen(pageServer, '127.0.0.2', PAGE_PORT);
  engine = await startEngine(null, { TAVRIK_OLLAMA_BASE_URL: providerUrl, TAVRIK_LMSTUDIO_BASE_URL: providerUrl });
  browser = await launchBrowser({}, ['--host-resolver-rules=MAP attacker.test 127.0.0.2, MAP rebound.attacker.test 127.0.0.1']);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  provider?.close();
  pageServer?.close();
});

// Runs fetches from a page of `origin` and returns, per call, the status the page could read or
// the error it got.
async function fetchFrom(origin, calls) {
  const page = await browser.context.newPage();
  try {
    await page.goto(`${origin}/`);
    return await page.evaluate(async (calls) => {
      const seen = [];
      for (const { url, method, body } of calls) {
        try {
          const init = { method };
          if (body !== undefined) {
            init.body = JSON.stringify(body);
            init.headers = { 'content-type': 'application/json' };
          }
          const res = await fetch(url, init);
          seen.push({ status: res.status, text: await res.text() });
        } catch (error) {
          seen.push({ error: String(error) });
        }
      }
      return seen;
    }, calls);
  } finally {
    await page.close();
  }
}

const chat = { model: 'llama3', messages: [{ role: 'user', content: 'hi' }] };
const ENGINE = 'http://127.0.0.1:8765';

test('a foreign page cannot drive the local model servers through the proxy', async () => {
  const seen = await fetchFrom(`http://attacker.test:${PAGE_PORT}`, [
    { url: `${ENGINE}/proxy/ollama/v1/chat/completions`, method: 'POST', body: chat },
    { url: `${ENGINE}/proxy/lmstudio/v1/chat/completions`, method: 'POST', body: chat },
  ]);
  for (const answer of seen) {
    assert.equal(answer.status, 403, JSON.stringify(answer));
    assert.equal(JSON.parse(answer.text).error.type, 'permission_error');
  }
  assert.equal(providerCalls.length, 0);
});

test('a foreign page cannot reach the engine under a name of its own', async () => {
  const rebound = 'http://rebound.attacker.test:8765';
  const seen = await fetchFrom(`http://attacker.test:${PAGE_PORT}`, [
    { url: `${rebound}/stats`, method: 'GET' },
    { url: `${rebound}/config`, method: 'POST', body: { routing_enabled: true } },
    { url: `${rebound}/proxy/ollama/v1/chat/completions`, method: 'POST', body: chat },
  ]);
  // Refused without cross-origin headers: the page learns nothing, not even the status.
  for (const answer of seen) assert.ok(answer.error, JSON.stringify(answer));
  const config = await (await fetch(`${ENGINE}/config`)).json();
  assert.equal(config.routing_enabled, false);
  assert.equal(providerCalls.length, 0);
  assert.match(engine.log(), /"GET \/stats" 403/);
});

test('the engine\'s own routes stay open to pages, as to the editor extension', async () => {
  const seen = await fetchFrom(`http://attacker.test:${PAGE_PORT}`, [
    { url: `${ENGINE}/health`, method: 'GET' },
    { url: `${ENGINE}/select-context`, method: 'POST', body: { prompt: 'where is the retry logic?', files: [], max_tokens: 1000 } },
  ]);
  assert.equal(seen[0].status, 200, JSON.stringify(seen[0]));
  assert.equal(JSON.parse(seen[0].text).status, 'ok');
  assert.equal(seen[1].status, 200, JSON.stringify(seen[1]));
  assert.deepEqual(JSON.parse(seen[1].text).selected, []);
});

test('a page from a loopback origin may use the local model servers', async () => {
  const seen = await fetchFrom(`http://127.0.0.2:${PAGE_PORT}`, [
    { url: `${ENGINE}/proxy/ollama/v1/chat/completions`, method: 'POST', body: chat },
  ]);
  assert.equal(seen[0].status, 200, JSON.stringify(seen[0]));
  assert.equal(providerCalls.length, 1);
  assert.equal(JSON.parse(providerCalls[0].body).model, 'llama3');
});
