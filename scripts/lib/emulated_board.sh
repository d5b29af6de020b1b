# Sourced by the check scripts: a scratch folder $tmp, taken away on exit
# with any emulated board still running, and one emulated NOR board at
# $tmp/ttyBOARD whose flash is $tmp/flash.bin. The sourcing script defines
# fail() first.
tmp=$(mktemp -d)
board_pid=
cleanup() {
  if [[ -n $board_pid ]]; then
    kill -TERM "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_board BOARDSIM SECONDS [MORE BOARDSIM OPTIONS...]: a fresh board (an
# empty 1 MiB NOR flash), running at most SECONDS; returns once its link is there.
start_board() {
  local boardsim=$1 seconds=$2
  shift 2
  rm -f "$tmp/flash.bin"
  timeout "$seconds" "$boardsim" --flash nor --nor-size 1M --store "$tmp/flash.bin" --link "$tmp/ttyBOARD" "$@" \
    >"$tmp/boardsim.out" 2>&1 &
  board_pid=$!
  for _ in $(seq 100); do
    [[ -e $tmp/ttyBOARD ]] && break
    sleep 0.1
  done
  [[ -e $tmp/ttyBOARD ]] || fail "boardsim did not start: $(cat "$tmp/boardsim.out")"
}

# stop_board: the board stopped; its flash file stays.
stop_board() {
  kill -TERM "$board_pid"
  wait "$board_pid" || true
  board_pid=
}
