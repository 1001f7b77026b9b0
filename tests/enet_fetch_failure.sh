#!/usr/bin/env bash
# The first build's fetch of ENet through the npm registry, when the registry
# cannot be reached: the step fails, shows npm's own error and says what it
# was fetching from where. Usage: enet_fetch_failure.sh FETCH_SCRIPT
set -euo pipefail
fetch="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Nothing listens on loopback port 9; npm's cache and logs stay in $work.
status=0
HOME="$work/home" NPM_CONFIG_CACHE="$work/cache" NPM_CONFIG_REGISTRY=http://127.0.0.1:9/ \
  NPM_CONFIG_FETCH_RETRIES=0 "$fetch" "$work/dest" 2>"$work/stderr" || status=$?
fail=0
[ "$status" -ne 0 ] || { echo "the fetch did not fail"; fail=1; }
grep -q 'ECONNREFUSED' "$work/stderr" || { echo "npm's own error is not shown"; fail=1; }
grep -q 'could not fetch enet@0.2.9 from the npm registry (http://127.0.0.1:9/)' "$work/stderr" ||
  { echo "the step does not say what it fetched from where"; fail=1; }
[ ! -e "$work/dest/src" ] || { echo "sources were left behind"; fail=1; }
[ "$fail" -eq 0 ] || cat "$work/stderr"
exit $fail
