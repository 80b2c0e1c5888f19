// POST /select-context over a whole source tree: one cold call (every chunk embedded) and then
// warm calls with the same files (every chunk vector served from the embedding cache; only a new
// prompt is embedded, or nothing when the prompt repeats).
//
// Usage: node bench/select_context_bench.mjs ROOT [EXT,EXT...] [WARM_ROUNDS=5]
// against an engine already listening on 127.0.0.1:8765 (see bench/RESULTS-selection.md).
import { readSourceTree } from "./source_tree.mjs";

const [root, extList = ".hpp,.cpp,.h,.c,.py,.js,.ts", roundsText = "5"] = process.argv.slice(2);
if (!root) {
  console.error("usage: node select_context_bench.mjs ROOT [EXT,EXT...] [WARM_ROUNDS]");
  process.exit(2);
}
const files = readSourceTree(root, extList.split(","));
const bytes = files.reduce((n, f) => n + Buffer.byteLength(f.content), 0);
console.log(`${files.length} files, ${(bytes / 1e6).toFixed(2)} MB`);

async function select(prompt) {
  const body = JSON.stringify({ prompt, files, max_tokens: 4000 });
  const start = process.hrtime.bigint();
  const res = await fetch("http://127.0.0.1:8765/select-context", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body,
  });
  const answer = await res.json();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (res.status !== 200) throw new Error(`status ${res.status}: ${JSON.stringify(answer)}`);
  return { ms, stats: answer.stats };
}

const cold = await select("where are buffers resized when a message is parsed?");
console.log(`cold: ${cold.ms.toFixed(0)} ms`, JSON.stringify(cold.stats));
const rounds = Number(roundsText);
const same = [];
const fresh = [];
for (let i = 0; i < rounds; ++i) {
  same.push((await select("where are buffers resized when a message is parsed?")).ms);
  fresh.push((await select(`how is a timeout handled, variant ${i}?`)).ms);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`warm, same prompt: median ${median(same).toFixed(0)} ms of ${rounds}`);
console.log(`warm, new prompt: median ${median(fresh).toFixed(0)} ms of ${rounds}`);
