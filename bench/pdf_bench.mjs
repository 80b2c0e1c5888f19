// The event loop while a PDF converts: GET /health latency and the per-event delay of a proxied
// stream, first with the engine idle, then while POST /convert-pdf works on a long PDF.
// Usage: node bench/pdf_bench.mjs ENGINE_BINARY LONG.pdf
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, copyFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [engineBinary, pdfPath] = process.argv.slice(2);
const EVENTS = 200;
const now = () => Number(process.hrtime.bigint()) / 1e3;  // microseconds

// A loopback provider that streams an event every 5 ms, stamped with its send time.
const provider = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    let i = 0;
    const timer = setInterval(() => {
      if (i++ === EVENTS) { clearInterval(timer); return res.end('data: [DONE]\n\n'); }
      res.write(`data: {"sent":${now()}}\n\n`);
    }, 5);
  });
});
await new Promise((r) => provider.listen(0, '127.0.0.1', r));
const upstream = `http://127.0.0.1:${provider.address().port}`;

const dir = mkdtempSync(path.join(tmpdir(), 'tavrik-pdf-bench-'));
copyFileSync(engineBinary, path.join(dir, 'tavrik-motor'));
const engine = spawn(path.join(dir, 'tavrik-motor'), [], {
  env: { ...process.env, TAVRIK_OPENAI_BASE_URL: upstream, TAVRIK_HF_ENDPOINT: 'http://127.0.0.1:9' },
  stdio: 'ignore',
});
for (let i = 0; i < 200; i++) {
  try { await fetch('http://127.0.0.1:8765/proxy/health'); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
}

function streamDelays() {
  return new Promise((resolve, reject) => {
    const delays = [];
    const req = http.request('http://127.0.0.1:8765/proxy/v1/chat/completions',
      { method: 'POST', agent: false, headers: { 'content-type': 'application/json' } }, (res) => {
        let pending = '';
        res.setEncoding('utf8');
        res.on('data', (text) => {
          const at = now();
          pending += text;
          let cut;
          while ((cut = pending.indexOf('\n\n')) >= 0) {
            const m = pending.slice(0, cut).match(/"sent":([0-9.]+)/);
            pending = pending.slice(cut + 2);
            if (m) delays.push((at - Number(m[1])) / 1000);
          }
        });
        res.on('end', () => resolve(delays));
      });
    req.on('error', reject);
    req.end('{"model":"gpt-4o","stream":true,"messages":[]}');
  });
}

async function healthLatencies(count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const t0 = now();
    await fetch('http://127.0.0.1:8765/health');
    out.push((now() - t0) / 1000);
    await new Promise((r) => setTimeout(r, 20));
  }
  return out;
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const show = (name, xs) => console.log(`  ${name.padEnd(28)} p50 ${pct(xs, 0.5).toFixed(2)}  p99 ${pct(xs, 0.99).toFixed(2)}  max ${Math.max(...xs).toFixed(2)}  (${xs.length} samples)`);

await healthLatencies(10);  // warm-up
await streamDelays();
console.log('idle engine, ms:');
const [idleHealth, idleStream] = await Promise.all([healthLatencies(50), streamDelays()]);
show('GET /health', idleHealth);
show('proxied stream, per event', idleStream);

const body = JSON.stringify({ filename: path.basename(pdfPath), content_base64: readFileSync(pdfPath).toString('base64') });
const t0 = now();
let converting = true;
const conversion = fetch('http://127.0.0.1:8765/convert-pdf', { method: 'POST', headers: { 'content-type': 'application/json' }, body })
  .then(async (res) => { const j = await res.json(); converting = false; return [res.status, j, (now() - t0) / 1e6]; });
const busyHealth = [];
const busyStream = [];
while (converting) {
  const [h, s] = await Promise.all([healthLatencies(10), streamDelays()]);
  if (converting) { busyHealth.push(...h); busyStream.push(...s); }
}
const [status, answer, seconds] = await conversion;
console.log(`while converting ${path.basename(pdfPath)} (status ${status}, ${answer.pages} pages, ${answer.tokens} tokens, ${seconds.toFixed(1)} s), ms:`);
show('GET /health', busyHealth);
show('proxied stream, per event', busyStream);

engine.kill('SIGTERM');
provider.close();
rmSync(dir, { recursive: true, force: true });
process.exit(0);
