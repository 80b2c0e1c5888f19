// Streaming relay measurements against a loopback provider written here:
//  1. latency added per event: the provider stamps each event with its send
//     time; the client reads the stream directly and through the engine and
//     reports the delay from send to receipt (same process, same clock);
//  2. many open streams: N streams held open through the engine at once, the
//     engine's resident memory, and how fast /proxy/health answers meanwhile.
// Usage: node bench/stream_bench.mjs ENGINE_BINARY [open_streams=1000]
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { EVENTS, now, pct, startEngine, startStampedProvider, streamDelays } from './stamped_stream.mjs';

const [engineBinary, openArg] = process.argv.slice(2);
const OPEN = Number(openArg ?? 1000);

const { server: provider, held, upstream } = await startStampedProvider();
const engine = await startEngine(engineBinary, { TAVRIK_OPENAI_BASE_URL: upstream, TAVRIK_ANTHROPIC_BASE_URL: upstream });
const rss = () => readFileSync(`/proc/${engine.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1] / 1024;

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
engine.stop();
provider.close();
process.exit(0);
