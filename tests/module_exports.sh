#!/usr/bin/env bash
# Checks the dynamic symbols a module defines: the libobs entry points and
# the vmulti_* functions must be there, nothing else may be.
set -euo pipefail
module="$1"
defined="$(nm -D --defined-only "$module" | awk 'NF == 3 { print $3 }' | sort)"
others="$(grep -Ev '^(obs_module_[a-z_]+|vmulti_[a-z_]+)$' <<<"$defined" || true)"
status=0
for needed in obs_module_load obs_module_set_pointer obs_module_ver vmulti_alloc vmulti_connect; do
  grep -qx "$needed" <<<"$defined" || { echo "missing export: $needed"; status=1; }
done
if [ -n "$others" ]; then
  echo "exported beyond the entry points and vmulti_*:"
  echo "$others"
  status=1
fi
exit $status
