#!/usr/bin/env bash
# scripts/dist.sh [BASE_URL]: the tool archives of a board package.
#
# Builds tidewrite, modelprep and tidewrite-station as static programs for
# each Linux host the Boards Manager knows (x86_64-linux-gnu,
# aarch64-linux-gnu, arm-linux-gnueabihf) with Debian's cross compilers,
# checks each one, packs one archive per host and writes the tools part of
# the package index. Everything lands in dist/ at the top of the tree:
#   dist/tidewrite-<version>-<host>.tar.bz2
#   dist/package_index_tools.json   (urls: BASE_URL/<archive>)
#   dist/work/                      (build trees, Debian sources; reused)
# cJSON and SQLite come from Debian's own source packages, fetched at build
# time through a source list of this script's own; nothing third-party is
# kept in the tree and the system's apt lists are left alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$root/dist
work=$dist/work
base_url=${1:-https://downloads.example.org/tidewrite}
hosts=(x86_64-linux-gnu aarch64-linux-gnu arm-linux-gnueabihf)
suite=bookworm

version=$(sed -n 's/^project(tidewrite_bsp VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "dist.sh: no version in CMakeLists.txt" >&2; exit 1; }
# Archives that give the same bytes from the same tree: names, owners and
# times fixed (the last commit's time).
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)

mkdir -p "$work"

# Unpacks Debian's source package NAME (the version of $suite) under
# $work/src and prints the folder. The package lists live in $work/apt, so
# apt's own configuration and lists stay as they are. A folder unpacked by
# an earlier run is used again.
debian_source() {
  local name=$1 apt=$work/apt src=$work/src
  local found
  found=$(find "$src" -maxdepth 1 -type d -name "$name-*" 2>/dev/null | sort | tail -n 1)
  if [[ -n $found ]]; then
    echo "$found"
    return
  fi
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$src"
  cat >"$apt/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $suite-security main
EOF
  local opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$apt/lists"
    -o "Dir::Cache=$apt/cache" -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root -qq)
  timeout 300 apt-get "${opts[@]}" update >&2
  (cd "$src" && timeout 300 apt-get "${opts[@]}" source "$name" >&2)
  found=$(find "$src" -maxdepth 1 -type d -name "$name-*" | sort | tail -n 1)
  [[ -n $found ]] || { echo "dist.sh: apt-get source $name unpacked nothing" >&2; exit 1; }
  echo "$found"
}

# How a program of HOST runs here: directly, or under qemu-user (a static
# program needs no sysroot).
runner() {
  case $1 in
    "$(gcc -dumpmachine)") ;;
    aarch64-linux-gnu) echo qemu-aarch64 ;;
    arm-linux-gnueabihf) echo qemu-arm ;;
    x86_64-linux-gnu) echo qemu-x86_64 ;;
  esac
}

# Runs a command with its output in a log, shown only when it fails.
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "dist.sh: failed: $*" >&2
    exit 1
  fi
}

cjson=$(debian_source cjson)
echo "cJSON from $(basename "$cjson")"
# The station's HTTP server: Debian ships it as a shared library only; its
# source package holds the header-only httplib.h.
httplib=$(debian_source cpp-httplib)
echo "httplib from $(basename "$httplib")"

# SQLite's one-file form, sqlite3.c and sqlite3.h, made from Debian's
# source tree by its own configure and "make sqlite3.c" (host tools and
# tclsh; nothing is compiled for a target here). The same C file then goes
# into every host's build, the native one included: one way for all three.
sqlite_amalgamation() {
  local tree out=$work/sqlite3
  tree=$(debian_source sqlite3)
  if [[ ! -f $out/sqlite3.c || ! -f $out/sqlite3.h ]]; then
    rm -rf "$out"
    mkdir -p "$out"
    (cd "$out" && quietly "$work/sqlite3-configure.log" "$tree/configure" --disable-tcl --disable-readline \
      --disable-shared --disable-load-extension)
    quietly "$work/sqlite3-make.log" make -C "$out" sqlite3.c
  fi
  echo "$(basename "$tree")" >"$out/from"
}
sqlite_amalgamation
sqlite=$work/sqlite3
echo "SQLite from $(cat "$sqlite/from")"

# One static build per host, only the shipped programs and their pages.
build_host() {
  local host=$1 dir=$work/build-$host
  local processor=${host%%-*}
  # -O2 rather than Release's -O3: g++ 12 sees false -Wrestrict faults in
  # inlined string code at -O3.
  quietly "$work/configure-$host.log" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$processor" \
    -DCMAKE_C_COMPILER="$host-gcc" -DCMAKE_CXX_COMPILER="$host-g++" \
    -DTIDEWRITE_STATIC=ON -DTIDEWRITE_CJSON_SOURCE="$cjson" -DTIDEWRITE_SQLITE_SOURCE="$sqlite" \
    -DTIDEWRITE_HTTPLIB_SOURCE="$httplib" \
    -DTIDEWRITE_POSTGRES=OFF -DTIDEWRITE_TESTS=OFF -DTIDEWRITE_BENCH=OFF
  quietly "$work/build-$host.log" cmake --build "$dir" --target tidewrite modelprep tidewrite-station man_pages
}

# Each program: statically linked, and --version runs on its host (here or
# under qemu) and names the version.
check_programs() {
  local host=$1 dir=$work/build-$host run
  run=$(runner "$host")
  for prog in tidewrite/tidewrite modelprep/modelprep station/tidewrite-station; do
    local exe=$dir/$prog desc out
    desc=$(file -b "$exe")
    if [[ $desc != *"statically linked"* && $desc != *"static-pie linked"* ]]; then
      echo "dist.sh: $host $prog is not static: $desc" >&2
      exit 1
    fi
    out=$(timeout 20 $run "$exe" --version)
    if [[ $out != *" $version" ]]; then
      echo "dist.sh: $host $prog --version said \"$out\"" >&2
      exit 1
    fi
    echo "$host: $(basename "$prog"): static, --version${run:+ under $run}: $out"
  done
}

# The archive of one host: one folder with the programs, the manual pages
# and the README.
pack_host() {
  local host=$1 dir=$work/build-$host
  local name=tidewrite-$version-$host
  local stage=$work/stage-$host folder=tidewrite-$version
  rm -rf "$stage"
  mkdir -p "$stage/$folder/man"
  install -m 755 "$dir/tidewrite/tidewrite" "$dir/modelprep/modelprep" "$dir/station/tidewrite-station" \
    "$stage/$folder/"
  "$host-strip" "$stage/$folder/tidewrite" "$stage/$folder/modelprep" "$stage/$folder/tidewrite-station"
  install -m 644 "$root"/man/*.1 "$stage/$folder/man/"
  install -m 644 "$root/README.md" "$stage/$folder/"
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - "$folder" |
    bzip2 -9 >"$dist/$name.tar.bz2"
  echo "$dist/$name.tar.bz2"
}

# The index needs a program of this machine: the build of its own host.
native=$(gcc -dumpmachine)
index_args=()
for host in "${hosts[@]}"; do
  echo "building for $host"
  build_host "$host"
  check_programs "$host"
  archive=$(pack_host "$host")
  index_args+=("$host" "$(basename "$archive")" "$(sha256sum "$archive" | cut -d' ' -f1)"
    "$(stat -c %s "$archive")")
done
quietly "$work/build-index.log" cmake --build "$work/build-$native" --target package_index
"$work/build-$native/tools/package_index" write "$dist/package_index_tools.json" tidewrite "$version" "$base_url" \
  "${index_args[@]}"
echo "$dist/package_index_tools.json"
