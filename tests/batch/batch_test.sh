#!/usr/bin/env bash
# scripts/zentro-batch over two hosts: this machine (":") and an sshd of its
# own on 127.0.0.1 (temporary host and user keys, its own config, an
# unprivileged port), so inputs really go out by rsync and results come back.
# A segment batch is interrupted after its first job and resumed; a face
# report batch must give the bytes of one zentro run. Input names carry
# spaces, quotes and shell syntax; none of it may run. Progress lines carry
# their video; a face report batch without --state keeps its state out of the
# current folder. Everything started is stopped at exit. Environment:
# ZENTRO_BIN, ZENTRO_SOURCE_DIR, ZENTRO_VERSION. Missing tools or media skip
# (exit 77) except under CI=true.
set -euo pipefail
# The whole test is bounded: a hung ssh or job ends it (SIGTERM, then the
# exit trap below stops what was started).
if [ -z "${ZENTRO_BATCH_TEST_BOUNDED:-}" ]; then
  exec timeout -s TERM 240 env ZENTRO_BATCH_TEST_BOUNDED=1 "$0" "$@"
fi

skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL (missing under CI): $*" >&2; exit 1; fi
  echo "SKIP: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/seg/.zentro-batch/joblog "$work"/state/joblog "$work"/*.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

batch=$ZENTRO_SOURCE_DIR/scripts/zentro-batch
# --help and --version need nothing else.
help=$("$batch" --help) || fail "--help: status $?"
[[ $help == "usage: zentro-batch "* ]] && grep -q -- '--resume' <<<"$help" || fail "--help: $help"
[ "$("$batch" --version)" = "zentro-batch $ZENTRO_VERSION" ] || fail "--version: $("$batch" --version)"
media=$ZENTRO_SOURCE_DIR/tests/media
[ -d "$media/photos" ] && [ -d "$media/video" ] || skip "test media ($media)"
for tool in parallel rsync ssh ssh-keygen /usr/sbin/sshd python3; do
  command -v "$tool" >/dev/null || skip "$tool (Debian: parallel, rsync, openssh-client, openssh-server)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zentro-batch-test.XXXXXX")
