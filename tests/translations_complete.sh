#!/usr/bin/env bash
# Every text a program passes through tr() has its translation: lupdate reads
# the program's sources into a copy of its .ts, and no message may be left
# without a translation.
# Usage: translations_complete.sh FILE.ts SOURCE...
set -euo pipefail
ts="$1"
shift
command -v lupdate >/dev/null || { echo "missing: lupdate (qttools5-dev-tools)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$ts" "$work/check.ts"
lupdate -silent -no-obsolete "$@" -ts "$work/check.ts" >/dev/null 2>&1
untranslated="$(python3 - "$work/check.ts" <<'PY'
import sys, xml.etree.ElementTree as ET
for ctx in ET.parse(sys.argv[1]).getroot().iter("context"):
    for msg in ctx.iter("message"):
        t = msg.find("translation")
        if t is None or t.get("type") == "unfinished" or not (t.text or "").strip():
            print(ctx.findtext("name"), "|", msg.findtext("source"))
PY
)"
if [ -n "$untranslated" ]; then
  echo "texts without a translation in $ts:"
  echo "$untranslated"
  exit 1
fi
echo "every text of $(basename "$(dirname "$(dirname "$ts")")") is translated"
