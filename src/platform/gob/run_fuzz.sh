#!/usr/bin/env bash
# Runs the decoder's fuzz target for a bounded time, seeded with Go's streams
# of every case the Go peer knows. Usage: run_fuzz.sh <fuzzer> <gopeer> <dir> <seconds>
set -euo pipefail
fuzzer=$1 gopeer=$2 work=$3 seconds=$4

rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
"$gopeer" gob-cases <<<"eA==" | cut -d' ' -f2 | base64 -d >"$work/names"
while read -r name; do printf '%s' "$name" | base64 -w0; echo; done <"$work/names" >"$work/requests"
"$gopeer" gob-encode <"$work/requests" >"$work/replies"
i=0
while read -r status data; do
  # A reply is the dump line, then the stream.
  if [ "$status" = ok ]; then echo "$data" | base64 -d | tail -n +2 >"$work/seeds/$i"; fi
  i=$((i + 1))
done <"$work/replies"
echo "seeds: $(ls "$work/seeds" | wc -l)"

"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$work/seeds"
