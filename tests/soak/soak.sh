#!/usr/bin/env bash
# Soak: the real tarnwick on the simulated card for SECONDS, at the fastest
# real frame rate (1080p60 and 720p60) with a cue in every frame that has a
# signal, a mode change with a hold and one without, and a second of lost
# signal in every loop of the timeline.  Every cue carries its own
# splice_event_id, so a gap in the logged ids is a cue that was sent and not
# logged; each must be covered by a "queue overflow" line.
#
# Usage: tests/soak/soak.sh BUILD_DIR SECONDS
# SOAK_SPEED (default 1) multiplies the frame rate, for a stress run beyond
# what a card delivers.
# Prints cues sent (through the last one logged) and logged, frames dropped
# with their lines, RSS at start and end, CPU time; exits 1 on a silent loss,
# an unbalanced ledger or a failed run.
set -euo pipefail

build=${1:?build directory}
seconds=${2:?seconds}
speed=${SOAK_SPEED:-1}
bin=$build/app/tarnwick
[ -x "$bin" ] || { echo "soak: no $bin; run make build" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-soak-XXXXXX")
scenario=$dir/soak.json
log=$dir/soak.log
ledger=$dir/ledger.txt

# Ids 1..600 at 1080p60, a held change to 720p60, 601..1200 there, a second
# without signal, 1201..1800, a change back without hold (the card goes on
# delivering until the restart), 1801..1860, and again.
per_loop=1860
cue() { # one frame whose cue has the splice_event_id $1
	printf '{"frame":{"packets":[{"did":"0x41","sdid":"0x07","line":13,"bytes":"08 FF FF 00 1E 00 00 00 00 00 00 00 01 01 01 00 0E 01 %02X %02X %02X %02X 00 07 01 F4 02 58 00 00 01"}]}},\n' \
		$(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255))
}
{
	echo '{"pace":"realtime","speed":'"$speed"',"devices":[{"name":"DeckLink Soak","end":"loop","timeline":['
	for i in $(seq 1 600); do cue "$i"; done
	echo '{"mode_change":{"mode":"hp60"}},'
	for i in $(seq 601 1200); do cue "$i"; done
	echo '{"frame":{"no_signal":true},"repeat":60},'
	for i in $(seq 1201 1800); do cue "$i"; done
	echo '{"mode_change":{"mode":"Hp60","hold":false}},'
	for i in $(seq 1801 1859); do cue "$i"; done
	cue 1860 | sed 's/,$//'
	echo ']}]}'
} > "$scenario"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "soak: ${seconds} s at speed ${speed} in $dir"
DECKLINK_SIM_SCENARIO=$scenario DECKLINK_SIM_LEDGER=$ledger \
	"$bin" --device=1 --mode=16 --log-file-name="$log" 2>/dev/null &
pid=$!
started=$(date +%s.%N)
sleep 2
rss_start=$(rss_kb "$pid")
sleep $((seconds > 2 ? seconds - 2 : 0))
rss_end=$(rss_kb "$pid")
ticks=$(cpu_ticks "$pid")
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
kill -INT "$pid"
status=0
wait "$pid" || status=$?

hz=$(getconf CLK_TCK)
cpu=$(awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
cpu_pct=$(awk -v t="$ticks" -v hz="$hz" -v e="$elapsed" 'BEGIN { printf "%.2f", 100 * t / hz / e }')

# Walks the logged ids: a decrease starts the next loop of the timeline.
read -r logged sent missing dups < <(awk -v per="$per_loop" '
	/main_loop: scte_104_parse: splice_insert_type=/ {
		match($0, /splice_event_id=[0-9]+/)
		id = substr($0, RSTART + 16, RLENGTH - 16) + 0
		if (n > 0 && id == prev) { dups++; next }
		if (n > 0 && id < prev) loop++
		pos = loop * per + id
		n++; prev = id; last = pos
	}
	END { printf "%d %d %d %d\n", n, last, last - n, dups }' "$log")
drops=$(grep -c 'VideoInputFrameArrived: queue overflow' "$log" || true)
modes=$(grep -c 'main_loop: new mode flag detected' "$log" || true)
lost=$(grep -c 'VideoInputFrameArrived: signal lost' "$log" || true)
ledger_line=$(head -n 1 "$ledger" 2>/dev/null || echo "no ledger")

echo "exit status:        $status"
echo "run:                ${elapsed%.*} s"
echo "cues sent:          $sent (through the last cue logged)"
echo "cues logged:        $logged"
echo "cues missing:       $missing"
echo "duplicates:         $dups"
echo "frames dropped:     $drops (queue overflow lines)"
grep 'VideoInputFrameArrived: queue overflow' "$log" | head -n 20 || true
echo "mode changes:       $modes"
echo "signal losses:      $lost"
echo "RSS start / end:    ${rss_start} kB / ${rss_end} kB"
echo "CPU:                ${cpu} s (${cpu_pct} % of one core)"
echo "ledger:             $ledger_line"

ok=1
[ "$status" -eq 0 ] || { echo "soak: FAILED: exit status $status"; ok=0; }
[ "$missing" -le "$drops" ] || { echo "soak: FAILED: $((missing - drops)) cues lost without a line"; ok=0; }
[ "$dups" -eq 0 ] || { echo "soak: FAILED: $dups cues logged twice"; ok=0; }
[ "$ledger_line" = "ledger: balanced" ] || { echo "soak: FAILED: $ledger_line"; ok=0; }
[ "$logged" -gt 0 ] || { echo "soak: FAILED: no cue logged"; ok=0; }
if [ $ok -eq 1 ]; then
	echo "soak: passed; every cue sent was logged or covered by a drop line"
	rm -rf "$dir"
	exit 0
fi
echo "soak: kept $dir"
exit 1