sshdPid=""
batchPid=""
cleanup() {
  [ -z "$batchPid" ] || kill -TERM "$batchPid" 2>/dev/null || true
  [ -z "$sshdPid" ] || kill -TERM "$sshdPid" 2>/dev/null || true
  [ -z "$sshdPid" ] || wait "$sshdPid" 2>/dev/null || true
  # What the "remote" side left in the login folder, if a run stopped early.
  for id in "$work"/*/.zentro-batch/id "$work"/state/id; do
    [ -f "$id" ] && rm -rf -- "$HOME/zentro-batch-$(cat "$id")"
  done
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'echo "FAIL: stopped by a signal (time limit?)" >&2; exit 1' INT TERM

# --- the sshd on 127.0.0.1 ---
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowUsers $(id -un)
LogLevel ERROR
EOF
# sshd running as root wants its privilege-separation folder.
if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; fi
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshdPid=$!
sshCmd="ssh -F /dev/null -p $port -i $work/user_key -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=$work/known_hosts -o LogLevel=ERROR"
for i in $(seq 50); do
  $sshCmd "$(id -un)@127.0.0.1" true 2>/dev/null && break
  kill -0 "$sshdPid" 2>/dev/null || { cat "$work/sshd.log" >&2; fail "sshd did not start"; }
  sleep 0.1
done
$sshCmd "$(id -un)@127.0.0.1" true || { cat "$work/sshd.log" >&2; fail "no ssh login to 127.0.0.1:$port"; }
# GNU Parallel's ssh command for every ssh host, rsync included.
export PARALLEL_SSH=$sshCmd
remote=$(id -un)@127.0.0.1
printf '1/:\n2/%s\n' "$remote" >"$work/hosts"

# The tool on both "hosts", noting where it ran and with how many threads.
cat >"$work/zentro" <<EOF
#!/bin/sh
echo "\$PWD \$ZENTRO_THREADS" >>"$work/threads.log"
exec "$ZENTRO_BIN" "\$@"
EOF
chmod +x "$work/zentro"
cpus=$(nproc)

# --- inputs whose names a shell would misread ---
mkdir -p "$work/in/photos" "$work/in/videos" "$work/cwd"
cp "$media/photos/two_people.jpg" "$work/in/photos/it's two \"people\" \$(touch PWNED).jpg"
cp "$media/photos/obama-480p.jpg" "$work/in/photos/a;b \`touch PWNED\`.JPG"
cp "$media/photos/pose.jpg" "$work/in/photos/pose.png"
cp "$media/video/squats_phone_portrait_displaymatrix-90.mp4" "$work/in/videos/squat's \$(touch PWNED).mp4"
cp "$media/video/squats_phone_portrait_displaymatrix-90.mp4" "$work/in/videos/b c.mp4"
cp "$media/video/squats_phone_portrait_displaymatrix-90.mp4" "$work/in/videos/squats.mp4"
: >"$work/in/videos/empty.mp4"  # no video: its job fails and is listed
cd "$work/cwd"

# --- segment mode, interrupted after the first finished job, then resumed ---
videos=("$work/in/videos/squat's \$(touch PWNED).mp4" "$work/in/videos/b c.mp4" "$work/in/videos/empty.mp4" "$work/in/videos/squats.mp4")
"$batch" --zentro "$work/zentro" --sshloginfile "$work/hosts" --segment "$work/seg" --fps 10 "${videos[@]}" \
  >"$work/seg1.out" 2>"$work/seg1.err" &
batchPid=$!
for i in $(seq 600); do
  [ -f "$work/seg/.zentro-batch/joblog" ] && [ "$(wc -l <"$work/seg/.zentro-batch/joblog")" -ge 2 ] && break
  sleep 0.05
done
kill -TERM "$batchPid"
status=0
wait "$batchPid" || status=$?
batchPid=""
[ $status = 1 ] || { cat "$work/seg1.err" >&2; fail "interrupted batch: status $status, not 1"; }
grep -q 'interrupted' "$work/seg1.err" || fail "the interruption is not reported"
firstDone=$(($(wc -l <"$work/seg/.zentro-batch/joblog") - 1))
[ "$firstDone" -lt 4 ] || fail "every job finished before the interruption: nothing left to resume"
echo "interrupted after $firstDone of 4 jobs"

status=0
"$batch" --zentro "$work/zentro" --sshloginfile "$work/hosts" --segment "$work/seg" --fps 10 --resume "${videos[@]}" \
  >"$work/seg2.out" 2>"$work/seg2.err" || status=$?
[ $status = 1 ] || { cat "$work/seg2.err" >&2; fail "resumed batch with a bad video: status $status, not 1"; }
grep -q "empty.mp4: exit 3" "$work/seg2.err" || { cat "$work/seg2.err" >&2; fail "the failed video is not listed"; }
[ "$(grep -c ': exit [0-9]*, signal\|: not run$' "$work/seg2.err")" = 1 ] || { cat "$work/seg2.err" >&2; fail "more than the bad video listed"; }
# The resume ran only what had not succeeded: every job is logged, none
# succeeded twice.
succeeded() { tail -n +2 "$1" | awk -F'\t' '$7 == 0 && $8 == 0 { print $1 }' | sort; }
[ "$(succeeded "$work/seg/.zentro-batch/joblog" | tr '\n' ' ')" = "1 2 4 " ] || fail "jobs 1, 2 and 4 should have succeeded once each"
[ "$(tail -n +2 "$work/seg/.zentro-batch/joblog" | cut -f1 | sort -u | tr '\n' ' ')" = "1 2 3 4 " ] || fail "not every job ran"
cut -f2 "$work/seg/.zentro-batch/joblog" | grep -q 127.0.0.1 || fail "no job ran on the ssh host"
cut -f2 "$work/seg/.zentro-batch/joblog" | grep -qx ':' || fail "no job ran on this machine"
# The three good videos are one clip: one zentro run is the reference.
ZENTRO_THREADS=$cpus "$ZENTRO_BIN" --segment "${videos[1]}" "$work/ref" 10 >/dev/null 2>&1
for v in "${videos[@]}"; do
  name=${v##*/}
  [ "$name" = empty.mp4 ] && continue
  diff -r "$work/ref" "$work/seg/$name" >&2 || fail "segment output of $name differs from one zentro run"
done
[ ! -e "$work/seg/empty.mp4" ] || fail "a folder for the failed video"
# Every progress line names its video (the one of the retried job at least).
grep -qF "${videos[3]}"$'\tp ' "$work/seg1.err" "$work/seg2.err" ||
  { cat "$work/seg2.err" >&2; fail "no progress line prefixed with its video"; }
! grep -q '^p ' "$work/seg1.err" "$work/seg2.err" || fail "a progress line without its video"

# The failed input fixed, the last resume completes the batch and cleans up.
rm "$work/in/videos/empty.mp4"
cp "$media/video/squats_phone_portrait_displaymatrix-90.mp4" "$work/in/videos/empty.mp4"
"$batch" --zentro "$work/zentro" --sshloginfile "$work/hosts" --segment "$work/seg" --fps 10 --resume "${videos[@]}" \
  >/dev/null 2>"$work/seg3.err" || { cat "$work/seg3.err" >&2; fail "final resume failed"; }
diff -r "$work/ref" "$work/seg/empty.mp4" >&2 || fail "the retried video's output differs from one zentro run"
[ "$(succeeded "$work/seg/.zentro-batch/joblog" | tr '\n' ' ')" = "1 2 3 4 " ] || fail "the last resume ran more than the failed job"
[ ! -e "$HOME/zentro-batch-$(cat "$work/seg/.zentro-batch/id")" ] || fail "staging left on the ssh host"
# The plain command again is refused (the outputs exist) and leaves the
# batch as it was: a --resume after it runs nothing again.
cp "$work/seg/.zentro-batch/joblog" "$work/joblog.before"
status=0
"$batch" --zentro "$work/zentro" --sshloginfile "$work/hosts" --segment "$work/seg" --fps 10 "${videos[@]}" \
  >/dev/null 2>"$work/seg4.err" || status=$?
