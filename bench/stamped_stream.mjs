// What the relay benchmarks share: a loopback provider that streams EVENTS events 5 ms apart, each
// stamped with its send time (or, for a URL containing "hold", an open stream with a ping every
// second), the engine started from a copy in a fresh folder, and a client that measures each
// event's delay from send to receipt (same process, same clock).
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, copyFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const EVENTS = 200;
export const now = () => Number(process.hrtime.bigint()) / 1e3;  // microseconds
export const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

export async function startStampedProvider() {
  const held = new Set();
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      if (req.url.includes('hold')) {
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
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, held, upstream: `http://127.0.0.1:${server.address().port}` };
}

// The engine binary copied into a fresh folder (its ledger lands there, starting from `ledger`
// when given) and started with `env` added; resolves once it answers. stop() ends it and removes
// the folder, and resolves once it has exited (and so freed the port).
export async function startEngine(binary, env, ledger) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrik-bench-'));
  copyFileSync(binary, path.join(dir, 'tavrik-motor'));
  if (ledger !== undefined) writeFileSync(path.join(dir, 'tavrik_stats.json'), ledger);
  const engine = spawn(path.join(dir, 'tavrik-motor'), [], { env: { ...process.env, ...env }, stdio: 'ignore' });
  for (let i = 0; i < 200; i++) {
    try { await fetch('http://127.0.0.1:8765/proxy/health'); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  const exited = new Promise((resolve) => engine.once('exit', resolve));
  return {
    pid: engine.pid,
    stop: async () => { engine.kill('SIGTERM'); await exited; rmSync(dir, { recursive: true, force: true }); },
  };
}

// Per-event delays of one streamed chat completion from `url`, in microseconds.
export function streamDelays(url) {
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
          const m = pending.slice(0, cut).match(/"sent":([0-9.]+)/);
          pending = pending.slice(cut + 2);
          if (m) delays.push(at - Number(m[1]));
        }
      });
      res.on('end', () => resolve(delays));
    });
    req.on('error', reject);
    req.end('{"model":"gpt-4o","stream":true,"messages":[]}');
  });
}
