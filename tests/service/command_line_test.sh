#!/usr/bin/env bash
# The engine's command line: --version and --help print and exit at once, without serving;
# anything else is refused with the usage text and status 2, also before serving.
set -u
engine="$1"
failures=0
check() {  # args: expected status, pattern the output must match, arguments...
  local want="$1" pattern="$2"
  shift 2
  local out status
  out=$(timeout 10 "$engine" "$@" 2>&1)
  status=$?
  if [ "$status" != "$want" ] || ! grep -qE "$pattern" <<<"$out"; then
    echo "FAIL: tavrik-motor $* gave status $status: $out"
    failures=$((failures + 1))
  fi
}
check 0 '^Tavrik Motor [0-9]+\.[0-9]+\.[0-9]+$' --version
check 0 '^Usage: tavrik-motor' --help
check 0 '^Usage: tavrik-motor' -h
check 2 "unexpected argument '--port'" --port 9000
check 2 "unexpected argument 'extra'" --version extra
check 2 "unexpected argument 'serve'" serve
exit "$failures"