[ $status = 2 ] && grep -q "exists already" "$work/seg4.err" || { cat "$work/seg4.err" >&2; fail "a batch into existing outputs was not refused"; }
cmp -s "$work/joblog.before" "$work/seg/.zentro-batch/joblog" || fail "the refused run changed the joblog"
"$batch" --zentro "$work/zentro" --sshloginfile "$work/hosts" --segment "$work/seg" --fps 10 --resume "${videos[@]}" \
  >/dev/null 2>"$work/seg5.err" || { cat "$work/seg5.err" >&2; fail "resume after a refused run failed"; }
[ "$(succeeded "$work/seg/.zentro-batch/joblog" | tr '\n' ' ')" = "1 2 3 4 " ] || fail "the resume after a refused run ran jobs again"

# --- face report mode: the bytes of one zentro run ---
faces=(--lips "$work/in/photos" "$media/photos/obama.jpg" "$work/in/missing file.jpg" "$media/photos/obama.jpg")
"$batch" --zentro "$work/zentro" --sshloginfile "$work/hosts" --per-job 2 --state "$work/state" "${faces[@]}" \
  >"$work/batch.json" 2>"$work/faces.err" || { cat "$work/faces.err" >&2; fail "face report batch failed"; }
ZENTRO_THREADS=$cpus "$ZENTRO_BIN" "${faces[@]}" >"$work/one.json"
cmp "$work/one.json" "$work/batch.json" || { head -c 400 "$work/batch.json" >&2; fail "merged report differs from one zentro run"; }
grep -q '"file":"it'"'"'s two \\"people\\" $(touch PWNED).jpg","faces":\[\[' "$work/batch.json" || fail "the quoted name's faces are missing"
cut -f2 "$work/state/joblog" | grep -q 127.0.0.1 || fail "no face job ran on the ssh host"
# Without --lips, on this machine alone.
"$batch" --zentro "$work/zentro" --state "$work/state6" "$work/in/photos" "$work/in/missing file.jpg" \
  >"$work/batch6.json" 2>"$work/faces6.err" || { cat "$work/faces6.err" >&2; fail "local face report batch failed"; }
ZENTRO_THREADS=$cpus "$ZENTRO_BIN" "$work/in/photos" "$work/in/missing file.jpg" | cmp - "$work/batch6.json" ||
  fail "report without --lips differs from one zentro run"

# Without --state, on this machine alone (":" in an sshloginfile): the state
# goes to the user's state folder, not the current one; --resume of the same
# command finds it; no warning from GNU Parallel.
printf '2/:\n' >"$work/local-hosts"
export XDG_STATE_HOME=$work/xdg
"$batch" --zentro "$work/zentro" --sshloginfile "$work/local-hosts" "$work/in/photos" \
  >"$work/batch7.json" 2>"$work/faces7.err" || { cat "$work/faces7.err" >&2; fail "batch without --state failed"; }
[ ! -s "$work/faces7.err" ] || { cat "$work/faces7.err" >&2; fail "standard error of a local batch is not empty"; }
[ -z "$(ls -A "$work/cwd")" ] || fail "the batch left $(ls -A "$work/cwd") in the current folder"
[ "$(ls "$work"/xdg/zentro-batch/*/report.json | wc -l)" = 1 ] || fail "no state in \$XDG_STATE_HOME/zentro-batch"
"$batch" --zentro "$work/zentro" --sshloginfile "$work/local-hosts" --resume "$work/in/photos" 2>&1 |
  cmp - "$work/batch7.json" || fail "--resume of the finished batch does not give its report"
status=0
"$batch" --zentro "$work/zentro" --resume --lips "$work/in/photos" >/dev/null 2>"$work/faces8.err" || status=$?
[ $status = 2 ] && grep -q "nothing to resume" "$work/faces8.err" || fail "--resume of a batch never started: status $status"

# --- nothing ran from a name, and every job had its share of the CPUs ---
[ -z "$(find "$work" "$HOME" -maxdepth 3 -name PWNED 2>/dev/null)" ] || fail "a file name was run as a command"
while read -r dir threads; do
  if [ "$dir" = "$work/seg/.zentro-batch" ] || [ "$dir" = "$work/state" ]; then want=$cpus  # "1/:"
  elif [ "$dir" = "$work/state6" ]; then j=$(((cpus + 3) / 4)); want=$((cpus / j))  # --jobs 25%, rounded up
  else want=$((cpus / 2 > 0 ? cpus / 2 : 1)); fi  # "2/<ssh host>", "2/:"
  [ "$threads" = "$want" ] || fail "a job in $dir had ZENTRO_THREADS=$threads, not $want"
done <"$work/threads.log"
grep -qv "^$work" "$work/threads.log" || fail "no job ran in the ssh login folder"
echo "ok: interrupted, resumed, failures listed; outputs equal single zentro runs"
