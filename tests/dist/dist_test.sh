#!/usr/bin/env bash
# Checks of what the project installs and ships.
#   dist_test.sh manpage SOURCE_DIR
#   dist_test.sh install SOURCE_DIR BUILD_DIR
#   dist_test.sh retention SOURCE_DIR BUILD_DIR
#   dist_test.sh shipper SOURCE_DIR BUILD_DIR (exit status 77: skipped)
#   dist_test.sh readme SOURCE_DIR BUILD_DIR
#   dist_test.sh package SOURCE_DIR BUILD_DIR VERSION [CARD_DIR]
#     (VERSION: the package's, with its Debian revision; CARD_DIR: the
#     folder of the simulated card's libDeckLinkAPI.so)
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
	/usr/share/man/man8/Tarnwick.bmd.git.h.8.gz
	/usr/bin/tarnwick-scte104 /usr/share/man/man1/tarnwick-scte104.1.gz
	/usr/share/tarnwick/events.schema.json
	@ETC@/tarnwick/example.conf /usr/lib/systemd/system/tarnwick@.service
	/usr/libexec/tarnwick/tarnwick-start-delay /usr/lib/sysusers.d/tarnwick.conf
	/usr/lib/tmpfiles.d/tarnwick.conf /usr/share/doc/tarnwick/examples/metrics.conf
	/usr/share/doc/tarnwick/examples/syslog-ng.conf
	/usr/share/tarnwick/tarnwick-rules.yml /usr/share/tarnwick/tarnwick-rules.test.yml)

# The unit's ExecStart and AssertPathExists must name the binary and the options
# files where the same layout put them.
check_unit_paths() { # unit bin_dir etc_dir
	local unit=$1 bin=$2 etc=$3
	grep -qx "ExecStartPre=${bin%/bin}/libexec/tarnwick/tarnwick-start-delay /run/tarnwick/%i/last-start /var/log/tarnwick/%i" "$unit" ||
		fault "ExecStartPre does not run ${bin%/bin}/libexec/tarnwick/tarnwick-start-delay: $(grep ExecStartPre= "$unit")"
	grep -qx "ExecStart=$bin/tarnwick --nodemonize --device=%i --instance=%i $etc/tarnwick/%i.conf" "$unit" ||
		fault "ExecStart does not run $bin/tarnwick on $etc/tarnwick/%i.conf: $(grep ExecStart= "$unit")"
	grep -qx "AssertPathExists=$etc/tarnwick/%i.conf" "$unit" ||
		fault "AssertPathExists does not name $etc/tarnwick/%i.conf"
}

# The simulated card's scenario of a short run with a cue, a signal loss
# and a mode change, ended by SIGTERM: every kind of event.
events_scenario() { # file
	sed 's/\${SIGNAL}/SIGTERM/' "$src/tests/e2e/scenarios/events.json" >"$1"
	chmod 644 "$1"
}

