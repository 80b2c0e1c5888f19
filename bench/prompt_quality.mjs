// What a prompt built over a whole source tree carries, for ten coding tasks: the optimized
// prompt's tokens (POST /optimize), and of the chunks selected for the same task and budget
// (POST /select-context, which ranks with the same vector): how many, how many repeat another
// selected chunk's text word for word, and how many are headless: made only of definition
// headers ("template <...>", "@decorator", "#[attribute]"), or ending in one, cut off from the
// definition that follows it.
//
// Usage: node bench/prompt_quality.mjs ROOT [EXT,EXT...]
// against an engine already listening on 127.0.0.1:8765 (see bench/RESULTS-context-quality.md).
import { postJson } from "./post_json.mjs";
import { readSourceTree } from "./source_tree.mjs";

const [root, extList = ".hpp,.ipp,.py"] = process.argv.slice(2);
if (!root) {
  console.error("usage: node prompt_quality.mjs ROOT [EXT,EXT...]");
  process.exit(2);
}
const files = readSourceTree(root, extList.split(","));

const TASKS = [
  "fix the timer so that it does not fire twice after cancel",
  "where are buffers resized when a message is parsed?",
  "add a timeout to the connect operation",
  "the strand loses handlers under load, find out why",
  "make the resolver return IPv6 addresses first",
  "explain how completion handlers are invoked",
  "why does the socket close twice on error?",
  "add logging to the read loop",
  "document the executor requirements",
  "speed up the hash function used for lookups",
];

const isHeader = (line) => {
  const t = line.trim();
  return t.startsWith("@") || t.startsWith("#[") || /^template\s*<[^{;]*$/.test(t);
};

console.log("| task | optimized tokens | chunks | repeated | headless |");
console.log("|---|---|---|---|---|");
const totals = [0, 0, 0, 0];
for (const task of TASKS) {
  const optimized = await postJson("/optimize", { task, files, max_context_tokens: 4000 });
  if (optimized.status !== 200) throw new Error(`optimize: status ${optimized.status}`);
  const selected = await postJson("/select-context", { prompt: task, files, max_tokens: 4000 });
  if (selected.status !== 200) throw new Error(`select-context: status ${selected.status}`);
  const chunks = selected.answer.selected;
  const texts = new Set();
  let repeated = 0;
  let headless = 0;
  for (const chunk of chunks) {
    if (texts.has(chunk.text)) ++repeated;
    texts.add(chunk.text);
    const lines = chunk.text.split("\n").filter((l) => l.trim() !== "");
    if (lines.length > 0 && isHeader(lines[lines.length - 1])) ++headless;
  }
  const row = [optimized.answer.stats.optimized_tokens, chunks.length, repeated, headless];
  row.forEach((v, i) => (totals[i] += v));
  console.log(`| ${task} | ${row.join(" | ")} |`);
}
console.log(`| all ten | ${totals.join(" | ")} |`);
