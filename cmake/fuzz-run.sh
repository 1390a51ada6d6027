#!/usr/bin/env bash
# Runs one libFuzzer program (built by zv_clang_fuzzer) for a fixed time in a work folder of
# its own, from the seed files kept in the tree:
#
#   fuzz-run.sh [--seeds DIR] [--self-seeds] [--max-len BYTES] [--malloc-limit-mb MB]
#               <program> <work> <seconds> [libFuzzer options...]
#
# The work folder is emptied first; the corpus grows in <work>/corpus and a finding is
# written there as crash-*, leak-*, timeout-* or oom-* (libFuzzer's names). The exit status
# is the program's: 0 when the time ran out without a finding.
set -euo pipefail
seeds=()
self_seeds=0
max_len=8192
malloc_limit_mb=256
while (($#)); do
  case $1 in
    --seeds) seeds+=("$2"); shift 2 ;;
    --self-seeds) self_seeds=1; shift ;;
    --max-len) max_len=$2; shift 2 ;;
    --malloc-limit-mb) malloc_limit_mb=$2; shift 2 ;;
    *) break ;;
  esac
done
if (($# < 3)); then
  echo "usage: $0 [--seeds DIR] [--self-seeds] [--max-len BYTES] <program> <work> <seconds> [options]" >&2
  exit 2
fi
bin=$(realpath -- "$1") work=$2 secs=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus"
work=$(realpath -- "$work")  # the program runs inside it
for dir in "${seeds[@]}"; do
  cp -- "$dir"/* "$work/corpus/"
done
if ((self_seeds)); then
  ZV_FUZZ_WRITE_SEEDS="$work/corpus" "$bin"
fi
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer-16 >/dev/null; then
  # The symbolizer of clang-16's own release reads its line tables.
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-16)
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$work"
# A single allocation above 256 MiB (or the target's own limit, for a decoder whose fixed
# limit is that size), or a process above 2 GiB, is a finding: every decoder here bounds what
# it allocates by what it was given or by a fixed limit.
exec "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb="$malloc_limit_mb" \
  -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/" "$@" corpus
