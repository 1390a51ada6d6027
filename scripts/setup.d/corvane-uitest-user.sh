#!/usr/bin/env bash
# The unprivileged user the window tests run Corvane as (tests/ui): Corvane refuses to run as
# root, and CI runs as root. A system user without a login shell, with a home folder of its own
# as every real account has: the host puts the files a viewer sends in the Downloads folder of
# the account's home as the user database names it.
set -euo pipefail
home=/var/lib/zv-uitest
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if ! id zv-uitest > /dev/null 2>&1; then
  "${sudo[@]}" useradd --system --no-create-home --home-dir "$home" --shell /usr/sbin/nologin zv-uitest
elif [[ $(getent passwd zv-uitest | cut -d: -f6) != "$home" ]]; then
  # made by an earlier setup without a home
  "${sudo[@]}" usermod --home "$home" zv-uitest
fi
"${sudo[@]}" install -d -m 0755 -o zv-uitest -g "$(id -gn zv-uitest)" "$home"
