#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows download as a user gets it: the zip and its .sha256 checked, unpacked, the
# SHA256SUMS inside checked, the licence, README and manual page there as text with Windows
# line ends, and tolvane.exe run from the unpacked folder under Wine: --version, and pack, info,
# unpack and verify of a generated image whose pieces come back unchanged. A second zip made
# from the same exe has the same bytes.
#   windows_zip_test.sh ZIP WINE
set -euo pipefail
zip=$(realpath "$1") wine=$2
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$(dirname "$zip")" && sha256sum --quiet -c "$(basename "$zip").sha256")
unzip -q "$zip" -d "$work"
folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d)
listed=$(cd "$folder" && ls | tr '\n' ' ')
[ "$listed" = "LICENSE.txt README.txt SHA256SUMS tolvane.exe tolvane.txt " ] ||
    { echo "windows_zip_test: the zip holds $listed"; exit 1; }
(cd "$folder" && sha256sum --quiet -c SHA256SUMS)
grep -q '^MIT License' "$folder/LICENSE.txt"
grep -q 'Copyright (c) .* tolvane developers' "$folder/LICENSE.txt"
cmp <(tr -d '\r' <"$folder/README.txt") "$here/README.md"
grep -q '^NAME' "$folder/tolvane.txt" && grep -q 'tolvane pack' "$folder/tolvane.txt"
for text in LICENSE.txt README.txt tolvane.txt; do
    if grep -qv $'\r$' "$folder/$text"; then echo "windows_zip_test: $text has a line without CR LF"; exit 1; fi
    if grep -q $'\x08\|\x1b' "$folder/$text"; then echo "windows_zip_test: $text holds terminal escapes"; exit 1; fi
done
echo "windows_zip_test: the sums hold; the licence, README and manual page are text with CR LF"

cd "$folder"
version=$($wine tolvane.exe --version | tr -d '\r')
[ "$version" = "tolvane v$(sed -n 's/^project(tolvane VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")" ] ||
    { echo "windows_zip_test: tolvane.exe --version printed '$version'"; exit 1; }
head -c 4096 /dev/zero | tr '\0' 'L' >loader.bin
{ printf 'QVAF'; head -c 128 /dev/zero; printf '\003\002\001\000'; head -c 60000 /dev/zero; } >os.img
$wine tolvane.exe pack --chip QV86 --loader loader.bin --os_image os.img --output update.img >/dev/null
$wine tolvane.exe info --update_image update.img | tr -d '\r' | grep -q 'md5.*ok\|ok'
mkdir out
$wine tolvane.exe unpack --update_image update.img --output out >/dev/null
cmp loader.bin out/boot.bin
cmp os.img out/firmware.img
$wine tolvane.exe verify update.img | tr -d '\r' | grep -q '1 ok'
echo "windows_zip_test: tolvane.exe from the unpacked zip runs under Wine: $version; pack, info, unpack, verify"

bash "$here/scripts/windows-zip" "$folder/tolvane.exe" "$work/again" >/dev/null
cmp "$zip" "$work/again/$(basename "$zip")" || { echo "windows_zip_test: a second zip differs"; exit 1; }
echo "windows_zip_test: a second zip of the same exe has the same bytes"
