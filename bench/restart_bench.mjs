// Warm restarts: POST /select-context over a whole source tree with TAVRIK_PERSIST_EMBEDDINGS=1 and
// a fresh cache folder. The engine starts with an empty store (cold: every chunk embedded), answers
// warm calls from its in-memory cache, is stopped and started again on the same cache folder, and
// answers its first call from the store and the next ones from memory again. Each start is timed
// to /health "ready"; a last start without the switch shows what hashing the model's files at
// load costs.
//
// Usage: node bench/restart_bench.mjs ENGINE_BINARY MODEL_DIR ROOT [EXT,EXT...] [WARM_ROUNDS=5]
// (see bench/RESULTS-embed-store.md). Nothing else may listen on 127.0.0.1:8765.
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { postJson } from "./post_json.mjs";
import { readSourceTree } from "./source_tree.mjs";
import { startEngine } from "./stamped_stream.mjs";

const [binary, modelDir, root, extList = ".hpp,.cpp,.h,.c,.py,.js,.ts", roundsText = "5"] =
  process.argv.slice(2);
if (!root) {
  console.error("usage: node restart_bench.mjs ENGINE_BINARY MODEL_DIR ROOT [EXT,EXT...] [WARM_ROUNDS]");
  process.exit(2);
}
const files = readSourceTree(root, extList.split(","));
const bytes = files.reduce((n, f) => n + Buffer.byteLength(f.content), 0);
console.log(`${files.length} files, ${(bytes / 1e6).toFixed(2)} MB`);

const cache = mkdtempSync(path.join(tmpdir(), "tavrik-store-bench-"));
const env = { TAVRIK_MODEL_DIR: modelDir, TAVRIK_CACHE_DIR: cache, TAVRIK_PERSIST_EMBEDDINGS: "1" };
const PROMPT = "where are buffers resized when a message is parsed?";
const rounds = Number(roundsText);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function select() {
  const r = await postJson("/select-context", { prompt: PROMPT, files, max_tokens: 4000 });
  if (r.status !== 200) throw new Error(`status ${r.status}: ${JSON.stringify(r.answer)}`);
  return r;
}

// Starts the engine and waits for the model; gives the engine and the seconds to "ready".
async function start(startEnv = env) {
  const begin = process.hrtime.bigint();
  const engine = await startEngine(binary, startEnv);
  for (;;) {
    const health = await (await fetch("http://127.0.0.1:8765/health")).json();
    if (health.model_status === "ready") break;
    if (health.model_status === "error") throw new Error(health.error);
    await new Promise((r) => setTimeout(r, 20));
  }
  return { engine, ready: Number(process.hrtime.bigint() - begin) / 1e9 };
}

async function warmCalls() {
  const times = [];
  for (let i = 0; i < rounds; ++i) times.push((await select()).ms);
  return median(times);
}

const first = await start();
console.log(`start to ready (empty store): ${first.ready.toFixed(2)} s`);
const cold = await select();
console.log(`cold: ${(cold.ms / 1000).toFixed(1)} s`, JSON.stringify(cold.answer.stats));
console.log(`warm, same process: median ${(await warmCalls()).toFixed(0)} ms of ${rounds}`);
await first.engine.stop();

const storeBytes = statSync(path.join(cache, "embeddings", "vectors.log")).size;
console.log(`store: ${(storeBytes / 1e6).toFixed(1)} MB`);

const second = await start();
console.log(`start to ready (store of ${(storeBytes / 1e6).toFixed(1)} MB): ${second.ready.toFixed(2)} s`);
const restarted = await select();
if (JSON.stringify(restarted.answer) !== JSON.stringify(cold.answer))
  throw new Error("the restarted engine answered differently");
console.log(`warm after a restart, first call: ${restarted.ms.toFixed(0)} ms`);
console.log(`warm after a restart, later calls: median ${(await warmCalls()).toFixed(0)} ms of ${rounds}`);
await second.engine.stop();
if (statSync(path.join(cache, "embeddings", "vectors.log")).size !== storeBytes)
  throw new Error("the restarted engine embedded again");

const { TAVRIK_PERSIST_EMBEDDINGS, ...memoryOnly } = env;
const third = await start(memoryOnly);
console.log(`start to ready without TAVRIK_PERSIST_EMBEDDINGS: ${third.ready.toFixed(2)} s`);
await third.engine.stop();
rmSync(cache, { recursive: true, force: true });
