// How long a task without a space takes through POST /optimize as it grows, and how long the
// event loop is held meanwhile: while each request runs, GET /health is asked again as soon as
// it answers (from a worker thread), and the slowest of those answers is the longest the loop
// was busy with one step (give or take one /health round trip). Each size is sent twice (the second answer is a
// result-cache hit); a fresh task text each round keeps the first one a miss.
//
// Usage: node bench/stall_bench.mjs [SIZES_IN_KB=100,1000,4000,8000,16000] [ENDPOINT=optimize]
// against an engine already listening on 127.0.0.1:8765 (see bench/RESULTS-stall.md). With
// ENDPOINT select-context, the text is one file's content instead, under a .py path.
import { Worker } from "node:worker_threads";

const [sizesText = "100,1000,4000,8000,16000", endpoint = "optimize"] = process.argv.slice(2);
const BASE = "http://127.0.0.1:8765";

// The /health poller runs on a worker thread with its own event loop, so that this thread's
// work (building a large body, taking in a large answer) never counts as the engine's.
const poller = new Worker(
  `const { parentPort } = require("node:worker_threads");
   let worst = 0, asked = 0, running = false;
   parentPort.on("message", (m) => {
     if (m === "start") { worst = 0; asked = 0; running = true; poll(); }
     else { running = false; parentPort.postMessage({ worst, asked }); }
   });
   (async () => {  // the first requests pay for the client's own start-up
     for (let i = 0; i < 20; ++i) await (await fetch("${BASE}/health")).arrayBuffer();
     parentPort.postMessage("ready");
   })();
   async function poll() {
     while (running) {
       const start = process.hrtime.bigint();
       await (await fetch("${BASE}/health")).arrayBuffer();
       worst = Math.max(worst, Number(process.hrtime.bigint() - start) / 1e6);
       ++asked;
     }
   }`,
  { eval: true },
);

await new Promise((resolve) => poller.once("message", resolve));

async function healthWhile(promise) {
  poller.postMessage("start");
  await promise.catch(() => {});
  const stopped = new Promise((resolve) => poller.once("message", resolve));
  poller.postMessage("stop");
  return stopped;
}

async function post(body) {
  const start = process.hrtime.bigint();
  const res = await fetch(`${BASE}/${endpoint}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body,
  });
  await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`status ${res.status}`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

console.log("| size | request (miss) | worst /health during it | request (hit) | worst /health during it |");
console.log("|---|---|---|---|---|");
let round = 0;
for (const kb of sizesText.split(",").map(Number)) {
  const text = String.fromCharCode(97 + (round++ % 26)).repeat(kb * 1000);
  const body =
    endpoint === "optimize"
      ? JSON.stringify({ task: text })
      : JSON.stringify({ prompt: "where is it?", files: [{ path: "solid.py", content: text }] });
  const cells = [];
  for (let i = 0; i < 2; ++i) {
    const request = post(body);
    const [ms, health] = await Promise.all([request, healthWhile(request)]);
    cells.push(`${ms.toFixed(0)} ms`, `${health.worst.toFixed(1)} ms (${health.asked} asked)`);
  }
  console.log(`| ${kb} kB | ${cells.join(" | ")} |`);
}
await poller.terminate();
