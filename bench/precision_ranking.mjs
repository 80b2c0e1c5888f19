// How much the embedding precision moves what POST /select-context ranks first: the engine is
// started once per precision over the same source tree and prompts, every chunk is scored (a
// budget that holds them all), and each prompt's ten best chunks are compared with fp32's. Also
// times the cold call (every chunk embedded) of each precision.
//
// Usage: node bench/precision_ranking.mjs ENGINE ROOT [EXT,EXT...] [PRECISIONS=fp32,int8]
// with TAVRIK_MODEL_DIR set; starts the engine itself on 127.0.0.1:8765 (run it under
// `flock /tmp/port8765.lock`), from a copy in a temporary folder so that its ledger lands there.
import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readSourceTree } from "./source_tree.mjs";

const [engine, root, extList = ".hpp,.ipp,.cpp,.h", precisionList = "fp32,int8"] =
  process.argv.slice(2);
if (!engine || !root || !process.env.TAVRIK_MODEL_DIR) {
  console.error("usage: TAVRIK_MODEL_DIR=... node precision_ranking.mjs ENGINE ROOT [EXTS] [PRECISIONS]");
  process.exit(2);
}
const PROMPTS = [
  "where are buffers resized when a message is parsed?",
  "how is a timeout handled on a socket read?",
  "how does the strand serialise handlers?",
  "where is the SSL handshake performed?",
  "how are completion handlers allocated?",
  "what happens when the io_context is stopped?",
  "how does async_read_until find the delimiter?",
  "where are signals like SIGINT delivered to handlers?",
  "how is a TCP connection accepted?",
  "how are timers cancelled?",
  "which code resolves host names to endpoints?",
  "how does the thread pool join its threads?",
];
const TOP = 10;
const URL = "http://127.0.0.1:8765";
const files = readSourceTree(root, extList.split(","));
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function rankings(precision) {
  const dir = mkdtempSync(join(tmpdir(), "precision-ranking-"));
  copyFileSync(engine, join(dir, "tavrik-motor"));
  const child = spawn(join(dir, "tavrik-motor"), [], {
    env: { ...process.env, TAVRIK_EMBED_PRECISION: precision },
    stdio: "ignore",
  });
  try {
    for (;;) {
      const health = await fetch(`${URL}/health`).then((r) => r.json(), () => null);
      if (health?.embed_ready) break;
      if (health?.model_status === "error") throw new Error(`model failed: ${health.error}`);
      await sleep(200);
    }
    const result = [];
    for (const prompt of PROMPTS) {
      const start = process.hrtime.bigint();
      const res = await fetch(`${URL}/select-context`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ prompt, files, max_tokens: 1e12 }),
      });
      const answer = await res.json();
      if (res.status !== 200) throw new Error(`status ${res.status}: ${JSON.stringify(answer)}`);
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      // Highest score first; the output order (path, line) breaks ties, as stably as the engine.
      const ranked = answer.selected
        .map((chunk, order) => ({ key: `${chunk.path}:${chunk.start_line}`, score: chunk.score, order }))
        .sort((a, b) => b.score - a.score || a.order - b.order);
      result.push({ ms, ranked, chunks: answer.stats.chunks_total });
    }
    return result;
  } finally {
    child.kill("SIGTERM");
    await new Promise((done) => child.once("exit", done));
    rmSync(dir, { recursive: true, force: true });
  }
}

console.log(`${files.length} files under ${root}, ${PROMPTS.length} prompts, top ${TOP}`);
const [reference, ...others] = precisionList.split(",");
const base = await rankings(reference);
// How close the reference's neighbouring top scores are: the margin a ranking has against noise.
const gaps = base.flatMap((p) => p.ranked.slice(0, TOP).map((c, i, top) => (i ? top[i - 1].score - c.score : null)).slice(1));
gaps.sort((a, b) => a - b);
console.log(
  `${reference}: ${base[0].chunks} chunks, cold call ${(base[0].ms / 1000).toFixed(1)} s; ` +
    `gap between neighbouring top-${TOP} scores: median ${gaps[gaps.length >> 1].toFixed(4)}, ` +
    `smallest ${gaps[0].toFixed(4)}`,
);
for (const precision of others) {
  const run = await rankings(precision);
  let sameOrder = 0, sameSet = 0, overlapSum = 0, worstOverlap = TOP, worstScore = 0;
  for (let p = 0; p < PROMPTS.length; ++p) {
    const a = base[p].ranked.slice(0, TOP).map((c) => c.key);
    const b = run[p].ranked.slice(0, TOP).map((c) => c.key);
    const overlap = b.filter((key) => a.includes(key)).length;
    overlapSum += overlap;
    worstOverlap = Math.min(worstOverlap, overlap);
    if (overlap === TOP) ++sameSet;
    if (a.every((key, i) => key === b[i])) ++sameOrder;
    const scores = new Map(base[p].ranked.map((c) => [c.key, c.score]));
    for (const c of run[p].ranked)
      if (scores.has(c.key)) worstScore = Math.max(worstScore, Math.abs(c.score - scores.get(c.key)));
  }
  console.log(
    `${precision} vs ${reference}: cold call ${(run[0].ms / 1000).toFixed(1)} s; ` +
      `top-${TOP} identical in order ${sameOrder}/${PROMPTS.length}, same set ${sameSet}/${PROMPTS.length}, ` +
      `mean overlap ${(overlapSum / PROMPTS.length).toFixed(2)}/${TOP}, lowest ${worstOverlap}/${TOP}; ` +
      `largest score change ${worstScore.toFixed(4)}`,
  );
}
