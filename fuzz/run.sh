#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer + ASan + UBSan) and runs it.
# Usage: fuzz/run.sh [json|model] [seconds] [extra libFuzzer flags...]
#   json   the JSON reader over a schema touching every value kind (default)
#   model  whole model documents: read, validate, walk, write back
# The working corpus grows in fuzz/corpus-work/<target> (not checked in),
# seeded from fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
target=json
if [[ "${1:-}" == json || "${1:-}" == model ]]; then
  target=$1
  shift
fi
seconds=${1:-600}
shift || true
if ! command -v clang++ >/dev/null; then
  apt-get update -qq && apt-get install -y -qq clang >/dev/null
fi
out=build/fuzz
mkdir -p "$out" "fuzz/corpus-work/$target"
sources=(src/persist/json_reader.cpp src/persist/json_writer.cpp src/persist/virtual_feature_json.cpp
  src/platform/decimal.cpp src/platform/env.cpp)
max_len=4096
if [[ $target == model ]]; then
  sources+=(src/persist/tree_json.cpp src/persist/binned_json.cpp src/persist/model_reader.cpp
    src/persist/model_writer.cpp src/persist/model_validate.cpp src/model/model_record.cpp
    src/tree/traverse_binned.cpp)
  max_len=65536
fi
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -Itests/cpp "fuzz/fuzz_${target/json/json_reader}.cpp" "${sources[@]}" -o "$out/fuzz_$target"
exec "$out/fuzz_$target" "fuzz/corpus-work/$target" "fuzz/corpus/$target" \
  -artifact_prefix="$out/$target-" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 "$@"
