#!/bin/sh
# The backup and the restore as the daemon runs them, on two virtual boards
# of this tree's Release build (build-run, `make run-build`): board A holds a
# home of 200 Wi-Fi devices and 200 lights in 20 rooms, pushed by the app as
# a phone does, and a schedule; board B is a fresh board of the same home.
# A backs up on the key event (orvictl backup start), the archive goes from
# A's maintenance service to B's under the same id, and B restores it on the
# cloud's request, its reboot halted so the record can be read. A backs up
# once its schedule list is on its broker (a backup just after start first
# waits for that read-back: up to 30 s more).
#   backup_s     the key event to "backup" "success" on A's broker (orvictl
#                prints it as it sees it), the upload included
#   restore_s    the cloud's restore request on B to B's reboot record
#                ("reboot: halting the board"), download, checks, stage,
#                the writers' stops, the broker's and Redis' stops and the
#                commit included (the daemon's own pauses too)
#   *_hwm_kb     the daemon's peak resident size (VmHWM of
#                /proc/<pid>/status), before and after; B's is sampled
#                until its daemon ends at the reboot
#   archive_kb   the uploaded archive
# Needs root and bubblewrap, as the boards do. The module-level figures
# (archive creation beside the tar | openssl pipeline, the apply) come from
# bench_backup_archive in the same session.
#   bench/backup_board.sh [BUILD_DIR [WORK_DIR]]
set -eu

build=${1:-build-run}
work=${2:-/tmp/orvi-bench-backup}
vb=$build/bin/vboard
ctl=$build/bin/orvictl
home=HOMEBB00000000A1
key=homebbkey0000001
A=$work/a
B=$work/b

say() { printf '%s\n' "$*"; }
now() { date +%s.%N; }
since() { echo "$(now) $1" | awk '{printf "%.2f", $1 - $2}'; }
hwm() { "$vb" exec "$1" -- sh -c 'p=$(pidof orvi_hc) && grep -m1 VmHWM /proc/$p/status' 2>/dev/null |
    awk '{print $2}'; }

stop_boards() {
    "$vb" stop "$A" >/dev/null 2>&1 || true
    "$vb" stop "$B" >/dev/null 2>&1 || true
}
trap stop_boards EXIT INT TERM

[ -x "$vb" ] && [ -x "$ctl" ] || { say "no $vb or $ctl: make run-build first"; exit 2; }
stop_boards
rm -rf "$work"
mkdir -p "$work"
for d in "$A" "$B"; do
    "$vb" provision "$d" --home-mac "$home" --home-key "$key" >/dev/null
    "$vb" start "$d" --cloud >/dev/null
done

# The home: 20 rooms, 200 Wi-Fi devices and 200 lights.
awk 'BEGIN {
    printf "["; for (r = 0; r < 20; r++) printf "%s{\"id\":%d,\"sId\":%d,\"name\":\"Room %d\"}", r ? "," : "", 5001 + r, r + 1, r
    print "]" }' >"$work/rooms.json"
awk 'BEGIN {
    printf "["
    for (i = 0; i < 400; i++) {
        light = i >= 200
        printf "%s{\"mac\":\"%s%08x\",\"macId\":%d,\"name\":\"%s %d\",\"roomId\":%d,\"mid\":\"%s\",\"hid\":\"t\",", \
            i ? "," : "", light ? "02b1" : "4c65", i, 100 + i, light ? "light" : "device", i, 5001 + i % 20, \
            light ? "70314" : "70501"
        printf "\"key\":\"tovradevkey00001\",\"ver\":\"1\",\"vender\":\"1\"}"
    }
    print "]" }' >"$work/devices.json"
"$vb" lan "$A" -- "$ctl" app --push-roomlist "$work/rooms.json" --push-devlist "$work/devices.json" --json \
    --wait 120000 --i 0 --key "$key" >"$work/push.out" || { say "the home was not pushed (see $work/push.out)"; exit 1; }
"$vb" exec "$A" -- /opt/vboard/bin/orvictl timer set --mac 02b1000000c8 --id 1 --days mon,wed,fri --at 07:30 \
    --set Pow=1 --wait 20000 >/dev/null
# A steady board: its schedule list read back and on its broker (a backup
# just after start waits for that first, up to the read-back's bound).
n=0
until "$vb" exec "$A" -- /opt/vboard/bin/orvictl timer list 2>/dev/null | grep -q 02b1000000c8; do
    n=$((n + 1))
    [ $n -lt 60 ] || { say "A's schedule list never reached its broker"; exit 1; }
    sleep 1
done

# A active, its cloud-backup switch on, as the cloud sets them.
"$vb" exec "$A" -- /opt/vboard/bin/simsvc emit pairs /parameter active=1 >/dev/null
"$vb" exec "$A" -- /opt/vboard/bin/simsvc emit event /appInsInfo \
    "{\"mac\":\"$home\",\"sub\":\"\",\"mid\":\"70502\",\"plaintext\":{\"t\":\"appInfo\",\"cloudBackup\":{\"cloud_backup_sw\":1}}}" \
    >/dev/null

a_before=$(hwm "$A")
t0=$(now)
"$vb" exec "$A" -- /opt/vboard/bin/orvictl backup start --wait 300 >"$work/backup.out" 2>&1 || true
backup_s=$(since "$t0")
a_after=$(hwm "$A")
grep -q "backup success" "$work/backup.out" || { say "no backup success:"; cat "$work/backup.out"; exit 1; }
archive=$A/vboard/cloud/ims/1.tar
archive_kb=$(($(stat -c %s "$archive") / 1024))

mkdir -p "$B/vboard/cloud/ims"
cp "$A/vboard/cloud/ims/1.tar" "$A/vboard/cloud/ims/1.mac" "$B/vboard/cloud/ims/"
echo halt >"$B/vboard/state/reboot"
id=$("$vb" exec "$A" -- cat /data/domivault/data/MACFile.config | tr -d '\r\n ')
b_before=$(hwm "$B")
b_peak=$b_before
t0=$(now)
"$vb" exec "$B" -- /opt/vboard/bin/orvictl restore cloud --id 1 --mac "$id" --wait 0 >/dev/null 2>&1 || true
restore_s=
while [ "$(since "$t0" | cut -d. -f1)" -lt 300 ]; do
    h=$(hwm "$B") && [ -n "$h" ] && b_peak=$h
    if "$vb" logs "$B" | grep -q "reboot: halting the board"; then
        restore_s=$(since "$t0")
        break
    fi
    sleep 0.1
done
rm -f "$B/vboard/state/reboot"
[ -n "$restore_s" ] || { say "B did not reach its reboot record"; "$vb" logs "$B" | grep -i restore | tail; exit 1; }

say "home: 200 Wi-Fi devices, 200 lights, 20 rooms; archive_kb=$archive_kb"
say "backup_s=$backup_s  A VmHWM before=${a_before}kB after=${a_after}kB"
say "restore_s=$restore_s  B VmHWM before=${b_before}kB peak=${b_peak}kB"
