// Streaming relay measurements against a loopback provider written here:
//  1. latency added per event: the provider stamps each event with its send
//     time; the client reads the stream directly and through the engine and
//     reports the delay from send to receipt (same process, same clock);
//  2. many open streams: N streams held open through the engine at once, the
//     engine's resident memory, and how fast /proxy/health answers meanwhile.
// Usage: node bench/stream_bench.mjs ENGINE_BINARY [open_streams=1000]
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, copyFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [engineBinary, openArg] = process.argv.slice(2);
const OPEN = Number(openArg ?? 1000);
const EVENTS = 200;
const now = () => Number(process.hrtime.bigint()) / 1e3;  // microseconds

const held = new Set();
const provider = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    if (req.url.includes('hold')) {  // an open stream that sends a ping every second
      const timer = setInterval(() => res.write('data: {"type":"ping"}\n\n'), 1000);
      held.add(res);
      res.on('close', () => { clearInterval(timer); held.delete(res); });
      return;
    }
    let i = 0;
    const timer = setInterval(() => {
      if (i++ === EVENTS) { clearInterval(timer); return res.end('data: [DONE]\n\n'); }
      res.write(`data: {"sent":${now()}}\n\n`);
    }, 5);
  });
});
await new Promise((r) => provider.listen(0, '127.0.0.1', r));
const upstream = `http://127.0.0.1:${provider.address().port}`;

const dir = mkdtempSync(path.join(tmpdir(), 'tavrik-stream-bench-'));
copyFileSync(engineBinary, path.join(dir, 'tavrik-motor'));
const engine = spawn(path.join(dir, 'tavrik-motor'), [], {
  env: { ...process.env, TAVRIK_OPENAI_BASE_URL: upstream, TAVRIK_ANTHROPIC_BASE_URL: upstream },
  stdio: 'ignore',
});
for (let i = 0; i < 200; i++) {
  try { await fetch('http://127.0.0.1:8765/proxy/health'); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
}
const rss = () => readFileSync(`/proc/${engine.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1] / 1024;

function streamDelays(url) {
  return new Promise((resolve, reject) => {
    const delays = [];
    const req = http.request(url, { method: 'POST', agent: false, headers: { 'content-type': 'application/json' } }, (res) => {
      let pending = '';
      res.setEncoding('utf8');
      res.on('data', (text) => {
        const at = now();
        pending += text;
        let cut;
        while ((cut = pending.indexOf('\n\n')) >= 0) {
          const event = pending.slice(0, cut);
          pending = pending.slice(cut + 2);
          const m = event.match(/"sent":([0-9.]+)/);
          if (m) delays.push(at - Number(m[1]));
        }
      });
      res.on('end', () => resolve(delays));
    });
    req.on('error', reject);
    req.end('{"model":"gpt-4o","stream":true,"messages":[]}');
  });
}
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

// Alternating rounds, the first one discarded as warm-up for both sides.
const direct = [];
const relayed = [];
for (let round = 0; round < 4; round++) {
  const d = await streamDelays(`${upstream}/v1/chat/completions`);
  const r = await streamDelays('http://127.0.0.1:8765/proxy/v1/chat/completions');
  if (round > 0) { direct.push(...d); relayed.push(...r); }
}
console.log(`per-event delay over ${3 * EVENTS} events, microseconds (p50 / p90 / p99):`);
console.log(`  direct   ${pct(direct, 0.5).toFixed(0)} / ${pct(direct, 0.9).toFixed(0)} / ${pct(direct, 0.99).toFixed(0)}`);
console.log(`  engine   ${pct(relayed, 0.5).toFixed(0)} / ${pct(relayed, 0.9).toFixed(0)} / ${pct(relayed, 0.99).toFixed(0)}`);
console.log(`  added p50 ${(pct(relayed, 0.5) - pct(direct, 0.5)).toFixed(0)} us`);

const idle = rss();
const open = [];
for (let i = 0; i < OPEN; i++) {
  open.push(new Promise((resolve) => {
    const req = http.request('http://127.0.0.1:8765/proxy/v1/chat/completions?hold', { method: 'POST', agent: false },
      (res) => { res.once('data', () => resolve(req)); });
    req.on('error', () => resolve(null));
    req.end('{"stream":true}');
  }));
}
const requests = await Promise.all(open);
await new Promise((r) => setTimeout(r, 1500));
const health = [];
for (let i = 0; i < 20; i++) {
  const t0 = now();
  await fetch('http://127.0.0.1:8765/proxy/health');
  health.push((now() - t0) / 1000);
}
console.log(`open streams: ${requests.filter(Boolean).length} held by the engine, ${held.size} at the provider`);
console.log(`engine resident memory: ${idle.toFixed(1)} MB before, ${rss().toFixed(1)} MB with the streams open`);
console.log(`/proxy/health meanwhile, ms (p50 / max): ${pct(health, 0.5).toFixed(2)} / ${Math.max(...health).toFixed(2)}`);
for (const req of requests) req?.destroy();
await new Promise((r) => setTimeout(r, 1000));
console.log(`after the clients hung up: ${held.size} streams still open at the provider, ${rss().toFixed(1)} MB`);
engine.kill('SIGTERM');
provider.close();
rmSync(dir, { recursive: true, force: true });
process.exit(0);
