#!/usr/bin/env python3
"""What history trimming does to the bill of a long agent session.

Replays the 40-turn session of agent_session.py through the real engine
(/proxy/v1/messages on 127.0.0.1:8765) to a loopback provider that bills each
request as the provider's prompt cache does (agent_session.Provider) and refuses,
as the provider does, a request with more than 4 markers or a one-hour marker
after a five-minute one. Each configuration starts a fresh engine and a fresh
provider cache:
  off        TAVRIK_TRIM_HISTORY unset
  on before  TAVRIK_TRIM_HISTORY=1, the engine given as --before
  on now     TAVRIK_TRIM_HISTORY=1, the engine given as --engine
for two marker layouts of the agent: the system blocks and the last message
(3 markers, room for one more), and the system blocks and the last two messages
(4 markers, none left). The response cache is off, so every call goes upstream.
--seed replays another session of the same mix, --turns a shorter or longer one;
TRIM_BENCH_STDERR=1 lets the engine's log through.

Binds 127.0.0.1:8765: run it inside a private network namespace,
  unshare -n bash -c 'ip link set lo up; python3 bench/trim_bench.py \\
      --engine build/release/tavrik-motor --before <engine built from before the change>'
"""

import argparse
import http.client
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_session  # noqa: E402

PROVIDER_PORT = 9231
TURNS = 40  # agent turns of the session; --turns changes it


def marker_refusal(body):
    """The provider's 400 message for markers it refuses, or None."""
    markers = []

    def walk(value):
        if isinstance(value, dict):
            for key, member in value.items():
                if key == "cache_control" and member is not None:
                    markers.append(member.get("ttl") == "1h" if isinstance(member, dict) else False)
                walk(member)
        elif isinstance(value, list):
            for element in value:
                walk(element)

    for name in ("tools", "system", "messages"):
        walk(body.get(name))
    if len(markers) > 4:
        return f"A maximum of 4 blocks with cache_control may be provided. Found {len(markers)}."
    if any(later and not earlier for earlier, later in zip(markers, markers[1:])):
        return "a ttl='1h' cache_control block must not come after a ttl='5m' cache_control block"
    return None


class ProviderHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    provider = None  # agent_session.Provider of the running configuration
    recorded = None
    bodies = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["content-length"])))
        refusal = marker_refusal(body)
        if refusal:
            answer = {"type": "error", "error": {"type": "invalid_request_error", "message": refusal}}
            return self.reply(400, answer)
        turn = (len(body["messages"]) - 1) // 2
        content = self.recorded["answers"][turn]
        usage = self.provider.price(body, agent_session.output_tokens(content))
        self.bodies.append(body)
        self.reply(200, {"id": f"msg_{turn:03d}", "type": "message", "role": "assistant",
                         "model": body["model"], "content": content,
                         "stop_reason": "tool_use" if turn < TURNS else "end_turn",
                         "stop_sequence": None, "usage": usage})

    def reply(self, status, answer):
        data = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def call(method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", 8765, timeout=60)
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def run(binary, trim, recorded, marked_messages):
    """Replays the session through a fresh engine; returns the provider's bill and the
    ledger's history-trim events."""
    ProviderHandler.provider = agent_session.Provider()
    ProviderHandler.bodies = []
    folder = tempfile.mkdtemp(prefix="trim-bench-")
    engine_path = os.path.join(folder, "tavrik-motor")
    shutil.copy(binary, engine_path)
    env = dict(os.environ, TAVRIK_ANTHROPIC_BASE_URL=f"http://127.0.0.1:{PROVIDER_PORT}")
    env.pop("TAVRIK_TRIM_HISTORY", None)
    if trim:
        env["TAVRIK_TRIM_HISTORY"] = "1"
    engine = subprocess.Popen([engine_path], env=env, stdout=subprocess.DEVNULL,
                              stderr=None if os.environ.get("TRIM_BENCH_STDERR") else subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                if call("GET", "/proxy/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        call("POST", "/config", json.dumps({"cache_enabled": False}),
             {"content-type": "application/json"})
        headers = {"content-type": "application/json", "x-api-key": "bench-key",
                   "anthropic-version": "2023-06-01"}
        for turn in range(TURNS + 1):
            body = agent_session.request(recorded, turn, marked_messages)
            status, data = call("POST", "/proxy/v1/messages", json.dumps(body), headers)
            if status != 200:
                raise SystemExit(f"turn {turn}: {status} {data[:300]!r}")
    finally:
        engine.terminate()
        engine.wait(timeout=30)
    ledger = os.path.join(folder, "tavrik_stats.json")
    events = json.load(open(ledger))["events"] if os.path.exists(ledger) else []
    shutil.rmtree(folder)
    trims = [e for e in events if e["source"] == "history trim"]
    return (dict(ProviderHandler.provider.bill), ProviderHandler.provider.usd(),
            sum(e["tokens_saved"] for e in trims), sum(e["usd_saved"] for e in trims))


def main():
    global TURNS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", required=True, help="the engine binary to measure")
    parser.add_argument("--before", required=True, help="an engine built before the change")
    parser.add_argument("--seed", type=int, default=22, help="another session of the same mix")
    parser.add_argument("--turns", type=int, default=TURNS, help="a shorter or longer session")
    args = parser.parse_args()
    TURNS = args.turns
    interfaces = [line.split(":")[0].strip() for line in open("/proc/self/net/dev").readlines()[2:]]
    if interfaces != ["lo"]:
        raise SystemExit("run inside a private network namespace (unshare -n), see the usage")

    recorded = agent_session.session(TURNS, args.seed)
    ProviderHandler.recorded = recorded
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PROVIDER_PORT), ProviderHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    configurations = [("off", args.engine, False), ("on before", args.before, True),
                      ("on now", args.engine, True)]
    layouts = [(1, "system blocks + last message (3 markers)"),
               (2, "system blocks + last two messages (4 markers)")]
    for marked, title in layouts:
        print(f"\nsession seed {args.seed}, {TURNS + 1} requests, agent markers on the {title}")
        print(f"{'trimming':<10} {'input':>8} {'cache write':>12} {'cache read':>11} {'output':>7}"
              f" {'billed USD':>11} {'vs off':>8}   ledger 'history trim' tokens / USD")
        off_usd = None
        for label, binary, trim in configurations:
            bill, usd, ledger_tokens, ledger_usd = run(binary, trim, recorded, marked)
            off_usd = usd if off_usd is None else off_usd
            change = (usd - off_usd) / off_usd * 100
            print(f"{label:<10} {bill['input']:>8} {bill['cache_write']:>12} {bill['cache_read']:>11}"
                  f" {bill['output']:>7} {usd:>11.4f} {change:>+7.1f}%   {ledger_tokens} / {ledger_usd:.4f}")
    server.shutdown()


if __name__ == "__main__":
    main()
