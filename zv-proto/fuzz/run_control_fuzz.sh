#!/usr/bin/env bash
# The control-message fuzz target with clang's libFuzzer (address and undefined behaviour
# sanitizers).
#   run_control_fuzz.sh build <clang++> <binary>        compiles the target
#   run_control_fuzz.sh run <binary> <work folder> [s]  runs it for s seconds (default 60)
#                                                        from a few seed envelopes
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lib=$(dirname "$here")
text_lib=$(dirname "$lib")/zv-text

case "${1:-}" in
build)
  cxx=$2
  out=$3
  objdir="$out.objs"
  mkdir -p "$objdir"
  srcs=("$here/control_fuzz.cpp" "$lib/src/envelope.cpp" "$lib/src/error.cpp" "$lib"/src/codec/*.cpp
        "$lib"/src/messages/*.cpp "$text_lib/src/utf8.cpp")
  # libstdc++ 12 offers std::expected only at a concepts level that clang 16 implements
  # but does not announce.
  flags=(-std=c++2b -O1 -g -Wno-macro-redefined -D__cpp_concepts=202002L
         -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$lib/include" -I"$lib/src" -I"$text_lib/include")
  objs=()
  pids=()
  for src in "${srcs[@]}"; do
    obj="$objdir/$(basename "$(dirname "$src")")-$(basename "$src" .cpp).o"
    objs+=("$obj")
    "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  "$cxx" -fsanitize=fuzzer,address,undefined "${objs[@]}" -lfmt -o "$out"
  ;;
run)
  bin=$2
  work=$3
  secs=${4:-60}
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
  ;;
*)
  echo "usage: $0 build <clang++> <binary> | run <binary> <work folder> [seconds]" >&2
  exit 2
  ;;
esac
