// When does a streamed call end for its caller? A loopback provider sends a 2 KB Anthropic-style
// stream whose last event carries its send time; the client measures from that stamp to the
// stream's end (the terminating chunk), straight from the provider and through each engine given,
// once with a saving to record (the stream reports cache reads) and once without. The engines run
// on a ledger of 5000 events on disk, so each saving costs a rewrite and an fsync. Rounds
// alternate between the paths; the first round is warm-up.
// Usage: node bench/stream_end_bench.mjs ENGINE [ENGINE ...] [--streams=N]
import http from 'node:http';
import { now, pct, startEngine } from './stamped_stream.mjs';

const args = process.argv.slice(2);
const engines = args.filter((a) => !a.startsWith('--'));
const STREAMS = Number((args.find((a) => a.startsWith('--streams=')) ?? '--streams=100').split('=')[1]);

const sse = (type, body) => `event: ${type}\ndata: ${JSON.stringify({ type, ...body })}\n\n`;
const provider = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const cacheRead = req.url.includes('saving') ? 4000 : 0;
    res.write(sse('message_start', { message: { model: 'claude-sonnet-4-5', usage: { input_tokens: 12, cache_read_input_tokens: cacheRead } } }));
    for (let i = 0; i < 16; i++) res.write(sse('content_block_delta', { index: 0, delta: { type: 'text_delta', text: 'x'.repeat(80) } }));
    res.end(sse('message_stop', { sent: now() }));
  });
});
await new Promise((r) => provider.listen(0, '127.0.0.1', r));
const upstream = `http://127.0.0.1:${provider.address().port}`;

// Microseconds from the last event's send stamp to the stream's end at the client.
function endDelay(url) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', agent: false, headers: { 'content-type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (piece) => (text += piece));
      res.on('end', () => {
        const at = now();
        resolve(at - Number(text.match(/"sent":([0-9.]+)/)[1]));
      });
    });
    req.on('error', reject);
    req.end('{"model":"claude-sonnet-4-5","stream":true,"max_tokens":64,"messages":[{"role":"user","content":"hi"}]}');
  });
}

const event = (i) => ({ time: '2026-12-01T10:00:00', source: 'prompt caching', tokens_saved: 4000 + i, usd_saved: 0.0108, model: 'claude-sonnet-4-5', baseline_tokens: 4000 });
const LEDGER = JSON.stringify({ events: Array.from({ length: 5000 }, (_, i) => event(i)) });

const cpu = (await import('node:fs')).readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/)[1];
console.log(`${cpu}; ${STREAMS} streams per path after a warm-up round; stream end delay in microseconds`);
console.log('path                                     p50     p90     p99');
const show = (name, xs) => console.log(`${name.padEnd(38)} ${pct(xs, 0.5).toFixed(0).padStart(6)}  ${pct(xs, 0.9).toFixed(0).padStart(6)}  ${pct(xs, 0.99).toFixed(0).padStart(6)}`);
for (const [n, binary] of engines.entries()) {
  const engine = await startEngine(binary, { TAVRIK_ANTHROPIC_BASE_URL: upstream }, LEDGER);
  const direct = [];
  const plain = [];
  const saving = [];
  for (let round = 0; round <= STREAMS; round++) {
    const d = await endDelay(`${upstream}/v1/messages`);
    const p = await endDelay('http://127.0.0.1:8765/proxy/v1/messages');
    const s = await endDelay('http://127.0.0.1:8765/proxy/v1/messages?saving');
    if (round > 0) { direct.push(d); plain.push(p); saving.push(s); }
  }
  // Let the last saving reach the disk before the engine stops.
  await new Promise((r) => setTimeout(r, 500));
  console.log(`engine ${n + 1}: ${binary}`);
  show('  straight from the provider', direct);
  show('  through the engine, no saving', plain);
  show('  through the engine, a saving', saving);
  console.log(`  added p50: ${(pct(plain, 0.5) - pct(direct, 0.5)).toFixed(0)} us without a saving, ${(pct(saving, 0.5) - pct(direct, 0.5)).toFixed(0)} us with one; the saving's own cost ${(pct(saving, 0.5) - pct(plain, 0.5)).toFixed(0)} us`);
  await engine.stop();
}
provider.close();
