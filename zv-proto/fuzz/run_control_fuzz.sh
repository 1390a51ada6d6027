#!/usr/bin/env bash
# Runs the control-message fuzz target (built by the build with clang's libFuzzer under the
# address and undefined behaviour sanitizers) for a fixed time from a few seed envelopes:
#   run_control_fuzz.sh <binary> <work folder> [seconds, default 20]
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
# Seeds: AudioPlayback, a DisplayList with a display and a mode, Capabilities with a
# profile and a packed list, two envelopes back to back, a rendezvous Ack.
printf '\xc0\x24\x00\x02\x00\x00\x00\x08\x01' > "$work/corpus/seed-audio"
printf '\xc0\x09\x00\x13\x00\x00\x00\x0a\x0f\x08\x01\x20\x80\x0f\x82\x01\x08\x08\x80\x0f\x1a\x03\xe0\xd4\x03\x10\x07' \
  > "$work/corpus/seed-displays"
printf '\xc0\x03\x00\x0d\x00\x00\x00\x08\x6b\x12\x04\x08\x02\x10\x02\x5a\x03\x80\xf7\x02' > "$work/corpus/seed-caps"
printf '\xc0\x10\x00\x02\x00\x00\x00\x08\x01\xc0\x17\x00\x02\x00\x00\x00\x10\x01' > "$work/corpus/seed-two"
printf '\x0a\x05\x08\xe8\x07\x10\x3c' > "$work/corpus/seed-ack"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$work"
exec "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 corpus
