#!/usr/bin/env bash
# Checks of what the project installs and ships.
#   dist_test.sh manpage SOURCE_DIR
#   dist_test.sh install SOURCE_DIR BUILD_DIR
#   dist_test.sh package SOURCE_DIR BUILD_DIR VERSION [CARD_DIR]
#     (CARD_DIR: the folder of the simulated card's libDeckLinkAPI.so)
# Each prints every fault it finds and exits 1 when there was one.
set -uo pipefail

what=$1
src=$2
faults=0
fault() {
	echo "FAULT: $*" >&2
	faults=$((faults + 1))
}
need() {
	for tool in "$@"; do
		command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
	done
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every option the service accepts, as an operator writes it.
options=(--port --device --mode --log-file-name --log-rotate-interval --demonize
	--nodemonize --help --realtime-io --cpu-affinity --debug --realtime-cpu --events-file
	--metrics-listen --instance --version)

# The paths the install or the package must hold, and nothing else (directories aside).
expect_files() { # root etc_dir listing...
	local root=$1 etc=$2
	shift 2
	local want got
	want=$(printf '%s\n' "$@" | sed "s|@ETC@|$etc|" | sort)
	got=$(cd "$root" && find . ! -type d | sed 's|^\./|/|' | sort)
	[ "$want" = "$got" ] || fault "files differ (< expected, > found):
$(diff <(echo "$want") <(echo "$got") | grep '^[<>]')"
}
installed=(/usr/bin/tarnwick /usr/bin/Tarnwick.bmd.git.h /usr/share/man/man8/tarnwick.8.gz
	/usr/bin/tarnwick-scte104 /usr/share/man/man1/tarnwick-scte104.1.gz
	@ETC@/tarnwick/example.conf /usr/lib/systemd/system/tarnwick@.service
	/usr/share/tarnwick/tarnwick-rules.yml /usr/share/tarnwick/tarnwick-rules.test.yml)

# The unit's ExecStart and AssertPathExists must name the binary and the options
# files where the same layout put them.
check_unit_paths() { # unit bin_dir etc_dir
	local unit=$1 bin=$2 etc=$3
	grep -qx "ExecStart=$bin/tarnwick --nodemonize --device=%i $etc/tarnwick/%i.conf" "$unit" ||
		fault "ExecStart does not run $bin/tarnwick on $etc/tarnwick/%i.conf: $(grep ExecStart= "$unit")"
	grep -qx "AssertPathExists=$etc/tarnwick/%i.conf" "$unit" ||
		fault "AssertPathExists does not name $etc/tarnwick/%i.conf"
}

case $what in
manpage)
	need mandoc groff
	page=$src/dist/tarnwick.8
	out=$(mandoc -Tlint "$page" 2>&1) || fault "mandoc -Tlint failed"
	[ -z "$out" ] || fault "mandoc -Tlint: $out"
	out=$(groff -ww -man -z "$page" 2>&1) || fault "groff failed"
	[ -z "$out" ] || fault "groff -ww: $out"
	for other in "$src/dist/tarnwick-scte104.1"; do
		out=$(mandoc -Tlint "$other" 2>&1) || fault "mandoc -Tlint $other failed"
		[ -z "$out" ] || fault "mandoc -Tlint: $out"
		out=$(groff -ww -man -z "$other" 2>&1) || fault "groff $other failed"
		[ -z "$out" ] || fault "groff -ww: $out"
	done
	text=$(mandoc -Tascii "$page" | sed 's/.\x08//g')
	for opt in "${options[@]}"; do
		grep -q -- "$opt" <<<"$text" || fault "the manual page does not describe $opt"
		# Both end the run at once: an options file has no use for them.
		case $opt in --help | --version) continue ;; esac
		grep -Eq "^#?$opt(=|$)" "$src/dist/example.conf" ||
			fault "the example options file does not show $opt"
	done
	for section in SYNOPSIS DESCRIPTION OPTIONS "OPTIONS FILES" "LOG FILE" "EVENTS FILE" SIGNALS \
		"EXIT STATUS" FILES EXAMPLES; do
		grep -qx "$section" <<<"$text" || fault "the manual page has no section $section"
	done
	;;

install)
	need systemd-analyze man readelf
	build=$3
	prefix=$work/root/usr
	cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 ||
		{ cat "$work/log"; fault "cmake --install failed"; exit 1; }
	expect_files "$work/root" /usr/etc "${installed[@]}"
	[ "$(readlink "$prefix/bin/Tarnwick.bmd.git.h")" = tarnwick ] ||
		fault "Tarnwick.bmd.git.h is not a relative link to tarnwick"
	readelf -d "$prefix/bin/tarnwick" | grep -E 'R(UN)?PATH' && fault "the installed binary keeps a search path"
	# The installed binary runs by either name, without the build tree.
	for name in tarnwick Tarnwick.bmd.git.h; do
		"$prefix/bin/$name" -h 2>"$work/usage"
		status=$?
		[ $status -eq 255 ] || fault "$name -h: exit status $status, not 255"
		head -n 2 "$work/usage" | tr '\n' '|' | grep -qx 'Tarnwick.bmd.git.h-v1.0-1-g82b0004|Usage:|' ||
			fault "$name -h: no usage text: $(head -n 2 "$work/usage")"
	done
	"$prefix/bin/tarnwick-scte104" 08ffff002400000000000000020101000e020000123445670000012c010201010f00020234 \
		>"$work/decode" || fault "tarnwick-scte104: exit status $?"
	grep -q '"name":"insert_tier_data"' "$work/decode" || fault "tarnwick-scte104 does not decode: $(cat "$work/decode")"
	unit=$prefix/lib/systemd/system/tarnwick@.service
	check_unit_paths "$unit" "$prefix/bin" "$prefix/etc"
	out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
		fault "systemd-analyze verify failed"
	[ -z "$out" ] || fault "systemd-analyze verify: $out"
	;;

