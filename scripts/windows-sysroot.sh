#!/usr/bin/env bash
# Builds the static 64-bit Windows libraries the Windows build links (libcurl for
# HTTP over Schannel with gzip through Debian's mingw-w64 zlib, RE2, yaml-cpp,
# GoogleTest) from Debian's own source packages, at the versions installed on this
# host, and adds Debian's nlohmann-json and toml11 headers. Prints the tree's path on standard output.
#
# The tree is cached outside the clone, in $BRINDLE_WIN_SYSROOT_CACHE (default
# /var/cache/brindle/win-sysroot), under a key made from the source versions, the
# cross toolchain's version and this recipe (this script and the toolchain file):
# reused when present, built when not. It is built beside its final place and
# renamed into place, so a tree that exists is complete.
#   bash scripts/windows-sysroot.sh     (needs root for apt's source downloads)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${BRINDLE_WIN_SYSROOT_CACHE:-/var/cache/brindle/win-sysroot}
jobs=${BRINDLE_JOBS:-2}
toolchain_file=$root/cmake/mingw-w64-x86_64.cmake

pkg_version() { dpkg-query -W -f '${Version}' "$1"; }
source_version() { dpkg-query -W -f '${source:Version}' "$1"; }

# Source package name and the installed binary package whose source version is taken.
sources=(curl:libcurl4-openssl-dev re2:libre2-dev yaml-cpp:libyaml-cpp-dev googletest:libgtest-dev)
headers=(nlohmann-json3-dev libtoml11-dev)

manifest() {
  echo "toolchain g++-mingw-w64-x86-64-posix=$(pkg_version g++-mingw-w64-x86-64-posix)" \
    "mingw-w64-x86-64-dev=$(pkg_version mingw-w64-x86-64-dev)" \
    "libz-mingw-w64-dev=$(pkg_version libz-mingw-w64-dev)"
  local s
  for s in "${sources[@]}"; do echo "source ${s%%:*}=$(source_version "${s#*:}")"; done
  for s in "${headers[@]}"; do echo "headers $s=$(pkg_version "$s")"; done
  # Comments may change without a rebuild.
  echo "recipe $(grep -hv '^ *#' "$0" "$toolchain_file" | sha256sum | cut -c1-16)"
}
manifest_text=$(manifest)
key=$(printf '%s\n' "$manifest_text" | sha256sum | cut -c1-16)
final=$cache/$key
if [ -f "$final/MANIFEST" ]; then
  echo "$final"
  exit 0
fi

log() { echo "windows-sysroot: [${SECONDS}s] $*" >&2; }
log "building $final"
mkdir -p "$cache"
# Work, stage and final tree share one file system, so the last step is a rename.
work=$(mktemp -d "$cache/.build-$key-XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src" "$stage$final"

# deb-src entries for this host's own Debian suites, in a folder of our own: the
# machine's apt configuration and state stay untouched.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v c="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
      {
        ok = 0
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) if (lines[i] ~ /^Suites:/) {
          m = split(substr(lines[i], 8), suites, " ")
          ok = m > 0
          for (j = 1; j <= m; j++) if (suites[j] !~ "^" c "(-[a-z]+)?$") ok = 0
        }
        if (!ok) next
        sub(/Types:[^\n]*/, "Types: deb-src")
        print
      }' "$f"
  done
} >"$work/apt/brindle-src.sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  awk -v c="$codename" '$1 == "deb" && $0 ~ (" " c "(-[a-z]+)? ") { $1 = "deb-src"; print }' "$f"
done >"$work/apt/brindle-src.list"
apt_opts=(-q -o Dir::Etc::SourceList="$work/apt/brindle-src.list" -o Dir::Etc::SourceParts="$work/apt"
  -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
  -o APT::Sandbox::User=root)
