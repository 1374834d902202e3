#!/bin/sh
# The alert rules under promtool: they load, their cases pass, and each
# mutation below (one threshold or duration changed) makes a case fail, so
# the cases pin the numbers down.  Exit 77 (skipped) without promtool.
set -u
dir=$1
if ! command -v promtool >/dev/null 2>&1; then
	echo "promtool not found (Debian package prometheus): skipped"
	exit 77
fi
promtool check rules "$dir/tarnwick-rules.yml" || exit 1
promtool test rules "$dir/tarnwick-rules.test.yml" || exit 1

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
mutate() { # name, sed expression on the rules file
	cp "$dir/tarnwick-rules.test.yml" "$tmp/"
	sed "$2" "$dir/tarnwick-rules.yml" > "$tmp/tarnwick-rules.yml"
	if cmp -s "$dir/tarnwick-rules.yml" "$tmp/tarnwick-rules.yml"; then
		echo "mutation $1: changed nothing (the rules file moved on?)"
		status=1
	elif promtool test rules "$tmp/tarnwick-rules.test.yml" >"$tmp/out" 2>&1; then
		echo "mutation $1: the cases still pass"
		status=1
	else
		echo "mutation $1: caught"
	fi
}
mutate "silence limit 7200 -> 7300" 's/vector(7200)/vector(7300)/'
mutate "signal lost for 1m -> 2m" '/alert: TarnwickSignalLost/,/for:/s/for: 1m/for: 2m/'
mutate "down for 1m -> 3m" '/alert: TarnwickDown/,/for:/s/for: 1m/for: 3m/'
mutate "frames dropped > 0 -> > 5" 's/increase(tarnwick_frames_dropped_total\[5m\]) > 0/increase(tarnwick_frames_dropped_total[5m]) > 5/'
exit $status
