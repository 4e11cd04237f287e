#!/usr/bin/env bash
# Builds the JSON reader fuzz target with clang (libFuzzer + ASan + UBSan)
# and runs it. Usage: fuzz/run.sh [seconds] [extra libFuzzer flags...]
# The working corpus grows in fuzz/corpus-work/json (not checked in), seeded
# from fuzz/corpus/json.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
if ! command -v clang++ >/dev/null; then
  apt-get update -qq && apt-get install -y -qq clang >/dev/null
fi
out=build/fuzz
mkdir -p "$out" fuzz/corpus-work/json
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -Itests/cpp \
  fuzz/fuzz_json_reader.cpp src/persist/json_reader.cpp src/persist/json_writer.cpp \
  src/persist/virtual_feature_json.cpp src/platform/decimal.cpp src/platform/env.cpp \
  -o "$out/fuzz_json_reader"
exec "$out/fuzz_json_reader" fuzz/corpus-work/json fuzz/corpus/json \
  -artifact_prefix="$out/" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$@"
