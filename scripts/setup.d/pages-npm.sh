#!/usr/bin/env bash
# The pages' npm packages (font faces with their licences, icon shapes) into ui/node_modules,
# exactly as ui/package-lock.json pins them; nothing of them runs (no install scripts). Skipped
# when the tree there was installed from the same lock file.
set -euo pipefail
ui=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../ui" && pwd)
stamp=$ui/node_modules/.zv-lock.sha256
want=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
if [[ -f $stamp && $(<"$stamp") == "$want" ]]; then
  exit 0
fi
echo "setup: устанавливаю пакеты страниц из ui/package-lock.json (npm ci)"
(cd "$ui" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
echo "$want" >"$stamp"