log "fetching the source packages"
apt-get "${apt_opts[@]}" update >"$work/apt/update.log" 2>&1 || {
  cat "$work/apt/update.log" >&2
  exit 1
}
(
  cd "$work/src"
  for s in "${sources[@]}"; do
    apt-get "${apt_opts[@]}" source --download-only "${s%%:*}=$(source_version "${s#*:}")" >/dev/null
  done
  for dsc in *.dsc; do
    dpkg-source -q -x "$dsc" "${dsc%%_*}" >"$dsc.log" 2>&1 || {
      cat "$dsc.log" >&2
      exit 1
    }
  done
)

cmake_build() {  # source dir, then extra configure options
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-win" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DCMAKE_INSTALL_PREFIX="$final" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" \
    >"$src/configure.log" 2>&1 || {
    cat "$src/configure.log" >&2
    return 1
  }
  cmake --build "$src/build-win" -j "$jobs" >"$src/build.log" 2>&1 || {
    tail -50 "$src/build.log" >&2
    return 1
  }
  DESTDIR=$stage cmake --install "$src/build-win" >/dev/null
}

log "googletest"
cmake_build "$work/src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

log "yaml-cpp"
cmake_build "$work/src/yaml-cpp" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF

log "re2"
# Debian's tarball leaves out three generated tables; they are made from unicode-data.
make -C "$work/src/re2" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc \
  re2/unicode_groups.cc >"$work/src/re2/tables.log" 2>&1 || {
  cat "$work/src/re2/tables.log" >&2
  exit 1
}
cmake_build "$work/src/re2" -DRE2_BUILD_TESTING=OFF
# RE2's CMake install writes no pkg-config file; the build finds RE2 through one.
mkdir -p "$stage$final/lib/pkgconfig"
cat >"$stage$final/lib/pkgconfig/re2.pc" <<EOF
prefix=$final
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: re2
Description: RE2 regular expressions (static)
Version: $(source_version libre2-dev)
Cflags: -I\${includedir}
Libs: -L\${libdir} -lre2
EOF

log "curl (HTTP only, Schannel, zlib)"
# The program asks for gzip answers: libcurl must be able to decode them. zlib is
# named by its static archive, or libcurl would import zlib1.dll.
mingw=/usr/x86_64-w64-mingw32
cmake_build "$work/src/curl" -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DBUILD_CURL_EXE=OFF -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=$mingw/include \
  -DZLIB_LIBRARY=$mingw/lib/libz.a -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DENABLE_MANUAL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
# A static-only tree: libcurl's headers need CURL_STATICLIB, and its system
# libraries belong in the plain link line, once each, less the compiler's own
# runtime that its CMake files copy in (a second, shared winpthread among them).
# zlib is named as -lz: a path there would land before the objects that need it
# (the static link picks libz.a).
pc=$stage$final/lib/pkgconfig/libcurl.pc
libs=$(sed -n -e 's/^Libs: *//p' -e 's/^Libs.private: *//p' "$pc" | tr ' ' '\n' |
  sed "s|^$mingw/lib/libz\.a\$|-lz|" |
  grep -vxE -- '-l(mingw32|gcc|moldname|mingwex|kernel32|pthread)|' | awk '!seen[$0]++' | tr '\n' ' ')
sed -i -e 's/^Cflags: .*/& -DCURL_STATICLIB/' -e "s|^Libs: .*|Libs: $libs|" "$pc"

log "nlohmann-json and toml11 headers"
for p in "${headers[@]}"; do
  dpkg-query -L "$p" | grep -E '^/usr/(include|share/cmake)/' | while read -r f; do
    [ -f "$f" ] || continue
    dest=$stage$final/${f#/usr/}
    mkdir -p "$(dirname "$dest")"
    cp -p "$f" "$dest"
  done
done

printf '%s\n' "$manifest_text" >"$stage$final/MANIFEST"
# Another build of the same key may have won the race; its tree is as good as ours.
mv -T "$stage$final" "$final" 2>/dev/null || [ -f "$final/MANIFEST" ]
log "done"
echo "$final"
