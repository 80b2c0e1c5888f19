// Scheduling of PDF conversions, for bench/RESULTS-pdf.md: seconds of a scan alone, of two scans
// sent together, of a text PDF alone, and of that text PDF sent while the two scans convert; and
// the engine's peak resident memory (VmHWM) at the end.
// Usage: node bench/pdf_schedule.mjs ENGINE_BINARY SCAN.pdf TEXT.pdf
import { readFileSync } from 'node:fs';
import { now, startEngine } from './stamped_stream.mjs';

const [engineBinary, scanPath, textPath] = process.argv.slice(2);
const body = (file) => JSON.stringify({ content_base64: readFileSync(file).toString('base64') });
const scan = body(scanPath);
const text = body(textPath);

async function convert(payload) {
  const t0 = now();
  const res = await fetch('http://127.0.0.1:8765/convert-pdf', { method: 'POST', headers: { 'content-type': 'application/json' }, body: payload });
  const answer = await res.json();
  if (res.status !== 200) throw new Error(`status ${res.status}: ${JSON.stringify(answer)}`);
  return { seconds: (now() - t0) / 1e6, pages: answer.pages, tokens: answer.tokens };
}

const engine = await startEngine(engineBinary, { TAVRIK_HF_ENDPOINT: 'http://127.0.0.1:9' });
await convert(scan);  // warm-up: each OCR worker sets up its engine on its first page
await Promise.all([convert(scan), convert(scan)]);
const alone = await convert(scan);
const textAlone = await convert(text);
let t0 = now();
await Promise.all([convert(scan), convert(scan)]);
const both = (now() - t0) / 1e6;
t0 = now();
const scans = [convert(scan), convert(scan)];
await new Promise((r) => setTimeout(r, 300));
const textDuring = await convert(text);
await Promise.all(scans);
const during = (now() - t0) / 1e6;
const status = readFileSync(`/proc/${engine.pid}/status`, 'utf8');
const peak = Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
console.log(`scan ${scanPath}: ${alone.pages} pages; text ${textPath}: ${textAlone.pages} pages`);
console.log(`  one scan alone            ${alone.seconds.toFixed(2)} s`);
console.log(`  two scans sent together   ${both.toFixed(2)} s for both`);
console.log(`  text PDF alone            ${textAlone.seconds.toFixed(3)} s`);
console.log(`  text PDF during two scans ${textDuring.seconds.toFixed(3)} s (the scans took ${during.toFixed(2)} s)`);
console.log(`  engine peak resident memory ${peak.toFixed(0)} MB`);
await engine.stop();
process.exit(0);
