// The event loop while a PDF converts: GET /health latency and the per-event delay of a proxied
// stream, first with the engine idle, then while POST /convert-pdf works on a long PDF.
// Usage: node bench/pdf_bench.mjs ENGINE_BINARY LONG.pdf
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { now, pct, startEngine, startStampedProvider, streamDelays as delaysInMicroseconds } from './stamped_stream.mjs';

const [engineBinary, pdfPath] = process.argv.slice(2);

const { server: provider, upstream } = await startStampedProvider();
const engine = await startEngine(engineBinary, { TAVRIK_OPENAI_BASE_URL: upstream, TAVRIK_HF_ENDPOINT: 'http://127.0.0.1:9' });
const streamDelays = async () =>
  (await delaysInMicroseconds('http://127.0.0.1:8765/proxy/v1/chat/completions')).map((us) => us / 1000);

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

const show = (name, xs) => (xs.length === 0
  ? console.log(`  ${name.padEnd(28)} no samples: the conversion ended first, take a longer PDF`)
  : console.log(`  ${name.padEnd(28)} p50 ${pct(xs, 0.5).toFixed(2)}  p99 ${pct(xs, 0.99).toFixed(2)}  max ${Math.max(...xs).toFixed(2)}  (${xs.length} samples)`));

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

engine.stop();
provider.close();
process.exit(0);