# A log shipper in the group adm reads the log and the events file the
# service makes under the unit's settings: its user and log directory as
# the package's sysusers.d and tmpfiles.d files make them (in ROOT), the
# start helper, the unit's umask, groups, no new privileges and no
# capabilities.  Acting as those users needs root; the unit's namespaces
# and system call filter need systemd and are left out.
log_access() { # root card_dir
	local root=$1 card=$2
	if [ "$(id -u)" -ne 0 ]; then
		echo "log access: SKIPPED, acting as the service's user and a shipper needs root"
		return
	fi
	need setpriv systemd-sysusers systemd-tmpfiles
	local unit=$root/usr/lib/systemd/system/tarnwick@.service
	mkdir -p "$root/etc" "$root/var/log"
	cp /etc/passwd /etc/group "$root/etc/"
	systemd-sysusers --root="$root" >"$work/sysusers.out" 2>&1 ||
		fault "systemd-sysusers: $(cat "$work/sysusers.out")"
	systemd-tmpfiles --root="$root" --create >"$work/tmpfiles.out" 2>&1 ||
		fault "systemd-tmpfiles --create: $(cat "$work/tmpfiles.out")"
	local user uid gid groups umask adm
	user=$(sed -n 's/^User=//p' "$unit")
	uid=$(awk -F: -v u="$user" '$1 == u { print $3 }' "$root/etc/passwd")
	gid=$(awk -F: -v u="$user" '$1 == u { print $4 }' "$root/etc/passwd")
	[ -n "$uid" ] || { fault "sysusers.d makes no user $user"; return; }
	groups=$(for g in $(sed -n 's/^SupplementaryGroups=//p' "$unit"); do getent group "$g" | cut -d: -f3; done |
		paste -sd,)
	umask=$(sed -n 's/^UMask=//p' "$unit")
	adm=$(getent group adm | cut -d: -f3)
	chmod 755 "$work"
	mkdir -p "$work/run"
	chown "$uid:$gid" "$work/run"
	events_scenario "$work/access.json"
	printf '%s\n' --mode=1 --log-file-name=tarnwick.log --events-file=events.jsonl >"$work/access.conf"
	chmod 644 "$work/access.conf"
	local logs=$root/var/log/tarnwick
	as_service() {
		setpriv --reuid="$uid" --regid="$gid" --groups="${groups:-$gid}" --no-new-privs \
			--bounding-set=-all --inh-caps=-all -- sh -c 'umask "$0"; exec "$@"' "$umask" "$@"
	}
	as_service "$root/usr/libexec/tarnwick/tarnwick-start-delay" "$work/run/last-start" "$logs/1" ||
		fault "tarnwick-start-delay failed"
	(cd "$logs/1" && LD_LIBRARY_PATH=$card DECKLINK_SIM_SCENARIO=$work/access.json \
		timeout -k 5 30 setpriv --reuid="$uid" --regid="$gid" --groups="${groups:-$gid}" --no-new-privs \
		--bounding-set=-all --inh-caps=-all -- sh -c 'umask "$0"; exec "$@"' "$umask" \
		"$root/usr/bin/tarnwick" --nodemonize --device=1 "$work/access.conf") 2>"$work/access.err"
	local status=$?
	[ $status -eq 0 ] || fault "the service as its user: exit status $status: $(tail -n 3 "$work/access.err")"
	for want in "$logs:2750 $uid:adm" "$logs/1:2750 $uid:adm" "$logs/1/tarnwick.log:640 $uid:adm" \
		"$logs/1/events.jsonl:640 $uid:adm"; do
		local path=${want%%:*} got
		got=$(stat -c '%a %u:%G' "$path" 2>&1)
		[ "$got" = "${want#*:}" ] || fault "$path: $got, not ${want#*:}"
	done
	grep -q '"event":"scte104"' "$logs/1/events.jsonl" || fault "the events file holds no cue"
	for f in tarnwick.log events.jsonl; do
		setpriv --reuid=65534 --regid=65534 --groups="$adm" -- cat "$logs/1/$f" >"$work/read" 2>&1 &&
			cmp -s "$work/read" "$logs/1/$f" || fault "a user in the group adm cannot read $f: $(head -c 200 "$work/read")"
		setpriv --reuid=65534 --regid=65534 --clear-groups -- cat "$logs/1/$f" >/dev/null 2>&1 &&
			fault "a user outside the group adm reads $f"
	done
	echo "log access: a user in the group adm reads the service's log and events file"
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
	# The decoder's page: every option and every exit status.
	text1=$(mandoc -Tascii "$src/dist/tarnwick-scte104.1" | sed 's/.\x08//g')
	for opt in --binary --join --help --version -- 0 1 2; do
		grep -Eq -- "^ {7}(-h, )?$opt( |,|$)" <<<"$text1" || fault "tarnwick-scte104(1) does not describe $opt"
	done
	for section in SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES; do
		grep -qx "$section" <<<"$text1" || fault "tarnwick-scte104(1) has no section $section"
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
	# The installed schema is the one its output validates against.
	out=$(/usr/bin/python3 "$src/tests/support/validate_events.py" "$prefix/share/tarnwick/events.schema.json" \
		--def decoder_line "$work/decode" 2>&1) || fault "the installed schema rejects tarnwick-scte104's output: $out"
	unit=$prefix/lib/systemd/system/tarnwick@.service
	check_unit_paths "$unit" "$prefix/bin" "$prefix/etc"
	out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
		fault "systemd-analyze verify failed"
	[ -z "$out" ] || fault "systemd-analyze verify: $out"
	# The sandbox: no internet sockets by default, and systemd's own measure of it.
	grep -Eq '^RestrictAddressFamilies=.*AF_INET' "$unit" && fault "the unit allows internet sockets"
	cp "$unit" "$work/tarnwick@1.service"
	exposure=$(systemd-analyze security --offline=yes "$work/tarnwick@1.service" 2>/dev/null |
		sed -n 's/.*Overall exposure level for tarnwick@1.service: \([0-9.]*\).*/\1/p')
	echo "install: systemd-analyze security --offline=yes: exposure $exposure"
	awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
		fault "systemd-analyze security: exposure ${exposure:-unknown}, above 2.0"
	;;

package)
	need cpack dpkg-deb dpkg-shlibdeps file lintian readelf
	build=$3
	version=$4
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
		/usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/changelog.Debian.gz \
		/usr/share/lintian/overrides/tarnwick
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

	# The distribution's hardening, and the compiler's notes stripped.
	for b in tarnwick tarnwick-scte104; do
		dynamic=$(readelf -d "$work/root/usr/bin/$b")
		grep -Eq 'BIND_NOW|Flags:.* NOW' <<<"$dynamic" || fault "$b is not linked with BIND_NOW"
		grep -q GNU_RELRO <<<"$(readelf -lW "$work/root/usr/bin/$b")" || fault "$b has no RELRO segment"
		symbols=$(readelf --dyn-syms -W "$work/root/usr/bin/$b")
		grep -q '__stack_chk_fail' <<<"$symbols" || fault "$b is not built with the stack protector"
		grep -q '__[a-z]*_chk@' <<<"$symbols" || fault "$b is not built with FORTIFY"
		grep -q '\.comment' <<<"$(readelf -SW "$work/root/usr/bin/$b")" && fault "$b keeps its .comment section"
	done

	# Errors and warnings both fail; what lintian says is shown either way.
	lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
	grep -E '^[EW]: ' "$work/lintian" && fault "lintian reports errors or warnings"
	sed 's/^/lintian: /' "$work/lintian"

	if [ -n "$card" ]; then
		log_access "$work/root" "$card"
	fi
	;;

