#!/usr/bin/env bash
# The unprivileged user the window tests run Corvane as (tests/ui): Corvane refuses to run as
# root, and CI runs as root. A system user without a home or a login shell.
set -euo pipefail
if ! id zv-uitest > /dev/null 2>&1; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin zv-uitest
fi
