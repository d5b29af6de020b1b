#!/usr/bin/env bash
# Builds the tool archives with scripts/dist.sh and tries them:
# scripts/check-dist.sh [BUILD_DIR]. (dist.sh itself checks that every
# program is static and that its --version runs, under qemu-user for the
# ARM hosts.) Here: the package-index fragment read back and compared with
# every archive's checksum and size; each archive holding one folder with
# the three programs, the manual pages and the README; and the aarch64
# tidewrite, under qemu-aarch64, flashing and verifying an image into the
# native boardsim of BUILD_DIR at 115200 baud. (qemu-user 7.2 carries
# termios rates up to 460800 only; a higher -b fails under qemu, not on an
# arm64 host.) The tidewrite-station of every archive answers --version
# (here or under qemu), and the aarch64 one, under qemu, flashes a board
# and records the attempt in a fresh SQLite database that the x86_64 one
# then summarises. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
base_url=https://downloads.example.org/tidewrite/check

fail() {
  echo "check-dist: $*" >&2
  exit 1
}

start=$SECONDS
timeout 1500 bash scripts/dist.sh "$base_url" | sed -u 's/^/  /'
version=$(sed -n 's/^project(tidewrite_bsp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
hosts=(x86_64-linux-gnu aarch64-linux-gnu arm-linux-gnueabihf)
native=$(gcc -dumpmachine)

# ---- the index against the archives
index=dist/package_index_tools.json
read_back=$(dist/work/build-"$native"/tools/package_index read "$index") || fail "$index does not read back"
[[ $(wc -l <<<"$read_back") -eq ${#hosts[@]} ]] || fail "$index does not list ${#hosts[@]} hosts: $read_back"
for host in "${hosts[@]}"; do
  archive=dist/tidewrite-$version-$host.tar.bz2
  [[ -f $archive ]] || fail "no $archive"
  name=$(basename "$archive")
  want="tidewrite $version $host $base_url/$name $name SHA-256:$(sha256sum "$archive" | cut -d' ' -f1) $(stat -c %s "$archive")"
  grep -qxF "$want" <<<"$read_back" || fail "$index does not say: $want"
  echo "  $name: $(stat -c %s "$archive") bytes, checksum and size as the index says"
done

# ---- what an archive holds
source scripts/lib/emulated_board.sh  # from the top of the tree, where the script moved
folder=tidewrite-$version
for host in "${hosts[@]}"; do
  listing=$(tar -tjf "dist/tidewrite-$version-$host.tar.bz2" | sort)
  want=$(printf '%s\n' "$folder/" "$folder/README.md" "$folder/man/" "$folder/man/boardsim.1" \
    "$folder/man/modelprep.1" "$folder/man/tidewrite-station.1" "$folder/man/tidewrite.1" "$folder/modelprep" \
    "$folder/tidewrite" "$folder/tidewrite-station" | sort)
  [[ $listing == "$want" ]] || fail "$host archive holds: $listing"
done
echo "  each archive: $folder/ with the three programs, man/ and README.md"

# ---- the aarch64 tidewrite under qemu, into the native boardsim
mkdir -p "$tmp/arm64"
tar -C "$tmp/arm64" -xjf "dist/tidewrite-$version-aarch64-linux-gnu.tar.bz2"
head -c 65536 /dev/urandom >"$tmp/image.bin"
# qemu_flash: one run into a fresh board; 0 when the flash holds the image
# and the run said so, else its output in $tmp/qemu_failure.
qemu_flash() {
  start_board "$build/boardsim/boardsim" 180 --transcript "$tmp/transcript.txt"
  set +e
  timeout 120 qemu-aarch64 "$tmp/arm64/$folder/tidewrite" -p "$tmp/ttyBOARD" -f "$tmp/image.bin" -b 115200 -v lira -r \
    >"$tmp/tidewrite.out" 2>"$tmp/tidewrite.err"
  local status=$?
  set -e
  stop_board
  local out
  out=$(tr '\r' '\n' <"$tmp/tidewrite.out")
  if ((status == 0)) && [[ $out == *"hash verify pass"* && $out == *"upload success" ]] &&
    cmp -s -n 65536 "$tmp/image.bin" "$tmp/flash.bin"; then
    return 0
  fi
  { echo "status $status"; echo "$out"; cat "$tmp/tidewrite.err"; echo "board transcript, last lines:"
    tail -n 40 "$tmp/transcript.txt"; } >"$tmp/qemu_failure"
  return 1
}
qemu_start=$SECONDS
# One failed run (a hash mismatch) was seen once in about twenty; until its
# cause is found the check shows it in full and tries once more.
if ! qemu_flash; then
  echo "  aarch64 tidewrite under qemu-aarch64: first run failed, shown below; trying once more"
  sed 's/^/    | /' "$tmp/qemu_failure"
  qemu_flash || fail "qemu-aarch64 tidewrite failed twice: $(cat "$tmp/qemu_failure")"
fi
echo "  aarch64 tidewrite under qemu-aarch64: 64 KiB flashed and verified at 115200 baud in $((SECONDS - qemu_start)) s"

# ---- the station of every host: --version; the aarch64 one keeps records
for host in "${hosts[@]}"; do
  case $host in
    "$native") run= ;;
    aarch64-linux-gnu) run=qemu-aarch64 ;;
    arm-linux-gnueabihf) run=qemu-arm ;;
    *) run=qemu-${host%%-*} ;;
  esac
  mkdir -p "$tmp/$host"
  tar -C "$tmp/$host" -xjf "dist/tidewrite-$version-$host.tar.bz2"
  out=$(timeout 30 $run "$tmp/$host/$folder/tidewrite-station" --version) || fail "$host tidewrite-station --version failed"
  [[ $out == "tidewrite-station $version" ]] || fail "$host tidewrite-station --version said \"$out\""
  echo "  $host tidewrite-station --version${run:+ under $run}: $out"
done
# The station under qemu runs the x86_64 tidewrite: without binfmt_misc a
# qemu-user program cannot start another foreign one.
station_arm64=$tmp/aarch64-linux-gnu/$folder/tidewrite-station
station_x86=$tmp/$native/$folder/tidewrite-station
start_board "$build/boardsim/boardsim" 180
set +e
qemu_start=$SECONDS
timeout 180 qemu-aarch64 "$station_arm64" --db "$tmp/line.db" --log-dir "$tmp/logs" \
  --tidewrite "$tmp/$native/$folder/tidewrite" "$tmp/ttyBOARD" -- -f "$tmp/image.bin" -b 115200 -v lira -r \
  >"$tmp/station.out" 2>"$tmp/station.err"
status=$?
set -e
stop_board
((status == 0)) || fail "qemu-aarch64 tidewrite-station ended with $status: $(cat "$tmp/station.out" "$tmp/station.err")"
cmp -s -n 65536 "$tmp/image.bin" "$tmp/flash.bin" || fail "the station's run did not leave the image in the flash"
[[ -s $tmp/line.db ]] || fail "the aarch64 station wrote no records database"
for reader in "$station_x86" "qemu-aarch64 $station_arm64"; do
  summary=$(timeout 60 $reader --summary "$tmp/line.db") || fail "$reader --summary failed"
  grep -qE '^boards: +1 \(1 ok' <<<"$summary" || fail "$reader --summary says: $summary"
done
echo "  aarch64 tidewrite-station under qemu-aarch64: one board flashed and recorded in a fresh database" \
  "($((SECONDS - qemu_start)) s), summarised alike by the x86_64 and aarch64 stations"
echo "check-dist: OK ($((SECONDS - start)) s)"