retention)
	# How many files a dead input makes: the files one start of the service
	# on a card without the device adds, times the starts an hour under the
	# unit's restart policy (RestartSec and tarnwick-start-delay, on a clock
	# of its own).  Then the tmpfiles.d rule's clean-up and its override.
	build=$3
	helper=$src/dist/tarnwick-start-delay
	unit=$src/dist/tarnwick@.service.in
	restart_sec=$(sed -n 's/^RestartSec=\([0-9]*\)s$/\1/p' "$unit")
	[ -n "$restart_sec" ] || { fault "no RestartSec=<N>s in the unit"; exit 1; }
	echo '{"devices": []}' >"$work/no_card.json"
	mkdir "$work/dead"
	files=()
	for start in 1 2 3 4; do
		(cd "$work/dead" && DECKLINK_SIM_SCENARIO=$work/no_card.json timeout -k 5 30 "$build/app/tarnwick" \
			--nodemonize --device=1 --mode=1 --log-file-name=tarnwick.log --events-file=events.jsonl \
			2>/dev/null)
		status=$?
		[ $status -eq 0 ] || fault "start $start without the card: exit status $status"
		files+=("$(find "$work/dead" -type f | wc -l)")
	done
	grep -q 'main_loop: decklink device #1 failed' "$work/dead/tarnwick.log" ||
		fault "the run without the card does not end as expected: $(cat "$work/dead/tarnwick.log")"
	per_start=$(((files[3] - files[0]) / 3))
	[ $per_start -ge 1 ] || fault "a start without the card adds no file: ${files[*]}"

	# The restart schedule: date and sleep read and move a clock of their own.
	mkdir "$work/bin"
	printf '#!/bin/sh\ncat "%s"\n' "$work/clock" >"$work/bin/date"
	printf '#!/bin/sh\necho $(($(cat "%s") + $1)) >"%s"\n' "$work/clock" "$work/clock" >"$work/bin/sleep"
	chmod +x "$work/bin/date" "$work/bin/sleep"
	start_at() { # run_seconds: one start, then a run that long; prints the start time
		PATH=$work/bin:$PATH sh "$helper" "$work/last-start" "$work/logs" >/dev/null || fault "tarnwick-start-delay failed"
		cat "$work/clock"
		echo $(($(cat "$work/clock") + $1 + restart_sec)) >"$work/clock"
	}
	echo 1000000000 >"$work/clock"
	t0=$(cat "$work/clock")
	starts=()
	while [ $(($(cat "$work/clock") - t0)) -lt $((3 * 3600)) ]; do
		starts+=($(($(start_at 1) - t0)))
	done
	per_hour=()
	for hour in 0 1 2; do
		n=0
		for t in "${starts[@]}"; do
			[ $((t / 3600)) -eq $hour ] && n=$((n + 1))
		done
		per_hour+=($n)
	done
	echo "retention: a start without the card adds $per_start file(s); starts in hours 1-3: ${per_hour[*]}"
	echo "retention: files per hour with the card absent: first hour $((per_hour[0] * per_start)), then $((per_hour[2] * per_start))"
	# A start writes its log and, with an events file, that file too: every run's
	# events begin with service_started, and one without the card says why.
	[ $per_start -le 2 ] || fault "a start without the card adds $per_start files, more than its log and events file"
	[ "${per_hour[2]}" -le 4 ] || fault "a dead input starts ${per_hour[2]} times an hour"
	[ "${per_hour[0]}" -le 10 ] || fault "a dead input starts ${per_hour[0]} times in its first hour"
	# After a long run the service comes back at once, and the wait builds up again.
	first=$(start_at 600)
	second=$(start_at 1)
	third=$(start_at 1)
	[ $((second - first)) -eq $((600 + restart_sec)) ] || fault "a long run still delays the next start: $((second - first)) s"
	[ $((third - second)) -eq $((1 + restart_sec + 20)) ] || fault "the first short run waits $((third - second - 1 - restart_sec)) s, not 20"
	[ -d "$work/logs" ] || fault "tarnwick-start-delay makes no log directory"

	if [ "$(id -u)" -ne 0 ]; then
		echo "retention: tmpfiles.d clean-up SKIPPED, making the directory of the user tarnwick needs root"
	else
		need systemd-sysusers systemd-tmpfiles
		root=$work/root
		mkdir -p "$root/etc/tmpfiles.d" "$root/usr/lib/tmpfiles.d" "$root/usr/lib/sysusers.d" "$root/var/log"
		cp /etc/passwd /etc/group "$root/etc/"
		cp "$src/dist/tarnwick.sysusers" "$root/usr/lib/sysusers.d/tarnwick.conf"
		cp "$src/dist/tarnwick.tmpfiles" "$root/usr/lib/tmpfiles.d/tarnwick.conf"
		systemd-sysusers --root="$root" >/dev/null 2>&1 || fault "systemd-sysusers failed"
		systemd-tmpfiles --root="$root" --create || fault "systemd-tmpfiles --create failed"
		logs=$root/var/log/tarnwick
		mkdir -p "$logs/1" "$logs/gone"
		for age in 45 31 29 2 0; do
			touch -d "$age days ago" "$logs/1/tarnwick.log-$age" "$logs/1/events.jsonl-$age"
		done
		touch -d '40 days ago' "$logs/gone"
		clean() { # the files expected to stay, by age
			systemd-tmpfiles --root="$root" --clean || fault "systemd-tmpfiles --clean failed"
			local want got
			want=$(for age in "$@"; do echo "events.jsonl-$age"; echo "tarnwick.log-$age"; done | sort)
			got=$(ls "$logs/1" | sort)
			[ "$want" = "$got" ] || fault "after the clean-up $(head -n 1 "$root"/etc/tmpfiles.d/* 2>/dev/null) $logs/1 holds: $got"
		}
		clean 29 2 0
		[ -e "$logs/gone" ] && fault "an empty instance directory of 40 days stays"
		# The override: a copy of the rule with another age in /etc.
		sed 's/mM:30d/mM:1d/' "$src/dist/tarnwick.tmpfiles" >"$root/etc/tmpfiles.d/tarnwick.conf"
		clean 0
		echo "retention: tmpfiles.d removes files of 30 days, 1 day with the override in /etc"
	fi
	;;