package)
	need cpack dpkg-deb dpkg-shlibdeps file lintian readelf
	build=$3
	version=$4-1
	cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/log" 2>&1 ||
		{ cat "$work/log"; fault "cpack failed"; exit 1; }
	deb=$work/out/tarnwick_${version}_$(dpkg --print-architecture).deb
	[ -f "$deb" ] || { fault "no package $deb: $(ls "$work/out")"; exit 1; }

	field() { dpkg-deb -f "$deb" "$1"; }
	[ "$(field Package)" = tarnwick ] || fault "Package: $(field Package)"
	[ "$(field Version)" = "$version" ] || fault "Version: $(field Version), not $version"
	[ "$(field Suggests)" = desktopvideo ] || fault "Suggests: $(field Suggests)"
	[ -z "$(field Recommends)" ] || fault "Recommends: $(field Recommends)"
	# The C library, the C++ runtime, libsystemd and the Prometheus client, no more:
	# the card's library is only suggested.
	deps=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
	grep -qx libc6 <<<"$deps" || fault "Depends lacks libc6: $(field Depends)"
	grep -vqxE 'libc6|libstdc\+\+6|libgcc-s1|libsystemd0|libprometheus-cpp-(core|pull)1\.0' <<<"$deps" &&
		fault "Depends: $(field Depends)"

	dpkg-deb -x "$deb" "$work/root"
	dpkg-deb -e "$deb" "$work/control"
	expect_files "$work/root" /etc "${installed[@]}" \
		/usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/changelog.Debian.gz
	[ "$(readlink "$work/root/usr/bin/Tarnwick.bmd.git.h")" = tarnwick ] ||
		fault "Tarnwick.bmd.git.h is not a relative link to tarnwick"
	[ "$(cat "$work/control/conffiles")" = /etc/tarnwick/example.conf ] ||
		fault "conffiles: $(cat "$work/control/conffiles")"
	check_unit_paths "$work/root/usr/lib/systemd/system/tarnwick@.service" /usr/bin /etc
	top=$(zcat "$work/root/usr/share/doc/tarnwick/changelog.Debian.gz" | head -n 1)
	[[ $top == "tarnwick ($version) "* ]] || fault "the changelog's latest entry is not $version: $top"
	for script in postinst prerm postrm; do
		sh -n "$work/control/$script" || fault "$script is not valid sh"
	done

	# The packaged binary finds the card's library as installed, by the loader's
	# own search: here the simulated card, put on that search by LD_LIBRARY_PATH.
	bin=$work/root/usr/bin/tarnwick
	readelf -d "$bin" | grep -E 'R(UN)?PATH' && fault "the packaged binary keeps a search path"
	card=${5:-}
	if [ -n "$card" ]; then
		cat >"$work/devices.json" <<-'EOF'
		{"devices": [{"name": "Studio A"},
		  {"name": "Studio B", "modes": [{"name": "PAL", "code": "pal ", "width": 720,
		   "height": 576, "duration": 1000, "scale": 25000, "dominance": "uppr"}]}]}
		EOF
		LD_LIBRARY_PATH=$card DECKLINK_SIM_SCENARIO=$work/devices.json \
			DECKLINK_SIM_LEDGER=$work/ledger "$bin" --device=2 --mode=0 \
			--log-file-name="$work/run.log" 2>"$work/run.err"
		status=$?
		[ $status -eq 0 ] || fault "the packaged binary on the simulated card: exit status $status"
		# By display name (the card's model name is "DeckLink Sim" for every device).
		listed=$(sed -n 's/^.*main_loop: \(found .*\)$/\1/p' "$work/run.log")
		want=$(printf '%s\n' 'found [#1] [Studio A]' 'found [#2] [Studio B] <<<' \
			'found mode [#1] (720x576 at 25000/1000 interlaced=1)')
		[ "$listed" = "$want" ] || fault "the packaged binary lists:
$listed
$(cat "$work/run.err")"
		[ "$(cat "$work/ledger" 2>/dev/null)" = "ledger: balanced" ] ||
			fault "the packaged binary's run leaves the ledger: $(cat "$work/ledger" 2>/dev/null)"
	fi

	lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
	grep -E '^E: ' "$work/lintian" && fault "lintian reports errors"
	sed 's/^/lintian: /' "$work/lintian"
	;;

*)
	echo "unknown check: $what" >&2
	exit 2
	;;
esac

if [ $faults -ne 0 ]; then
	echo "$faults fault(s)" >&2
	exit 1
fi
echo "$what: ok"
