#!/usr/bin/env bash
# Runs the pipe-message fuzz target (built by the build with clang's libFuzzer under the
# address and undefined behaviour sanitizers) for a fixed time from a few seed messages:
#   run_ipc_fuzz.sh <binary> <work folder> [seconds, default 20]
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 <binary> <work folder> [seconds]" >&2
  exit 2
fi
bin=$1
work=$2
secs=${3:-20}
rm -rf "$work"
mkdir -p "$work/corpus"
c=$work/corpus
# Decoder seeds (first byte even, then the code): a Recover command, a sequence header, a
# slice head with its frame block, clipboard text items, a clipboard request with an
# envelope, encoder status texts, ring names, a display table.
printf '\x00\x82\xf0\x64\x00\x00\x00\x0a\x02\x00\x00\x62\x00\x00\x00' > "$c/command"
printf '\x00\x03\xf0\x80\x07\x00\x00\x38\x04\x00\x00\x2a\x00\x00\x00\x01\x0b\x00\x00\x00\x00\x00\x01\x67' > "$c/sequence"
{ printf '\x00\x0a\xf0\x05\x00\x00\x00\x02\x00\x00\x00'; head -c 59 /dev/zero; printf '\x79\x20\x00\x00\x00\xde\xad'; } > "$c/slice"
printf '\x00\x0d\xf0\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x61\x04\x00\x00\x00\xd0\xb1\xd0\xb2' > "$c/items"
printf '\x00\x87\xf0\x02\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xc0\x30\x00\x02\x00\x00\x00\x10\x07' > "$c/clip-request"
printf '\x00\x0f\xf0openh264\x1fcpu\x1fok' > "$c/status"
{ printf '\x00\x84\xf0'; head -c 32 /dev/zero; printf 'ZV-ring-1-2\nZV-data-1-2\nZV-space-1-2'; } > "$c/ring-setup"
printf '\x00\x10\xf0\x0a\x02\x08\x01\x10\x05' > "$c/display-table"
# Stream seeds (first byte odd): two frames back to back read 3 bytes at a time, and a
# frame head that announces more than the reader waits for.
printf '\x05\xc0\x81\xf0\x10\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\xc0\x85\xf0\x00\x00\x00\x00' > "$c/stream"
printf '\x01\xc0\x0a\xf0\xff\x0f\x00\x00' > "$c/stream-large"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$work"
exec "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 corpus