shipper)
	# A real syslog-ng, unprivileged, with the source configuration README
	# gives (dist/syslog-ng.conf), follows the events file while the service
	# rotates it every second: every line of every file reaches it once.
	build=$3
	if ! command -v syslog-ng >/dev/null; then
		echo "shipper: SKIPPED, syslog-ng is not installed (Debian package syslog-ng-core)"
		exit 77
	fi
	example=$src/dist/syslog-ng.conf
	while IFS= read -r line; do
		grep -qF -- "$line" "$src/README.md" || fault "README does not give the line of $example: $line"
	done < <(grep -v '^#' "$example")
	chmod 755 "$work"
	mkdir "$work/svc" "$work/sng"
	{
		echo '@version: 3.38'
		echo 'options { stats-freq(0); };'
		sed "s|/var/log/tarnwick/1/events.jsonl|$work/svc/events.jsonl|" "$example"
		echo "destination d_delivered { file(\"$work/sng/delivered\" template(\"\${MESSAGE}\\n\")); };"
		echo 'log { source(s_tarnwick_1); destination(d_delivered); };'
	} >"$work/sng/syslog-ng.conf"
	# Six seconds of cues at 25 frames a second, then a stop.
	cat >"$work/cues.json" <<-'EOF'
	{"devices": [{"name": "Studio A", "timeline": [
	 {"frame": {"packets": [{"did": "0x41", "sdid": "0x07", "line": 13,
	   "bytes": "08 FF FF 00 1E 00 00 00 00 00 00 00 01 01 01 00 0E 01 00 00 01 02 00 07 01 F4 02 58 00 00 01"}]},
	  "repeat": 150}],
	 "end": {"signal": "SIGTERM", "delay_ms": 0}}]}
	EOF
	as_shipper=()
	if [ "$(id -u)" -eq 0 ]; then
		chown -R 65534:65534 "$work/sng"
		as_shipper=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
	fi
	"${as_shipper[@]}" syslog-ng -F --no-caps -f "$work/sng/syslog-ng.conf" -R "$work/sng/persist" \
		-p "$work/sng/pid" -c "$work/sng/ctl" >"$work/sng/out" 2>&1 &
	shipper=$!
	for _ in $(seq 100); do
		[ -e "$work/sng/ctl" ] && break
		kill -0 $shipper 2>/dev/null || break
		sleep 0.1
	done
	kill -0 $shipper 2>/dev/null || { fault "syslog-ng did not start: $(cat "$work/sng/out")"; exit 1; }
	(cd "$work/svc" && DECKLINK_SIM_SCENARIO=$work/cues.json timeout -k 5 60 "$build/app/tarnwick" \
		--nodemonize --device=1 --mode=6 --log-file-name=tarnwick.log --events-file=events.jsonl \
		--log-rotate-interval=0 2>/dev/null)
	status=$?
	[ $status -eq 0 ] || fault "the service: exit status $status"
	written=$(cat "$work/svc"/events.jsonl* | wc -l)
	for _ in $(seq 100); do
		[ "$(cat "$work/sng/delivered" 2>/dev/null | wc -l)" -ge "$written" ] && break
		sleep 0.1
	done
	sleep 0.5 # time for a line too many
	kill $shipper
	wait $shipper
	files=$(ls "$work/svc"/events.jsonl* | wc -l)
	delivered=$(wc -l <"$work/sng/delivered")
	echo "shipper: $files events files, $written lines written, $delivered delivered"
	[ "$files" -ge 4 ] || fault "only $files events files: the service did not rotate every second"
	lost=$(comm -23 <(cat "$work/svc"/events.jsonl* | sort) <(sort "$work/sng/delivered"))
	extra=$(comm -13 <(cat "$work/svc"/events.jsonl* | sort) <(sort "$work/sng/delivered"))
	[ -z "$lost" ] || fault "lines that did not reach syslog-ng: $(wc -l <<<"$lost")
