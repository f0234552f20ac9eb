#!/usr/bin/env bash
# Measures our stack side by side with the Linux PC/SC daemon in one run, and prints the ratios.
#
#   bench/compare.sh [--rounds N] [--apdus N] [--idle-seconds S] [--memory-10m]
#                    [--skip-memory] [--skip-idle] [--skip-startup]
#
# - APDU round trip, alternating round by round: ours (rvq8_probe rtt: SCardTransmit through
#   the resource manager, the drivers, the USB stack and the simulated coupler), the pcscd
#   floor (pcsc_apdu_client over libpcsclite to pcscd with bench/pcsc_stub's reader handler,
#   which answers at once), and the raw thread hand-off floor (rvq8_probe handoff). Each round
#   gives a median and a p99 per side; the table shows the medians over the rounds, and the
#   ratios ours / floor of each round's figures, whose median is printed.
# - Heap allocations per APDU (the counting malloc of the benchmark binaries).
# - Idle: 96 readers (8 couplers x 12 slots) with open connections under the real clock, and
#   pcscd beside it over the same window with 16 stub readers held open (its reader.conf takes
#   at most 16 slots): CPU, threads and RSS, and the CPU per reader. Then the real-clock
#   shut-down of the 96 readers.
# - Start-up of 8, 32 and 84 couplers of 12 slots plugged at once, in virtual time.
# - RSS and address space after 1 and 3 million APDUs (and 10 million with --memory-10m).
#
# pcscd comes from its Debian package file (apt-get download + dpkg-deb -x into
# build/pcscd-cache), never installed: its package depends on reader drivers. It runs in a
# private mount namespace whose /run is a private directory, so the system's socket is never
# touched. Every process the script starts is stopped by its pid at the end.
set -euo pipefail

rounds=5
apdus=5000
idle_seconds=60
millions=1,3
skip_memory=0
skip_idle=0
skip_startup=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --apdus) apdus=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --memory-10m) millions=1,3,10; shift ;;
    --skip-memory) skip_memory=1; shift ;;
    --skip-idle) skip_idle=1; shift ;;
    --skip-startup) skip_startup=1; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

log() { echo "== $*" >&2; }

# ---- What the run needs -----------------------------------------------------------------------

apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The daemon from its package file, with the libraries it links (its dependencies less the
# reader-driver alternative, which is never installed).
fetch_pcscd() {
  local cache=$root/build/pcscd-cache
  pcscd=$cache/root/usr/sbin/pcscd
  if [ ! -x "$pcscd" ]; then
    log "fetching pcscd's package file into $cache"
    rm -rf "$cache" && mkdir -p "$cache"
    (cd "$cache" && { apt-get download pcscd 2>/dev/null || { $SUDO apt-get update -qq && apt-get download pcscd; }; } &&
     dpkg-deb -x pcscd_*.deb root)
  fi
  local deps
  deps=$(dpkg-deb -f "$cache"/pcscd_*.deb Depends | tr ',' '\n' | grep -v 'pcsc-ifd-handler' |
         sed 's/([^)]*)//g; s/[[:space:]]//g; s/:any//g' | grep -v '^$' || true)
  # shellcheck disable=SC2086
  apt_install $deps
}

"$root/scripts/deps.sh"
apt_install libpcsclite-dev pkg-config util-linux
fetch_pcscd
log "building the release benchmarks"
cmake --preset release >/dev/null
cmake --build --preset release -j6 --target rvq8_probe pcsc_apdu_client rvq8_pcsc_stub >/dev/null
stub=$root/build/lib/librvq8_pcsc_stub.so

# ---- The private pcscd --------------------------------------------------------------------------

work=$(mktemp -d /tmp/rvq8-compare.XXXXXX)  # short: the socket path must stay under 108 bytes
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/run" "$work/conf"
for i in $(seq 0 15); do
  printf 'FRIENDLYNAME "RVQ8 Stub %d"\nDEVICENAME stub:%d\nLIBPATH %s\n' "$i" "$i" "$stub" \
    > "$work/conf/stub$(printf %02d "$i")"
done
unshare_flags=-m
[ "$(id -u)" -eq 0 ] || unshare_flags=-Urm
# unshare execs the shell, which execs pcscd: $! is the daemon's pid.
unshare $unshare_flags sh -c 'mount --bind "$1" /run && exec "$2" -f -c "$3"' sh \
  "$work/run" "$pcscd" "$work/conf" > "$work/pcscd.log" 2>&1 &
pcscd_pid=$!
pids+=("$pcscd_pid")
export PCSCLITE_CSOCK_NAME=$work/run/pcscd/pcscd.comm
for _ in $(seq 100); do [ -S "$PCSCLITE_CSOCK_NAME" ] && break; sleep 0.1; done
if ! "$bin/pcsc_apdu_client" ready 16 10000; then
  echo "compare.sh: pcscd did not list its 16 stub readers; its log:" >&2
  cat "$work/pcscd.log" >&2
  exit 1
fi

# ---- Figures ------------------------------------------------------------------------------------

# Pressure stall figures (share of time some task waited for a CPU, or for memory, over the
# last 300 s): a machine short of memory evicts the daemons' pages and turns idle figures into
# page-fault figures, so read the idle part only where memory pressure is near 0.
# pressure RESOURCE WINDOW (avg10, avg60 or avg300)
pressure() { sed -n "s/^some .*$2=\([0-9.]*\).*/\1/p" "/proc/pressure/$1" 2>/dev/null || echo n/a; }
# field LINE KEY: the value of KEY=value in LINE.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

ours_med=(); ours_p99=(); floor_med=(); floor_p99=(); hand_med=(); hand_p99=(); allocs=()
r_med=(); r_p99=(); r_hand=()
log "APDU round trips: $rounds rounds of $apdus APDUs, alternating ours / pcscd / hand-off"
for r in $(seq "$rounds"); do
  o=$("$bin/rvq8_probe" rtt --apdus "$apdus")
  f=$("$bin/pcsc_apdu_client" rtt "$apdus")
  h=$("$bin/rvq8_probe" handoff --rounds "$apdus")
  echo "round $r: $o | pcscd $f | $h" >&2
  ours_med+=("$(field "$o" median_us)"); ours_p99+=("$(field "$o" p99_us)")
  floor_med+=("$(field "$f" median_us)"); floor_p99+=("$(field "$f" p99_us)")
  hand_med+=("$(field "$h" median_us)"); hand_p99+=("$(field "$h" p99_us)")
  allocs+=("$(field "$o" allocs_per_apdu)")
  r_med+=("$(ratio "${ours_med[-1]}" "${floor_med[-1]}")")
  r_p99+=("$(ratio "${ours_p99[-1]}" "${floor_p99[-1]}")")
  r_hand+=("$(ratio "${ours_med[-1]}" "${hand_med[-1]}")")
done
m() { echo "$@" | median; }

if [ "$skip_idle" -eq 0 ]; then
  log "idle: 96 readers beside pcscd's 16 for $idle_seconds s of real time"
  "$bin/pcsc_apdu_client" hold 0 > "$work/hold.out" &
  pids+=("$!")
  for _ in $(seq 100); do grep -q '^hold' "$work/hold.out" && break; sleep 0.1; done
  idle_out=$("$bin/rvq8_probe" idle --idle-seconds "$idle_seconds" --watch-pid "$pcscd_pid" \
             --watch-readers 16)
  echo "$idle_out" >&2
  idle_pressure="CPU $(pressure cpu avg60) %, memory $(pressure memory avg60) %"
  log "pressure over the last 60 s: $idle_pressure"
fi
if [ "$skip_startup" -eq 0 ]; then
  log "start-up of 8, 32, 84 couplers of 12 slots in virtual time"
  startup_out=$("$bin/rvq8_probe" startup --couplers 8,32,84 --slots 12)
  echo "$startup_out" >&2
fi
if [ "$skip_memory" -eq 0 ]; then
  log "memory after $millions million APDUs"
  memory_out=$("$bin/rvq8_probe" memory --millions "$millions")
  echo "$memory_out" >&2
fi

# ---- The table ----------------------------------------------------------------------------------

line() { grep "^$1 " <<<"$2" | head -1; }
echo
echo "Side by side, $(date -u +%Y-%m-%d), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "pressure over 300 s: CPU $(pressure cpu avg300) %, memory $(pressure memory avg300) %"
printf '%-34s %12s %12s %10s  %s\n' "APDU round trip ($rounds x $apdus)" ours "pcscd floor" ratio target
printf '%-34s %9s us %9s us %10s  %s\n' median "$(m "${ours_med[@]}")" "$(m "${floor_med[@]}")" \
  "$(m "${r_med[@]}")" "<= 0.25"
printf '%-34s %9s us %9s us %10s  %s\n' p99 "$(m "${ours_p99[@]}")" "$(m "${floor_p99[@]}")" \
  "$(m "${r_p99[@]}")" "<= 0.5"
printf '%-34s %12s %12s %10s  %s\n' "heap allocations per APDU" "$(m "${allocs[@]}")" "" "" "<= 10"
printf '%-34s %9s us %12s %10s  %s\n' "raw hand-off round trip, median" "$(m "${hand_med[@]}")" "" \
  "$(m "${r_hand[@]}")" "(ours / hand-off)"
printf '%-34s %9s us\n' "raw hand-off round trip, p99" "$(m "${hand_p99[@]}")"
if [ "$skip_idle" -eq 0 ]; then
  ours_idle=$(line idle "$idle_out"); theirs_idle=$(line idle-watched "$idle_out")
  echo
  echo "idle window: pressure over its last 60 s: $idle_pressure"
  printf '%-34s %12s %12s %10s  %s\n' "idle, $idle_seconds s real clock" "ours (96)" "pcscd (16)" ratio target
  printf '%-34s %11s%% %11s%% %10s  %s\n' "CPU per reader (of one core)" \
    "$(field "$ours_idle" per_reader_percent)" "$(field "$theirs_idle" per_reader_percent)" \
    "$(ratio "$(field "$ours_idle" per_reader_percent)" "$(field "$theirs_idle" per_reader_percent)")" "<= 1"
  printf '%-34s %11s%% %11s%%\n' "CPU, whole process" "$(field "$ours_idle" cpu_percent)" \
    "$(field "$theirs_idle" cpu_percent)"
  printf '%-34s %12s %12s\n' threads "$(field "$ours_idle" threads)" "$(field "$theirs_idle" threads)"
  printf '%-34s %8s KiB %8s KiB\n' RSS "$(field "$ours_idle" rss_kib)" "$(field "$theirs_idle" rss_kib)"
  printf '%-34s %9s ms\n' "start-up of 96 readers, real clock" "$(field "$(line startup-real "$idle_out")" wall_ms)"
  printf '%-34s %9s ms %23s  %s\n' "shut-down of 96 readers, real" "$(field "$(line shutdown-real "$idle_out")" wall_ms)" "" "< 1000 ms"
fi
if [ "$skip_startup" -eq 0 ]; then
  echo
  printf '%-34s %12s %12s %12s  %s\n' "couplers x 12 slots plugged at once" "readers" "virtual ms" "shut-down" target
  while read -r s; do
    printf '%-34s %12s %9s ms %9s ms  %s\n' "$(field "$s" couplers) couplers" "$(field "$s" readers)" \
      "$(field "$s" virtual_ms)" "$(field "$s" shutdown_wall_ms)" \
      "$([ "$(field "$s" couplers)" = 84 ] && echo '<= 3000 ms virtual')"
  done <<<"$startup_out"
fi
if [ "$skip_memory" -eq 0 ]; then
  echo
  first=$(head -1 <<<"$memory_out")
  printf '%-34s %12s %12s %12s %12s\n' "memory after" "RSS KiB" "VmSize KiB" "allocs/APDU" "growth"
  while read -r s; do
    printf '%-34s %12s %12s %12s %5s%% %5s%%\n' "$(field "$s" apdus) APDUs" "$(field "$s" rss_kib)" \
      "$(field "$s" vmsize_kib)" "$(field "$s" allocs_per_apdu)" \
      "$(awk -v a="$(field "$s" rss_kib)" -v b="$(field "$first" rss_kib)" 'BEGIN {printf "%+.1f", (a / b - 1) * 100}')" \
      "$(awk -v a="$(field "$s" vmsize_kib)" -v b="$(field "$first" vmsize_kib)" 'BEGIN {printf "%+.1f", (a / b - 1) * 100}')"
  done <<<"$memory_out"
  echo "(target: RSS and VmSize after 10 million within 5 % of the figures after 1 million)"
fi
