#!/usr/bin/env bash
# A real Arduino build and upload with the tools of the x86_64 archive:
# scripts/check-arduino.sh [BUILD_DIR] (after scripts/dist.sh; boardsim from
# BUILD_DIR). A throwaway board package made from arduino/ lives in the
# sketchbook of a temporary HOME; its compile recipes use the host's g++ in
# place of the board's cross compiler and objcopy makes the image.
#   1. arduino-builder -compile builds a sketch: the prebuild hook runs
#      modelprep with the build.options.json the builder wrote, and the
#      customised model in the sketch folder is installed with its backups.
#   2. The Arduino IDE (arduino --upload, under xvfb-run) uploads it through
#      tidewrite into boardsim: the flash holds the image and the IDE's
#      output shows tidewrite's lines, verbose and quiet; uploaded once more
#      unchanged, tidewrite says it left every region as it was.
# Every program runs under a time-out, so an IDE that hangs fails the check
# instead of the CI run. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${1:-build}
[[ $build == /* ]] || build=$top/$build

fail() {
  echo "check-arduino: $*" >&2
  exit 1
}

start=$SECONDS
version=$(sed -n 's/^project(tidewrite_bsp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
archive=dist/tidewrite-$version-x86_64-linux-gnu.tar.bz2
[[ -f $archive ]] || fail "no $archive: run scripts/dist.sh first"

source scripts/lib/emulated_board.sh  # from the top of the tree, where the script moved

# ---- the tools, unpacked as the Boards Manager would
tar -C "$tmp" -xjf "$archive"
tools=$tmp/tidewrite-$version

# ---- the throwaway board package in the sketchbook of a fresh HOME
export HOME=$tmp/home
sketchbook=$tmp/sketchbook
platform=$sketchbook/hardware/vantrel/Lirafen
mkdir -p "$HOME" "$platform/cores/lirafen" "$platform/misc"
{
  cat <<'EOF'
name=Lirafen (host build for the tool checks)
version=1.0.0
# The host's compiler in place of the board's: the tool calls are what is tried.
compiler.cpp.flags=-c -O1 -std=gnu++17 -MMD
recipe.cpp.o.pattern=g++ {compiler.cpp.flags} {includes} "{source_file}" -o "{object_file}"
recipe.c.o.pattern=gcc -c -O1 -MMD {includes} "{source_file}" -o "{object_file}"
recipe.S.o.pattern=gcc -c {includes} "{source_file}" -o "{object_file}"
recipe.ar.pattern=ar rcs "{archive_file_path}" "{object_file}"
recipe.c.combine.pattern=g++ -o "{build.path}/{build.project_name}.elf" {object_files} "{archive_file_path}"
recipe.objcopy.bin.pattern=objcopy -O binary "{build.path}/{build.project_name}.elf" "{build.path}/{build.project_name}.bin"
recipe.preproc.macros=g++ -w -x c++ -E -CC {includes} "{source_file}" -o "{preprocessed_file_path}"
recipe.size.pattern=size -A "{build.path}/{build.project_name}.elf"
recipe.size.regex=^(?:\.text|\.data|\.rodata)\s+([0-9]+).*
EOF
  cat arduino/platform.txt
} >"$platform/platform.txt"
{
  cat arduino/boards.txt
  printf 'lirafen_dev.build.core=lirafen\nlirafen_dev.build.board=LIRAFEN_DEV\n'
} >"$platform/boards.txt"
# A platform kept by hand names its tools' folder here.
echo "tools.tidewrite.path=$tools" >"$platform/platform.local.txt"
printf '#pragma once\nvoid setup();\nvoid loop();\n' >"$platform/cores/lirafen/Arduino.h"
printf '#include "Arduino.h"\nint main() { setup(); loop(); return 0; }\n' >"$platform/cores/lirafen/main.cpp"

# modelprep's side: the installed package's common model folder with a
# default model, and the validation file (written by another build step in
# a real package) selecting yolov4_tiny as a customised model.
models=$HOME/.arduino15/packages/vantrel/hardware/Lirafen/$version/variants/common_nn_models
mkdir -p "$models" "$HOME/.arduino15/packages/vantrel/hardware/Lirafen/$version/libraries"
echo "default yolov4_tiny" >"$models/yolov4_tiny.nb"
printf '%s\n' line1 line2 yolov4_tiny NA NA NA NA line8 line9 CUSTOMIZED default default default default \
  >"$platform/misc/ino_validation.txt"

# The sketch, with its customised model beside it. A folder whose path
# holds "modified" is where modelprep takes customised models from.
sketch=$tmp/sketches/modified_blink
mkdir -p "$sketch"
cat >"$sketch/modified_blink.ino" <<'EOF'
static volatile int counter;
void setup() { counter = 1; }
void loop() { counter = counter + 1; }
EOF
echo "customised yolov4_tiny" >"$sketch/yolov4_tiny.nb"

# ---- 1. arduino-builder
mkdir -p "$tmp/build" "$tmp/no-tools"
if ! timeout 120 arduino-builder -compile -hardware /usr/share/arduino/hardware -hardware "$sketchbook/hardware" \
  -tools "$tmp/no-tools" -fqbn vantrel:Lirafen:lirafen_dev -build-path "$tmp/build" -verbose \
  "$sketch/modified_blink.ino" >"$tmp/builder.out" 2>&1; then
  cat "$tmp/builder.out" >&2
  fail "arduino-builder -compile failed"
fi
grep -qF "\"$tools/modelprep\" \"$tmp/build\" \"$platform\" \"LoadFromFlash\"" "$tmp/builder.out" ||
  fail "the prebuild hook did not run modelprep: $(cat "$tmp/builder.out")"
[[ -f $tmp/build/build.options.json ]] || fail "arduino-builder wrote no build.options.json"
grep -qF "\"sketchLocation\": \"$sketch/modified_blink.ino\"" "$tmp/build/build.options.json" ||
  fail "build.options.json names another sketch: $(cat "$tmp/build/build.options.json")"
[[ -s $tmp/build/modified_blink.ino.bin ]] || fail "no image made"
today=$(date +%Y-%m-%d)
[[ $(cat "$models/yolov4_tiny.nb") == "customised yolov4_tiny" ]] || fail "the customised model is not installed"
[[ $(cat "$models/Dbackup_${today}_yolov4_tiny.nb") == "default yolov4_tiny" ]] || fail "no backup of the default: $(ls "$models")"
[[ $(cat "$models/Cbackup_${today}_yolov4_tiny.nb") == "customised yolov4_tiny" ]] ||
  fail "no backup of the customised model: $(ls "$models")"
echo "  arduino-builder: modelprep ran as the prebuild hook; yolov4_tiny.nb installed, Dbackup_ and Cbackup_ kept"

# ---- 2. the IDE's upload through tidewrite into boardsim
start_board "$build/boardsim/boardsim" 300

# upload VERBOSE(yes/no) NAME: the IDE's whole output, carriage returns as
# line ends, into $tmp/NAME.txt.
upload() {
  local verbose=() status
  [[ $1 == yes ]] && verbose=(--verbose-upload)
  set +e
  timeout -k 10 180 xvfb-run -a arduino --pref "sketchbook.path=$sketchbook" --pref "build.path=$tmp/idebuild" \
    --upload --board vantrel:Lirafen:lirafen_dev --port "$tmp/ttyBOARD" "${verbose[@]}" "$sketch/modified_blink.ino" \
    >"$tmp/$2.raw" 2>&1
  status=$?
  set -e
  tr '\r' '\n' <"$tmp/$2.raw" | grep -v '^$' >"$tmp/$2.txt" || true
  ((status == 0)) || fail "arduino --upload ($2) ended with $status: $(cat "$tmp/$2.txt")"
  cmp -s -n "$(stat -c %s "$tmp/idebuild/modified_blink.ino.bin")" "$tmp/idebuild/modified_blink.ino.bin" \
    "$tmp/flash.bin" || fail "after the $2 upload the flash does not hold the image"
}

# The lines of $tmp/NAME.txt that match the patterns, in this order.
in_order() {
  local file=$1 at=0 n
  shift
  for pattern in "$@"; do
    n=$(tail -n +"$((at + 1))" "$file" | grep -n -m1 -E "$pattern" | cut -d: -f1) ||
      fail "the IDE's output lacks /$pattern/ (after line $at): $(cat "$file")"
    at=$((at + n))
  done
}

upload yes verbose
size=$(stat -c %s "$tmp/idebuild/modified_blink.ino.bin")
# Required: the command line the IDE ran, the first progress line, the
# closing one, and the comparison. The outcome line ("upload success") is
# printed in the last instant before tidewrite exits, and the IDE in this
# command-line mode exits as soon as the uploader does, so it may or may not
# show it: not required. The board's flash tells the outcome instead.
in_order "$tmp/verbose.txt" \
  "^$tools/tidewrite -p $tmp/ttyBOARD -f .*modified_blink.ino.bin -b 1500000 -v lira -r --skip-unchanged *$" \
  "^connecting to $tmp/ttyBOARD at 115200 baud$" \
  "^upload 0/$size bytes 0%$" \
  "^upload $size/$size bytes 100% .* in [0-9]+:[0-9]{2}$" \
  "^device:[0-9a-f]{64}$" "^local :[0-9a-f]{64}$" "^hash match$" "^hash verify pass$"
echo "  arduino --upload --verbose-upload: the flash holds the $size-byte image; the IDE showed:"
sed -n '/^Uploading/,$p' "$tmp/verbose.txt" | sed 's/^/    | /'

# Quiet: --no-progress, so tidewrite's own lines alone.
printf '\xff%.0s' $(seq 64) >"$tmp/ff" && dd if="$tmp/ff" of="$tmp/flash.bin" conv=notrunc status=none
upload no quiet
in_order "$tmp/quiet.txt" "^device:[0-9a-f]{64}$" "^hash verify pass$"
! grep -qE '^(connecting to|upload [0-9])' "$tmp/quiet.txt" || fail "progress in a quiet upload: $(cat "$tmp/quiet.txt")"
echo "  arduino --upload (quiet): no progress lines; the comparison shown; the flash holds the image"

# The same sketch again onto a board that holds it: --skip-unchanged in the
# upload recipe leaves every region alone. Its line goes to standard error,
# which the IDE reads apart from standard output, so only its presence is
# required, not its place among the others.
upload no again
grep -qE '^unchanged: ([0-9]+) of \1 regions? \(.*\) left as they are; wrote nothing$' "$tmp/again.txt" ||
  fail "the repeated upload did not leave the flash as it was: $(cat "$tmp/again.txt")"
! grep -qE '^unchanged: .*; wrote [0-9]' "$tmp/again.txt" || fail "the repeated upload wrote: $(cat "$tmp/again.txt")"
in_order "$tmp/again.txt" "^device:[0-9a-f]{64}$" "^hash verify pass$"
echo "  arduino --upload again (quiet): $(grep -E '^unchanged: ' "$tmp/again.txt" | head -n 1)"
echo "check-arduino: OK ($((SECONDS - start)) s)"
