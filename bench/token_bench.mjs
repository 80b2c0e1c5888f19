// Token-counting throughput, side by side in one run: the engine's counter (tavrik-count-tokens),
// the npm package tiktoken (WebAssembly) and js-tiktoken (plain JavaScript), all on cl100k_base,
// over the same corpus; and the engine alone on 1 MB runs of one character, which must count
// as fast as ordinary text. Counts are compared file by file.
// Usage: node bench/token_bench.mjs <tavrik-count-tokens> <corpus/code.txt> [rounds=3]
// The corpus comes from make_corpus.sh of the benchmark kit (code.txt + manifest.tsv: part,
// offset, length, path). MB/s = 1e6 input bytes per second of counting, files already in memory.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [tool, corpusPath, roundsArg] = process.argv.slice(2);
if (!tool || !corpusPath) {
  console.error('usage: token_bench.mjs <tavrik-count-tokens> <corpus/code.txt> [rounds=3]');
  process.exit(2);
}
const rounds = Number(roundsArg || 3);
const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'index.js'));
const { get_encoding } = require('tiktoken');
const { getEncoding } = require('js-tiktoken');

const corpus = fs.readFileSync(corpusPath);
const manifest = fs.readFileSync(path.join(path.dirname(corpusPath), 'manifest.tsv'), 'utf8')
  .trim().split('\n').map((line) => line.split('\t'));
const files = manifest.map(([part, offset, length]) =>
  ({ part, bytes: corpus.subarray(Number(offset), Number(offset) + Number(length)) }));
const parts = [...new Set(files.map((f) => f.part))].map((part) =>
  ({ part, bytes: Buffer.concat(files.filter((f) => f.part === part).map((f) => f.bytes)) }));
const mb = corpus.length / 1e6;
console.log(`# node ${process.version}, corpus ${corpusPath}: ${corpus.length} bytes, ` +
  `${files.length} files, ${rounds} rounds; best and median MB/s`);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'token-bench-'));
const write = (items, prefix) => items.map((item, i) => {
  const file = path.join(dir, `${prefix}${i}`);
  fs.writeFileSync(file, item.bytes);
  return file;
});
const perFilePaths = write(files, 'f');
const wholePaths = write(parts, 'p');

function report(name, mode, seconds, counts) {
  seconds.sort((a, b) => a - b);
  const total = counts.reduce((a, b) => a + b, 0);
  console.log(`${name.padEnd(26)} ${mode.padEnd(8)} tokens=${total} best=${(mb / seconds[0]).toFixed(2)} ` +
    `median=${(mb / seconds[Math.floor(seconds.length / 2)]).toFixed(2)} MB/s`);
}

// The engine: one process per mode; it reports its own best time (counting only).
function engine(paths, mode) {
  const seconds = [];
  let counts;
  for (let r = 0; r < rounds; r++) {
    const out = execFileSync(tool, ['--rounds', '1', ...paths], { encoding: 'utf8', maxBuffer: 1 << 28 });
    const lines = out.trim().split('\n');
    counts = lines.slice(0, -1).map((line) => Number(line.split('\t')[0]));
    seconds.push(Number(/best_s=([\d.]+)/.exec(lines.at(-1))[1]));
  }
  report('tavrik-count-tokens', mode, seconds, counts);
  return counts;
}

function javascript(name, count, items, mode) {
  const texts = items.map((item) => item.bytes.toString('utf8'));
  const seconds = [];
  let counts;
  for (let r = 0; r < rounds; r++) {
    const start = performance.now();
    counts = texts.map(count);
    seconds.push((performance.now() - start) / 1000);
  }
  report(name, mode, seconds, counts);
  return counts;
}

const wasm = get_encoding('cl100k_base');
const js = getEncoding('cl100k_base');
const libraries = [
  ['tiktoken (wasm)', (text) => wasm.encode_ordinary(text).length],
  ['js-tiktoken', (text) => js.encode(text, [], []).length],
];
for (const [mode, items, paths] of [['per-file', files, perFilePaths], ['whole', parts, wholePaths]]) {
  const reference = engine(paths, mode);
  for (const [name, count] of libraries) {
    const counts = javascript(name, count, items, mode);
    // The engine counts the empty text as 1 token.
    const differing = counts.filter((n, i) => Math.max(1, n) !== reference[i]).length;
    console.log(`# ${name} vs engine, ${mode}: ${differing === 0 ? 'identical counts' : `${differing} texts differ`}`);
  }
}
wasm.free();

// One-character runs: a single piece of 1 MB for letters, white space and symbols.
const runs = [['a', 'letter'], ['7', 'digit'], [' ', 'space'], ['-', 'symbol'], ['\u4e2d', 'CJK letter']]
  .map(([unit, name]) => ({ name, bytes: Buffer.from(unit.repeat(Math.ceil(1e6 / Buffer.byteLength(unit)))) }));
const runPaths = write(runs, 'r');
const out = execFileSync(tool, ['--rounds', '1', ...runPaths], { encoding: 'utf8' }).trim().split('\n');
runs.forEach((run, i) => {
  const single = execFileSync(tool, ['--rounds', String(rounds), runPaths[i]], { encoding: 'utf8' });
  const seconds = Number(/best_s=([\d.]+)/.exec(single)[1]);
  console.log(`tavrik-count-tokens 1 MB run of one ${run.name.padEnd(10)} tokens=${out[i].split('\t')[0]} ` +
    `${(run.bytes.length / 1e6 / seconds).toFixed(2)} MB/s`);
});
fs.rmSync(dir, { recursive: true });
