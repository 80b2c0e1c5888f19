// POST /optimize over a whole source tree: one cold call (every chunk embedded), warm calls that
// miss the result cache (a new budget each time: every vector comes from the embedding cache),
// exact hits, a paraphrase (a trailing space: "semantic" when the model puts it at cosine >= 0.95),
// and, for the split of a hit, the same body refused by validation (upload, JSON reading and
// record checks only, no pipeline).
//
// Usage: node bench/optimize_bench.mjs ROOT [EXT,EXT...] [ROUNDS=5]
// against an engine already listening on 127.0.0.1:8765 (see bench/RESULTS-optimize.md).
import { postJson } from "./post_json.mjs";
import { readSourceTree } from "./source_tree.mjs";

const [root, extList = ".hpp,.cpp,.h,.c,.py,.js,.ts", roundsText = "5"] = process.argv.slice(2);
if (!root) {
  console.error("usage: node optimize_bench.mjs ROOT [EXT,EXT...] [ROUNDS]");
  process.exit(2);
}
const files = readSourceTree(root, extList.split(","));
const bytes = files.reduce((n, f) => n + Buffer.byteLength(f.content), 0);
console.log(`${files.length} files, ${(bytes / 1e6).toFixed(2)} MB`);

const TASK = "can you please fix the timer so it dont fire twice; plus update the docs";

const post = (body) => postJson("/optimize", body);

async function optimize(task, budget) {
  const r = await post({ task, files, max_context_tokens: budget, output_mode: "diff" });
  if (r.status !== 200) throw new Error(`status ${r.status}: ${JSON.stringify(r.answer)}`);
  return r;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const cold = await optimize(TASK, 4000);
console.log(`cold: ${cold.ms.toFixed(0)} ms`, JSON.stringify(cold.answer.stats));
const rounds = Number(roundsText);
const warm = [];
const exact = [];
const refused = [];
for (let i = 0; i < rounds; ++i) {
  const w = await optimize(TASK, 4001 + i);
  if (w.answer.cached !== false) throw new Error("a warm call was answered from the cache");
  warm.push(w.ms);
  const e = await optimize(TASK, 4000);
  if (e.answer.cached !== "exact") throw new Error("the repeat was not an exact hit");
  exact.push(e.ms);
  const v = await post({ task: 1, files, max_context_tokens: 4000, output_mode: "diff" });
  if (v.status !== 422) throw new Error(`validation answered ${v.status}`);
  refused.push(v.ms);
}
const paraphrase = await optimize(TASK + " ", 4000);
console.log(`warm (embeddings cached, result cache missed): median ${median(warm).toFixed(0)} ms of ${rounds}`);
console.log(`exact hit: median ${median(exact).toFixed(0)} ms of ${rounds}`);
console.log(`trailing-space paraphrase: ${paraphrase.ms.toFixed(0)} ms, cached = ${JSON.stringify(paraphrase.answer.cached)}`);
console.log(`same body refused by validation (upload + JSON + checks): median ${median(refused).toFixed(0)} ms`);
