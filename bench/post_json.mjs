// POST of a JSON body to the engine on 127.0.0.1:8765, timed by the client (upload included).
// node:http rather than fetch, whose five-minute header time-out a cold call over a large tree
// may exceed.
import { request } from "node:http";

export function postJson(path, body) {
  const text = JSON.stringify(body);
  const start = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: 8765, path, method: "POST",
        headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const ms = Number(process.hrtime.bigint() - start) / 1e6;
          resolve({ ms, status: res.statusCode, answer: JSON.parse(Buffer.concat(chunks).toString()) });
        });
      });
    req.on("error", reject);
    req.end(text);
  });
}
