#!/usr/bin/env bash
# Proxy overhead: the fast mock provider called directly and through the engine,
# in one run, 2 KB and 100 KB agent-turn bodies, whole Anthropic answers and
# streamed OpenAI-style and Anthropic answers, at 1 and 32 connections. Mock and wrk on CPU 0, the engine on CPU 1. Response cache off,
# so every call goes upstream. Usage: [ENGINE=binary] [KIT=folder] bench/proxy_bench.sh [seconds]
# (KIT: the benchmark kit, by default ../shared/bench-anchors/proxy from the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
kit=$(mktemp -d)
cp -r "${KIT:-../shared/bench-anchors/proxy}/." "$kit/"
chmod -R u+w "$kit"
gcc -O2 -o "$kit/mock_upstream" "$kit/mock_upstream.c"
(cd "$kit" && python3 make_bodies.py >/dev/null)
engine_dir=$(mktemp -d ${ENGINE_TMP:+-p $ENGINE_TMP})
cp "${ENGINE:-build/release/tavrik-motor}" "$engine_dir/tavrik-motor"

taskset -c 0 "$kit/mock_upstream" 9000 >/dev/null 2>&1 &
mock=$!
TAVRIK_ANTHROPIC_BASE_URL=http://127.0.0.1:9000 TAVRIK_OPENAI_BASE_URL=http://127.0.0.1:9000 \
  taskset -c 1 "$engine_dir/tavrik-motor" 2>/dev/null &
engine=$!
trap 'kill $mock $engine 2>/dev/null || true; rm -rf "$kit" "$engine_dir"' EXIT
for _ in $(seq 100); do curl -fs http://127.0.0.1:8765/proxy/health >/dev/null && break; sleep 0.05; done
curl -fs -X POST http://127.0.0.1:8765/config -d '{"cache_enabled": false}' >/dev/null

run() {  # label url body connections
  local out
  out=$(cd "$kit" && BODY=$3 HDRS='x-api-key: k|anthropic-version: 2023-06-01' \
    taskset -c 0 wrk -t1 -c"$4" -d"${secs}s" --latency -s post.lua "$2")
  printf '%-34s c=%-3s p50=%-9s req/s=%s\n' "$1" "$4" \
    "$(awk '/ 50%/{print $2}' <<<"$out")" "$(awk '/Requests\/sec/{print $2}' <<<"$out")"
}
for body in anthropic_2k_json.json anthropic_100k_json.json; do
  for c in 1 32; do
    run "direct   $body" http://127.0.0.1:9000/v1/messages "$body" "$c"
    run "engine   $body" http://127.0.0.1:8765/proxy/v1/messages "$body" "$c"
  done
done
# Streamed OpenAI-style answers record no saving, only their spend (the usage chunk the mock
# sends): these runs show the relay and its usage scan. Streamed Anthropic answers also record
# the prompt-caching saving of their message_start after the stream's end.
for body in openai_2k_stream.json openai_100k_stream.json; do
  for c in 1 32; do
    run "direct   $body" http://127.0.0.1:9000/v1/chat/completions "$body" "$c"
    run "engine   $body" http://127.0.0.1:8765/proxy/v1/chat/completions "$body" "$c"
  done
done
for body in anthropic_2k_stream.json anthropic_100k_stream.json; do
  for c in 1 32; do
    run "direct   $body" http://127.0.0.1:9000/v1/messages "$body" "$c"
    run "engine   $body" http://127.0.0.1:8765/proxy/v1/messages "$body" "$c"
  done
done
echo "engine resident memory: $(grep VmRSS /proc/$engine/status)"
echo "ledger events: $(python3 -c "import json;print(len(json.load(open('$engine_dir/tavrik_stats.json'))['events']))" 2>/dev/null || echo 0)"