$(cut -c 1-100 <<<"$lost" | head -n 5)"
	[ -z "$extra" ] || fault "lines syslog-ng got twice or that were not written: $(wc -l <<<"$extra")
$(cut -c 1-100 <<<"$extra" | head -n 5)"
	;;

readme)
	# Every scenario command README.md shows, run as written from a source
	# tree whose build/ is BUILD_DIR (only /tmp/ becomes a folder of the
	# test's), with the scenario README gives inline saved under the name it
	# tells; and the tarnwick-scte104 example with the output it shows.
	need jq
	build=$3
	readme=$src/README.md
	mkdir "$work/tree" "$work/tmp"
	ln -s "$src/sim" "$work/tree/sim"
	ln -s "$src/tests" "$work/tree/tests"
	ln -s "$build" "$work/tree/build"
	# The code lines (indented by four blanks), continuations joined.
	sed -n 's/^    //p' "$readme" | sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' >"$work/code"
	# The inline scenario: the code block before the text that names studio-a.json.
	awk '/saved as `studio-a.json`/ { on = 1; next } on && /^    / { sub(/^    /, ""); print; got = 1; next }
		got { exit }' "$readme" >"$work/tree/studio-a.json"
	jq -e . "$work/tree/studio-a.json" >/dev/null || fault "README's studio-a.json is not JSON"
	n=0
	while IFS= read -r cmd; do
		n=$((n + 1))
		cmd=${cmd//\/tmp\//$work/tmp/}
		rm -f "$work/tmp"/*
		(cd "$work/tree" && DECKLINK_SIM_LEDGER=$work/ledger timeout -k 5 60 bash -c "$cmd") >/dev/null 2>"$work/err"
		status=$?
		log=$work/tmp/tarnwick.log
		if [ $status -ne 0 ] || [ "$(tail -n 1 "$log" 2>/dev/null | cut -c 29-)" != "Bye!" ] ||
			[ "$(cat "$work/ledger" 2>/dev/null)" != "ledger: balanced" ]; then
			fault "README's command does not run as given: $cmd
  exit status $status; $(tail -n 2 "$log" 2>/dev/null); $(head -n 3 "$work/err")"
		elif grep -q 'decklink_sim:' "$work/err" || ! grep -q 'main_loop: found \[#.*<<<$' "$log"; then
			fault "README's scenario does not play: $cmd
  $(grep 'decklink_sim:' "$work/err" | head -n 2)"
		elif grep -q 'events-file=' <<<"$cmd" && ! [ -s "$work/tmp/events.jsonl" ]; then
			fault "README's command writes no events file: $cmd"
		fi
		rm -f "$work/ledger"
	done < <(grep '^DECKLINK_SIM_SCENARIO=' "$work/code")
	[ $n -ge 6 ] || fault "README names $n scenario commands, expected the inline one and sim/examples/"
	for f in "$src"/sim/examples/*.json; do
		grep -q "sim/examples/$(basename "$f")" "$readme" || fault "README does not show sim/examples/$(basename "$f")"
	done

	# Every "$ tarnwick-scte104 ..." line of the README, each followed by the
	# output it shows, up to the next command or the end of the block.
	nex=0
	while IFS= read -r example; do
		nex=$((nex + 1))
		want=$(awk -v cmd="    $example" '$0 == cmd { on = 1; next }
			on && (/^    \$ / || !/^    /) { exit } on { sub(/^    /, ""); print }' "$readme")
		got=$(PATH=$build/app:$PATH bash -c "${example#\$ }" 2>&1)
		[ "$got" = "$want" ] || fault "README's tarnwick-scte104 example gives:
$got
not:
$want"
	done < <(grep '^\$ tarnwick-scte104 ' "$work/code")
	[ $nex -ge 1 ] || fault "README shows no tarnwick-scte104 example"
	echo "readme: $n scenario commands and the tarnwick-scte104 example run as given"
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
