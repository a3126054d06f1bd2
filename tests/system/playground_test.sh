#!/usr/bin/env bash
# The playground (scripts/playground.sh) used as a person would, through a
# terminal in tmux: the shell's prompt, camtool discovering and updating its
# cameras, a file the package puts under /etc there inside the camera and
# not on the host, Ctrl-C ending a command and not the shell, and exit
# ending the playground with its cameras and files. Runs inside the sandbox.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
src=${CAM_SOURCE_DIR:?CAM_SOURCE_DIR not set}
build=${CAM_BINARY_DIR:?CAM_BINARY_DIR not set}
failures=0
session=playground-test
cleanup() {
  local status=$?
  # A wait that reached the hang guard ends the test: show what the screen had.
  [ "$status" = 0 ] || tmux capture-pane -p -S -60 -t "$session" 2>/dev/null || true
  tmux kill-session -t "$session" 2>/dev/null || true
}
trap cleanup EXIT
before=$(find "$build" -maxdepth 1 -name 'playground.*' | sort)

tmux new-session -d -s "$session" -x 160 -y 50 bash --norc
screen() { tmux capture-pane -p -S -500 -t "$session"; }
# The screen read whole first: a grep -q that leaves early would end tmux with SIGPIPE.
shows() { grep -qF -- "$1" <<<"$(screen)"; }
type_line() { tmux send-keys -t "$session" -l -- "$1" && tmux send-keys -t "$session" Enter; }
# How many prompts the screen shows: one more after each command ends.
# shellcheck disable=SC2016 # a pattern: the prompt's dollar sign
prompts() { screen | grep -cE '^playground\$( |$)' || true; }
prompts_from() { [ "$(prompts)" -ge "$1" ]; }
after_prompt() { wait_for "$2" prompts_from $(($1 + 1)); }  # after_prompt N WHAT: the (N+1)th prompt

type_line "BUILD=$build CAMERAS=2 bash $src/scripts/playground.sh; echo PLAYGROUND-ENDED=\$?"
wait_for "the playground's prompt" prompts_from 1
shows "Playground: 2 camera(s) at 10.77.0.11..10.77.0.12" || fail "the banner: $(screen)"

n=$(prompts)
type_line "camtool discover"
after_prompt "$n" "camtool discover"
expect_eq "cameras discovered" 2 "$(screen | grep -cE '^10\.77\.0\.1[12] +02:5a:00:00:01:0[12] +1A2B000[12] ')"

n=$(prompts)
type_line "camtool update fw.pkg 10.77.0.11 10.77.0.12"
after_prompt "$n" "camtool update"
expect_eq "cameras updated" 2 "$(screen | grep -cE '^02:5a:00:00:01:0[12] +10\.77\.0\.1[12] +ok ')"

n=$(prompts)
type_line "camera cam1 cat /etc/fw-version.txt; test -e /etc/fw-version.txt || echo HOST-HAS-NONE"
after_prompt "$n" "a look inside camera 1"
shows "firmware 2.1" || fail "camera 1's /etc/fw-version.txt: $(screen | tail -n 5)"
shows "HOST-HAS-NONE" || fail "the host has /etc/fw-version.txt"
[ ! -e /etc/fw-version.txt ] || fail "the package wrote /etc/fw-version.txt on the host"

# Ctrl-C ends the command in the foreground; the shell stays.
n=$(prompts)
type_line "sleep 100; echo SLEPT"
wait_for "sleep to start" pgrep -x sleep
tmux send-keys -t "$session" C-c
after_prompt "$n" "the prompt after Ctrl-C"
if grep -qx SLEPT <<<"$(screen)"; then fail "Ctrl-C did not end sleep"; fi
n=$(prompts)
type_line "echo STILL-HERE"
after_prompt "$n" "the shell after Ctrl-C"
expect_eq "the shell after Ctrl-C" 1 "$(screen | grep -cx 'STILL-HERE')"

type_line "exit"
ended() { grep -qx 'PLAYGROUND-ENDED=[0-9]*' <<<"$(screen)"; }
wait_for "the playground to end" ended
expect_eq "the playground's status" 1 "$(screen | grep -cx 'PLAYGROUND-ENDED=0')"
shows "playground: removing the cameras" || fail "the playground's last line: $(screen | tail -n 3)"
expect_eq "the playground's folders after it" "$before" "$(find "$build" -maxdepth 1 -name 'playground.*' | sort)"
[ "$failures" = 0 ] || screen

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all playground checks passed"
