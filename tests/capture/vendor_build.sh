#!/usr/bin/env bash
# A build for a real card, as the README describes it, against the stand-in
# DeckLinkAPI.h of tests/capture/vendor_sdk: configured with GoogleTest
# and Google Benchmark out of reach, the service built, its
# sources compiled on the vendor branch, its exports only strlcpy and
# strlcat.  Then the default build, tests off, configured without them.
#   vendor_build.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$1
work=$2
faults=0
fault() {
	echo "FAULT: $*" >&2
	faults=$((faults + 1))
}
# nlohmann-json is the service's own (it writes the events file); the test
# and benchmark libraries are not.
without=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
mkdir -p "$work"

vendor=$work/vendor
if ! cmake --fresh -S "$src" -B "$vendor" -DDECKLINK_SDK_DIR="$src/tests/capture/vendor_sdk" \
	"${without[@]}" >"$work/vendor-configure.log" 2>&1; then
	cat "$work/vendor-configure.log"
	fault "configuring with DECKLINK_SDK_DIR failed"
elif ! cmake --build "$vendor" --target tarnwick -j "$(nproc)" >"$work/vendor-build.log" 2>&1; then
	cat "$work/vendor-build.log"
	fault "the service does not build on the vendor branch"
else
	flags=$vendor/capture/CMakeFiles/tw_capture.dir/flags.make
	grep -q -- '-DTARNWICK_VENDOR_SDK' "$flags" || fault "capture/ was not compiled on the vendor branch"
	grep -q -- "$src/tests/capture/vendor_sdk" "$flags" || fault "capture/ does not see DECKLINK_SDK_DIR"
	[ -e "$vendor/sim" ] && fault "a vendor build builds the simulated card"
	[ -e "$vendor/tests" ] && fault "a vendor build builds the tests by default"
	# Library variables copied into the executable (copy relocations) stay the library's.
	copies=$(readelf -rW "$vendor/app/tarnwick" | awk '$3 == "R_X86_64_COPY" {sub(/@.*/, "", $5); print $5}')
	exports=$(nm -D --defined-only "$vendor/app/tarnwick" | awk -v copies="$copies" '
		BEGIN { n = split(copies, c, "\n"); for (i = 1; i <= n; i++) copy[c[i]] = 1 }
		{ name = $3; sub(/@.*/, "", name); if (!(name in copy)) print $2 " " $3 }' |
		sort | tr '\n' ',')
	[ "$exports" = "T strlcat,T strlcpy," ] || fault "the vendor build exports: $exports"
fi

plain=$work/plain
if ! cmake --fresh -S "$src" -B "$plain" -DBUILD_TESTING=OFF "${without[@]}" >"$work/plain-configure.log" 2>&1; then
	cat "$work/plain-configure.log"
	fault "configuring with BUILD_TESTING=OFF failed"
fi

if [ $faults -ne 0 ]; then
	echo "$faults fault(s)" >&2
	exit 1
fi
echo "vendor build: ok"
