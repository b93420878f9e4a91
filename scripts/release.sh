#!/usr/bin/env bash
# Writes the release bundle build/release/toravine-<version>/ and its archive
# build/release/toravine-<version>.tar.gz: the payload-less Toravine.exe, the
# Linux and the Windows packer, SHA256SUMS and RELEASE.md (how to pack, sign,
# verify and ship, and the result codes, taken from the README).
#
# scripts/release.sh [--no-build] [--out FOLDER]
#   --no-build  take the files of the last scripts/build.sh as they are
#   --out       write the bundle and the archive into FOLDER instead
#
# The same commit gives the same archive byte for byte: the files carry the
# commit's time, fixed owners and modes, and are stored in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=1
out=$root/build/release
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-build) build=0 ;;
    --out)
      [[ $# -ge 2 ]] || { echo "release.sh: --out needs a folder" >&2; exit 2; }
      out=$(realpath -m "$2")
      shift
      ;;
    *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

version=$(sed -n 's/^project(Toravine VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "release.sh: no version in CMakeLists.txt" >&2; exit 1; }
commit=$(git rev-parse HEAD)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: the working tree has changes that commit $commit does not hold" >&2
fi

# The demo app is packed by the build too, but the bundle carries no app.
[[ $build -eq 0 ]] || scripts/build.sh -DTORAVINE_APP_DIR=

launcher=build/windows/payloadless/Toravine.exe
linux_packer=build/host-release/tools/pack/toravine-pack
windows_packer=build/windows/tools/pack/toravine-pack.exe
for file in "$launcher" "$linux_packer" "$windows_packer"; do
  [[ -f $file ]] || { echo "release.sh: $file is missing; run scripts/build.sh" >&2; exit 1; }
done

name=toravine-$version
bundle=$out/$name
rm -rf "$bundle" "$out/$name.tar.gz"
mkdir -p "$bundle"
install -m 0644 "$launcher" "$bundle/Toravine.exe"
install -m 0755 "$linux_packer" "$bundle/toravine-pack"
install -m 0644 "$windows_packer" "$bundle/toravine-pack.exe"

# RELEASE.md: the template with the version, the commit and the README's
# result-code section (its table, its paragraph on silent deployment).
codes=$(awk '/^## Result codes$/ {keep = 1} keep && /^## / && !/^## Result codes$/ {exit} keep' README.md)
[[ -n $codes ]] || { echo "release.sh: no '## Result codes' section in README.md" >&2; exit 1; }
CODES=$codes VERSION=$version COMMIT=$commit awk '
  /^@RESULT_CODES@$/ { print ENVIRON["CODES"]; next }
  { gsub(/@VERSION@/, ENVIRON["VERSION"]); gsub(/@COMMIT@/, ENVIRON["COMMIT"]); print }
' scripts/release/RELEASE.md.in >"$bundle/RELEASE.md"
chmod 0644 "$bundle/RELEASE.md"

(cd "$bundle" && LC_ALL=C sha256sum RELEASE.md Toravine.exe toravine-pack toravine-pack.exe >SHA256SUMS)
chmod 0644 "$bundle/SHA256SUMS"

# Nothing of this machine, this run or its umask in the archive.
LC_ALL=C tar --format=gnu --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  --mode='u=rwX,go=rX' -C "$out" -cf - "$name" | gzip -9 -n >"$out/$name.tar.gz"

echo "release $version ($commit):"
echo "  $bundle/"
echo "  $out/$name.tar.gz"
