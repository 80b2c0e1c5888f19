#!/usr/bin/env python3
"""Mutation fuzz of the engine's HTTP framing, against the sanitizer build. Not part of CI.

Starts build/debug/tavrik-motor from a copy in a temporary folder (its ledger next to it, its own
model cache, the tiny test model when the build made one, every provider pointed at a closed
loopback port), then for a bounded time sends, from several threads at once:

  * request heads of valid requests on every route, mutated: bytes flipped, inserted, deleted or
    repeated; methods, targets and versions replaced; headers repeated, huge, countless, folded,
    without a colon or a name; every kind of Content-Length and Transfer-Encoding;
  * chunked bodies: sizes too large, too small, huge, negative, padded, not hex; extensions short,
    quoted and huge; trailers normal, huge, countless and malformed; cut anywhere;
  * several requests pipelined in one write; connections closed early (FIN or RST) at any byte;
    heads sent a few bytes at a time.

After every batch it asks /health on a new connection. It stops at the first batch after which
the engine no longer answers, replays that batch's cases one at a time against a fresh engine to
find the one that kills it, and saves it. At the end it stops the engine and reports the requests
sent, the answers by status, and any sanitizer report, exception line or crash from the engine's
log. Exit status 0 when nothing was found.

Usage: flock /tmp/port8765.lock python3 bench/fuzz_http.py [--seconds 180] [--seed N]
       [--engine build/debug/tavrik-motor] [--keep DIR]
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HOST, PORT = "127.0.0.1", 8765
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROVIDERS = ["ANTHROPIC", "OPENAI", "OPENROUTER", "DEEPSEEK", "MISTRAL", "XAI", "GROQ", "TOGETHER",
             "FIREWORKS", "GEMINI", "OLLAMA", "LMSTUDIO"]
# What the engine's log holds when something went wrong in it.
FINDINGS = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                      r"terminate called|connection ended by an|Segmentation fault|Aborted")

BATCH = 64          # cases between two health checks
WORKERS = 32        # cases in flight at once
READ_WAIT = 0.5     # seconds to wait for an answer before closing
MORE_WAIT = 0.2     # once an answer came, seconds to wait for more (a kept-alive connection)
HEALTH_WAIT = 20.0  # the sanitizer build is slow, and a batch may leave work behind


# ---- Valid requests to mutate ---------------------------------------------------------------

SELECT = (b'{"prompt": "where is the parser", "max_tokens": 200, "files": '
          b'[{"path": "a.py", "content": "def parse(text):\\n    return text.split()\\n"}]}')
SEEDS = [
    (b"GET", b"/health", b""),
    (b"GET", b"/stats", b""),
    (b"GET", b"/config", b""),
    (b"GET", b"/", b""),
    (b"HEAD", b"/health", b""),
    (b"OPTIONS", b"/select-context", b""),
    (b"POST", b"/config", b'{"routing_enabled": false}'),
    (b"POST", b"/select-context", SELECT),
    (b"POST", b"/optimize", b'{"prompt": "Please  please refactor this module.\\n\\n\\n"}'),
    (b"POST", b"/convert-pdf", b'{"pdf_base64": "JVBERi0xLjQK"}'),
    (b"POST", b"/proxy/v1/messages",
     b'{"model": "claude-3-5-haiku", "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]}'),
    (b"POST", b"/proxy/v1/messages/count_tokens",
     b'{"model": "claude-3-5-haiku", "messages": [{"role": "user", "content": "hi"}]}'),
    (b"POST", b"/proxy/groq/v1/chat/completions",
     b'{"model": "m", "messages": [{"role": "user", "content": "hi"}], "stream": true}'),
    (b"GET", b"/proxy/health", b""),
]


def head(method, target, headers, version=b"HTTP/1.1", eol=b"\r\n"):
    lines = [method + b" " + target + b" " + version] + [n + b": " + v for n, v in headers]
    return eol.join(lines) + eol + eol


def base_headers(rng, body, chunked):
    headers = [(b"Host", b"127.0.0.1:8765")]
    if body or chunked or rng.random() < 0.3:
        headers.append((b"Content-Type", b"application/json"))
    if chunked:
        headers.append((b"Transfer-Encoding", b"chunked"))
    elif body or rng.random() < 0.2:
        headers.append((b"Content-Length", str(len(body)).encode()))
    if rng.random() < 0.2:
        headers.append((b"Connection", rng.choice([b"close", b"keep-alive", b"upgrade", b"te"])))
    if rng.random() < 0.15:
        headers.append((b"Origin", rng.choice([b"http://127.0.0.2:9000", b"vscode-webview://x", b"null"])))
    return headers


def chunked(rng, body):
    """A well-formed chunked encoding of body, in random pieces."""
    out, at = [], 0
    while at < len(body):
        size = rng.randint(1, max(1, len(body) - at))
        out.append(b"%x\r\n%s\r\n" % (size, body[at:at + size]))
        at += size
    out.append(b"0\r\n\r\n")
    return b"".join(out)


def valid_request(rng, force_chunked=None):
    method, target, body = rng.choice(SEEDS)
    use_chunked = force_chunked if force_chunked is not None else (body and rng.random() < 0.4)
    headers = base_headers(rng, body, use_chunked)
    return head(method, target, headers) + (chunked(rng, body) if use_chunked else body)


# ---- Mutations ------------------------------------------------------------------------------

INTERESTING = [b"\r", b"\n", b"\r\n", b"\0", b":", b" ", b"\t", b"\xff", b"%", b"\x7f", b";",
               b"\"", b",", b"\r\n\r\n", b"\xc3\x28", b"\xf0\x9f\x98\x80", b"%FF", b"%00"]
BIG_NUMBERS = [b"-1", b"+5", b" 5 ", b"5,5", b"0x10", b"1e3", b"99999999999999999999",
               b"18446744073709551616", b"18446744073709551615", b"26214401", b"", b"abc",
               b"0" * 100 + b"1", b"5\0", b"\xff"]
TRANSFER = [b"chunked", b"Chunked", b"CHUNKED", b"gzip, chunked", b"chunked, gzip", b"identity",
            b"chunked, chunked", b"chunked;q=1", b" chunked", b"chunked\0", b"", b"x" * 300]


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        if not data:
            data += rng.choice(INTERESTING)
            continue
        at = rng.randrange(len(data))
        kind = rng.randrange(6)
        if kind == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at:at] = rng.choice(INTERESTING)
        elif kind == 2:
            del data[at:at + rng.randint(1, 16)]
        elif kind == 3:
            span = data[at:at + rng.randint(1, 32)]
            data[at:at] = span * rng.randint(1, 200)
        elif kind == 4:
            data[at] = rng.randrange(256)
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    return bytes(data)


def mutated_head(rng):
    method, target, body = rng.choice(SEEDS)
    headers = base_headers(rng, body, False)
    version = b"HTTP/1.1"
    eol = b"\r\n"
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(12)
        if kind == 0:
            method = rng.choice([b"get", b"PUT", b"DELETE", b"PATCH", b"TRACE", b"CONNECT", b"",
                                 b"G\0T", b"X" * rng.choice([10, 5000, 70000]), b"PRI"])
        elif kind == 1:
            target = rng.choice([b"*", b"http://127.0.0.1:8765/health", b"health", b"//health",
                                 b"/../health", b"/health?" + b"a" * 5000, b"/" + b"x" * 70000,
                                 b"/proxy/%FF/v1/chat/completions", b"/health#f", b"/%00",
                                 b"/proxy/" + b"\xff\xfe" * 10 + b"/v1/chat/completions", b""])
        elif kind == 2:
            version = rng.choice([b"HTTP/1.0", b"HTTP/2.0", b"HTTP/0.9", b"HTTP/1.1x", b"HTTP/1",
                                  b"http/1.1", b"", b"HTTP/1.1 extra", b"HTTP/9.9"])
        elif kind == 3:
            eol = rng.choice([b"\n", b"\r", b"\r\r\n"])
        elif kind == 4:
            headers.append((b"Content-Length", rng.choice(BIG_NUMBERS)))
        elif kind == 5:
            headers.append((b"Transfer-Encoding", rng.choice(TRANSFER)))
        elif kind == 6:
            headers += [(b"X-%d" % i, b"v") for i in range(rng.choice([100, 1000, 5000]))]
        elif kind == 7:
            headers.append((b"X-Big", b"v" * rng.choice([8000, 60000, 66000, 200000])))
        elif kind == 8:
            headers.append(rng.choice([(b"", b"empty name"), (b"No Colon", b""), (b"Bad\x01Name", b"x"),
                                       (b" Leading", b"space"), (b"X", b"a\r\n folded"),
                                       (b"Host", b"evil.example"), (b"Host", b""),
                                       (b"Expect", b"100-continue"), (b"Expect", b"200-ok"),
                                       (b"X-Utf8", b"\xc3\xa9\xff")]))
        elif kind == 9:
            headers = [h for h in headers if h[0] != b"Host"] if rng.random() < 0.5 else headers * 2
        elif kind == 10:
            headers.append((b"Content-Length", str(len(body) + rng.choice([-5, -1, 1, 100])).encode()))
        else:
            headers.insert(0, (b"Transfer-Encoding", b"chunked"))
            headers.append((b"Content-Length", b"5"))
    data = head(method, target, headers, version, eol) + body
    if rng.random() < 0.5:
        data = mutate_bytes(rng, data)
    return data


def chunk_size(rng, size):
    return rng.choice([
        b"%x" % size, b"%X" % size, b"0" * rng.choice([5, 100, 5000]) + b"%x" % size,
        b"FFFFFFFFFFFFFFFF", b"10000000000000000", b"7fffffffffffffff", b"-1", b"+%x" % size,
        b" %x" % size, b"%x " % size, b"0x%x" % size, b"", b"zz", b"%x" % (size + 3),
        b"%x" % max(0, size - 1), b"%x\0" % size])


def extension(rng):
    return rng.choice([b"", b";a=b", b";a", b';a="q\\"uoted"', b";" * 1000,
                       b";x=" + b"y" * rng.choice([1000, 70000]), b"; a = b", b";a=\xff",
                       b";" + b"a=b;" * 3000])


def trailers(rng):
    return rng.choice([
        b"", b"X-T: y\r\n", b"Y: " + b"z" * rng.choice([60000, 70000, 300000]) + b"\r\n",
        b"".join(b"T%d: v\r\n" % i for i in range(rng.choice([100, 3000]))),
        b"No-Colon\r\n", b": v\r\n", b"X: a\r\n folded\r\n", b"Content-Length: 5\r\n",
        b"Transfer-Encoding: chunked\r\n", b"X\0: v\r\n"])


def mutated_chunked(rng):
    method, target, body = rng.choice([s for s in SEEDS if s[2]])
    headers = base_headers(rng, body, True)
    out = [head(method, target, headers)]
    at = 0
    while at < len(body):
        size = rng.randint(1, len(body) - at)
        line = (chunk_size(rng, size) if rng.random() < 0.3 else b"%x" % size)
        if rng.random() < 0.3:
            line += extension(rng)
        data = body[at:at + size]
        if rng.random() < 0.1:
            data += b"extra"
        end = b"\r\n" if rng.random() > 0.1 else rng.choice([b"", b"\n", b"\r", b"XX"])
        out.append(line + b"\r\n" + data + end)
        at += size
    last = b"0" if rng.random() > 0.2 else rng.choice([b"00000", b"0;ext=1", b"0 ", b"00" * 3000])
    out.append(last + b"\r\n" + trailers(rng) + rng.choice([b"\r\n", b"\r\n", b"", b"\n"]))
    data = b"".join(out)
    if rng.random() < 0.3:
        data = mutate_bytes(rng, data)
    return data


# ---- Cases: what one connection does ---------------------------------------------------------

def any_request(rng):
    kind = rng.random()
    if kind < 0.3:
        return valid_request(rng)
    if kind < 0.65:
        return mutated_head(rng)
    return mutated_chunked(rng)


def make_case(rng):
    """(label, actions, requests): actions are ("send", bytes), ("slow", bytes), ("fin",), ("rst",)."""
    kind = rng.randrange(10)
    if kind <= 3:
        return "head", [("send", mutated_head(rng))], 1
    if kind <= 5:
        return "chunked", [("send", mutated_chunked(rng))], 1
    if kind == 6:
        requests = [any_request(rng) for _ in range(rng.randint(2, 20))]
        return "pipelined", [("send", b"".join(requests))], len(requests)
    if kind == 7:
        data = any_request(rng)
        cut = rng.randrange(len(data) + 1)
        return "early close", [("send", data[:cut]), (rng.choice(["fin", "rst"]),)], 1
    if kind == 8:
        data = valid_request(rng) if rng.random() < 0.7 else any_request(rng)
        return "slow head", [("slow", data)], 1
    data = valid_request(rng, force_chunked=True) if rng.random() < 0.5 else mutated_chunked(rng)
    cut = rng.randrange(len(data) + 1)
    return "chunked close", [("send", data[:cut]), (rng.choice(["fin", "rst"]),)], 1


STATUS = re.compile(rb"HTTP/1\.[01] (\d{3}) ")


def run_case(actions):
    """Plays one case on a new connection; returns the statuses of the answers seen."""
    received = b""
    try:
        sock = socket.create_connection((HOST, PORT), timeout=5)
    except OSError:
        return None
    try:
        sock.settimeout(READ_WAIT)
        closed = False
        for action in actions:
            if action[0] == "send":
                sock.sendall(action[1])
            elif action[0] == "slow":
                data, at, deadline = action[1], 0, time.monotonic() + 2.0
                while at < len(data):
                    step = random.randint(1, 3) if time.monotonic() < deadline else len(data)
                    sock.sendall(data[at:at + step])
                    at += step
                    time.sleep(0.02)
            elif action[0] == "fin":
                sock.shutdown(socket.SHUT_WR)
            elif action[0] == "rst":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                closed = True
        if not closed:
            while True:
                part = sock.recv(65536)
                if not part:
                    break
                received += part
                sock.settimeout(MORE_WAIT)
    except OSError:
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass
    return [int(s) for s in STATUS.findall(received)]


# ---- The engine -----------------------------------------------------------------------------

class Engine:
    def __init__(self, binary, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.exe = os.path.join(folder, "tavrik-motor")
        shutil.copy2(binary, self.exe)
        self.log_path = os.path.join(folder, "engine.log")
        env = dict(os.environ)
        env["TAVRIK_CACHE_DIR"] = os.path.join(folder, "cache")
        env["TAVRIK_HF_ENDPOINT"] = "http://127.0.0.1:9"
        for key in PROVIDERS:
            env["TAVRIK_%s_BASE_URL" % key] = "http://127.0.0.1:9"
        tiny = os.path.join(os.path.dirname(os.path.abspath(binary)), "tests", "tiny_model")
        if os.path.isdir(tiny):
            env["TAVRIK_MODEL_DIR"] = tiny
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([self.exe], env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.log, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the engine exited at start:\n" + self.log_text())
            if "listening on" in self.log_text() and health(5.0):
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("the engine did not start within 60 s")

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Stops the engine; returns its exit status (negative: the signal that ended it)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


def health(wait=HEALTH_WAIT):
    try:
        with socket.create_connection((HOST, PORT), timeout=wait) as sock:
            sock.settimeout(wait)
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: close\r\n\r\n")
            answer = b""
            while b"\r\n" not in answer:
                part = sock.recv(4096)
                if not part:
                    break
                answer += part
            return answer.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def port_in_use():
    try:
        socket.create_connection((HOST, PORT), timeout=1).close()
        return True
    except OSError:
        return False


def log_findings(text):
    return [line for line in text.splitlines() if FINDINGS.search(line)]


def find_culprit(binary, folder, cases):
    """Replays cases one at a time on fresh engines; returns (case, engine log) of the killer."""
    engine = Engine(binary, folder)
    try:
        for label, actions, _ in cases:
            run_case(actions)
            if not engine.alive() or not health():
                engine.stop()
                return (label, actions), engine.log_text()
        return None, ""
    finally:
        if engine.alive():
            engine.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "debug", "tavrik-motor"))
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--keep", help="folder for the engine log and any crashing case")
    args = parser.parse_args()

    if port_in_use():
        sys.exit("port 8765 is taken: stop that engine, and run under flock /tmp/port8765.lock")
    folder = args.keep or tempfile.mkdtemp(prefix="tavrik-fuzz-")
    rng = random.Random(args.seed)
    print("seed %d, engine %s, folder %s" % (args.seed, args.engine, folder), flush=True)

    engine = Engine(args.engine, os.path.join(folder, "engine"))
    started = time.monotonic()
    sent = connections = batches = 0
    statuses = {}
    killer = None
    with ThreadPoolExecutor(WORKERS) as pool:
        while time.monotonic() - started < args.seconds:
            cases = [make_case(rng) for _ in range(BATCH)]
            for result in pool.map(lambda case: run_case(case[1]), cases):
                for status in result or []:
                    statuses[status] = statuses.get(status, 0) + 1
            sent += sum(case[2] for case in cases)
            connections += len(cases)
            batches += 1
            if not engine.alive() or not health():
                killer = cases
                break
    elapsed = time.monotonic() - started
    survived = engine.alive()
    exit_status = engine.stop()
    log = engine.log_text()

    print("%.0f s, %d batches, %d connections, %d requests sent" % (elapsed, batches, connections, sent))
    print("answers by status: " + ", ".join("%d: %d" % kv for kv in sorted(statuses.items())))
    found = log_findings(log)
    if killer is None and not found and exit_status == 0:
        print("no crash, no sanitizer report; the engine answered /health after every batch "
              "and exited cleanly")
        return 0
    if killer is not None:
        print("the engine %s after batch %d" % ("kept running but stopped answering /health"
                                              if survived else "died", batches))
        case, culprit_log = find_culprit(args.engine, os.path.join(folder, "replay"), killer)
        if case is not None:
            path = os.path.join(folder, "crashing-case.bin")
            with open(path, "wb") as f:
                for action in case[1]:
                    if action[0] in ("send", "slow"):
                        f.write(action[1])
            print("culprit (%s) saved to %s; its engine log:" % (case[0], path))
            print("\n".join(culprit_log.splitlines()[-60:]))
        else:
            print("no single case of the batch reproduces it alone")
    print("engine exit status %s; findings in its log (%s):" % (exit_status, engine.log_path))
    print("\n".join(found[:50]) if found else "(none)")
    if any("Sanitizer" in line or "runtime error" in line for line in found):
        start = log.find("=================")
        print(log[start:start + 8000] if start >= 0 else "")
    return 1


if __name__ == "__main__":
    sys.exit(main())
