#!/usr/bin/env bash
# Builds the control-message fuzz target with clang's libFuzzer (address and undefined
# behaviour sanitizers) and runs it for a fixed time from a few seed envelopes.
# usage: run_control_fuzz.sh <clang++> <work folder> [seconds, default 60]
set -euo pipefail
cxx=$1
work=$2
secs=${3:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lib=$(dirname "$here")

mkdir -p "$work/corpus"
srcs=("$lib/src/envelope.cpp" "$lib/src/error.cpp" "$lib"/src/codec/*.cpp "$lib"/src/messages/*.cpp)

# libstdc++ 12 offers std::expected only at a concepts level that clang 16 implements
# but does not announce.
"$cxx" -std=c++2b -O1 -g -Wno-macro-redefined -D__cpp_concepts=202002L \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$lib/include" -I"$lib/src" "$here/control_fuzz.cpp" "${srcs[@]}" -lfmt -o "$work/control_fuzz"

# Seeds: AudioPlayback, a DisplayList with one display and a mode, a Capabilities with a
# profile and a packed list, two envelopes back to back, a rendezvous Ack.
printf '\xc0\x24\x00\x02\x00\x00\x00\x08\x01' > "$work/corpus/seed-audio"
printf '\xc0\x09\x00\x12\x00\x00\x00\x0a\x0e\x08\x01\x10\x80\x0f\x82\x01\x07\x08\x01\x1a\x03\xe0\xd4\x03\x10\x07' \
  > "$work/corpus/seed-displays"
printf '\xc0\x03\x00\x0d\x00\x00\x00\x08\x6b\x12\x04\x08\x02\x10\x02\x5a\x03\x80\xf7\x02' > "$work/corpus/seed-caps"
printf '\xc0\x10\x00\x02\x00\x00\x00\x08\x01\xc0\x17\x00\x02\x00\x00\x00\x10\x01' > "$work/corpus/seed-two"
printf '\x0a\x05\x08\xe8\x07\x10\x3c' > "$work/corpus/seed-ack"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$work"
exec ./control_fuzz -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 corpus
