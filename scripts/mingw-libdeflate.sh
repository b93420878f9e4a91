#!/usr/bin/env bash
# Builds the static libdeflate for the Windows packer (toravine-pack.exe) from
# Debian's source package of the very version the host packer links
# (libdeflate-dev), so that both packers write the same bytes. The source
# comes through apt from a private list of deb-src entries kept under the
# build folder: the system's own apt sources are not changed, and apt checks
# every file against the signed Sources index.
#
#   scripts/mingw-libdeflate.sh [prefix]
#
# Installs include/libdeflate.h and lib/libdeflate.a under the prefix
# (default build/deps/mingw, where the Windows configure looks). Does nothing
# when that prefix already holds this version.
set -euo pipefail
cd "$(dirname "$0")/.."

version=1.14-1
upstream=${version%-*}
prefix="${1:-build/deps/mingw}"
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"
stamp="$prefix/libdeflate.version"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" && -f "$prefix/lib/libdeflate.a" &&
      -f "$prefix/include/libdeflate.h" ]]; then
    exit 0
fi

work="$(pwd)/build/deps/libdeflate-$version"
rm -rf -- "$work"
mkdir -p "$work/lists/partial"
cat >"$work/src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work" -o "Dir::State::Lists=$work/lists")
echo "mingw-libdeflate: fetching the source of libdeflate $version"
apt-get -q "${apt_options[@]}" update >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
(cd "$work" && apt-get -q "${apt_options[@]}" source --download-only "libdeflate=$version") >>"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; exit 1; }

source_dir="$work/libdeflate-$upstream"
tar -xzf "$work/libdeflate_$upstream.orig.tar.gz" -C "$work"
tar -xJf "$work/libdeflate_$version.debian.tar.xz" -C "$source_dir"
# Debian's patches, in the order of their series file.
if [[ -f "$source_dir/debian/patches/series" ]]; then
    while read -r name _; do
        [[ -z "$name" || "$name" == \#* ]] && continue
        patch -d "$source_dir" -p1 --quiet <"$source_dir/debian/patches/$name"
    done <"$source_dir/debian/patches/series"
fi

# The static library only (its name for MinGW is libdeflatestatic.lib); the
# source folder is mapped away so no path of this machine lands in the code.
cc=x86_64-w64-mingw32-gcc-posix
make -C "$source_dir" -j2 CC="$cc" AR=x86_64-w64-mingw32-ar \
    CFLAGS="-O2 -ffile-prefix-map=$source_dir=libdeflate-$upstream" libdeflatestatic.lib >"$work/make.log" 2>&1 ||
    { cat "$work/make.log" >&2; exit 1; }

mkdir -p "$prefix/include" "$prefix/lib"
install -m 0644 "$source_dir/libdeflate.h" "$prefix/include/libdeflate.h"
install -m 0644 "$source_dir/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
echo "$version" >"$stamp"
echo "mingw-libdeflate: libdeflate $version installed in $prefix"
