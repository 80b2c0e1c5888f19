#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only loopback up: the coding agents under
# test can reach the engine and the mock provider, and nothing beyond this machine. Exits 77
# (skipped) where no namespace can be made (not root, no user namespaces).
set -u
if ! unshare -n true 2>/dev/null; then
  echo "no private network namespace here: skipped" >&2
  exit 77
fi
exec unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$@"
