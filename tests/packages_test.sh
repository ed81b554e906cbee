#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package check of the scripts (scripts/packages.sh) as a user meets it: the README's build
# line names exactly the packages the scripts install for building; a package dpkg lists as
# installed is not missing though its commands are off the user's PATH (mkfs.vfat of dosfstools
# lives in /usr/sbin); apt-get and sudo are never run when nothing is missing, and a missing
# package is installed through apt-get (through sudo when not root); a package installed for two
# architectures is not missing; the commands the README's transcripts run come with the packages
# the demo installs. sudo and apt-get are stubs that record their calls.
set -u
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# shellcheck source=../scripts/packages.sh
source "$source_dir/scripts/packages.sh"
readme_line=$(grep -m1 -E '^apt-get update && apt-get install --no-install-recommends g\+\+ ' "$source_dir/README.md")
readme_packages=$(printf '%s\n' ${readme_line#*--no-install-recommends } | sort)
script_packages=$(printf '%s\n' "${BUILD_PACKAGES[@]}" | sort)
if [ -z "$readme_line" ]; then
    fail "the README has no build line 'apt-get update && apt-get install --no-install-recommends g++ ...'"
elif [ "$readme_packages" != "$script_packages" ]; then
    fail "the README's build line and BUILD_PACKAGES of scripts/packages.sh differ (< README, > script):"
    diff <(echo "$readme_packages") <(echo "$script_packages")
fi

# Every command the README's transcripts run comes from a package every Debian system has
# (Essential) or one that scripts/demo installs: after the demo, each example runs.
source "$source_dir/scripts/examples.sh"
grep -qF 'ensure_packages "${BUILD_PACKAGES[@]}" "${EXAMPLES_PACKAGES[@]}"' "$source_dir/scripts/demo" ||
    fail "scripts/demo does not install BUILD_PACKAGES and EXAMPLES_PACKAGES"
if command -v dpkg-query >/dev/null 2>&1; then
    words=$(sed -n 's/^\$ //p' "$source_dir/README.md" | tr '|;&' '\n\n\n' | awk '{ print $1 }' | sort -u)
    for word in $words; do
        [ "$word" != tolvane ] || continue
        path=$(command -v "$word") || { fail "the README's transcripts run $word, which is not installed here"; continue; }
        [ "${path#/}" != "$path" ] || continue  # a shell builtin
        owner=""
        # With /bin merged into /usr/bin, dpkg may know the file by either name.
        for candidate in "$path" "$(readlink -f "$path")" "/bin/$word" "/usr/bin/$word"; do
            owner=$(dpkg-query -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1)
            [ -z "$owner" ] || break
        done
        [ -n "$owner" ] || { fail "no package holds $path, which the README's transcripts run"; continue; }
        essential=$(dpkg-query -W -f='${Essential}' "$owner" 2>/dev/null | head -1)
        case " ${BUILD_PACKAGES[*]} ${EXAMPLES_PACKAGES[*]} " in
        *" $owner "*) ;;
        *) [ "$essential" = yes ] || fail "the README's transcripts run $word of $owner, which scripts/demo does not install" ;;
        esac
    done
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "skipped: no dpkg-query here, so no Debian package can be checked (README line checked)"
    [ $failures -eq 0 ] && exit 77
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir "$scratch/stubs"
# The script under test, where a second user can read it whatever the checkout's folder allows.
cp "$source_dir/scripts/packages.sh" "$scratch/packages.sh"
chmod 644 "$scratch/packages.sh"
printf '#!/bin/sh\necho "apt-get $*" >> "$CALLS"\n' > "$scratch/stubs/apt-get"
printf '#!/bin/sh\necho "sudo $*" >> "$CALLS"\nexec "$@"\n' > "$scratch/stubs/sudo"
chmod 755 "$scratch/stubs/sudo" "$scratch/stubs/apt-get"

# What dpkg-query's entries make of a package, through a stub that prints them: one entry per
# architecture the package is known for, its status (ii installed, un not installed, rc removed,
# iU unpacked) and its architecture. Columns: the entries (| between them, _ for the space, -
# for none), the word asked for on an amd64 machine, and whether it counts as missing.
mkdir "$scratch/dpkg-stubs"
printf '#!/bin/sh\nprintf "%%b" "$ENTRIES"\n' > "$scratch/dpkg-stubs/dpkg-query"
printf '#!/bin/sh\necho amd64\n' > "$scratch/dpkg-stubs/dpkg"
chmod 755 "$scratch/dpkg-stubs/dpkg-query" "$scratch/dpkg-stubs/dpkg"
while read -r entries word expected; do
    entries=${entries//_/ }
    [ "$entries" = - ] && entries="" || entries="${entries//|/\\n}\\n"
    got=$(ENTRIES=$entries PATH="$scratch/dpkg-stubs:$PATH" bash -c 'source "$0"; missing_packages "$1"' \
        "$source_dir/scripts/packages.sh" "$word")
    result=installed
    [ -z "$got" ] || result=missing
    [ "$result" = "$expected" ] || fail "dpkg-query entries '$entries': $word is $result, expected $expected"
done <<'CASES'
ii_amd64 libzstd-dev installed
ii_amd64|ii_i386 libzstd-dev installed
ii_i386|ii_amd64 libzstd-dev installed
un_amd64|ii_i386 libzstd-dev missing
ii_i386 libzstd-dev missing
ii_amd64|un_i386 libzstd-dev:i386 missing
ii_i386 libzstd-dev:i386 installed
ii_all python3-pip installed
rc_amd64 dosfstools missing
iU_amd64 dosfstools missing
- nosuch missing
CASES

installed=()
for package in "${BUILD_PACKAGES[@]}" dosfstools; do
    [ -z "$(missing_packages "$package")" ] && installed+=("$package")
done
[ ${#installed[@]} -gt 0 ] || { echo "skipped: none of ${BUILD_PACKAGES[*]} dosfstools is installed"; exit 77; }
missing=tolvane-test-no-such-package

# Runs ensure_packages with the given words as USER (the current one when empty), with Debian's
# default PATH behind the stubs, and checks which of sudo and apt-get it called.
check_as() {
    local user=$1 expect_sudo=$2 expect_apt=$3
    shift 3
    local calls=$scratch/calls
    rm -f "$calls"
    touch "$calls" && chmod 666 "$calls"
    local run=(env -i "HOME=$scratch" "CALLS=$calls" "PATH=$scratch/stubs:/usr/local/bin:/usr/bin:/bin:/usr/games"
        bash -c 'source "$0"; ensure_packages "$@"' "$scratch/packages.sh" "$@")
    [ -z "$user" ] || run=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups "${run[@]}")
    local output status
    output=$("${run[@]}" 2>&1)
    status=$?
    local who=${user:-$(id -un)} ran_sudo=no ran_apt=no
    grep -q '^sudo ' "$calls" && ran_sudo=yes
    grep -q '^apt-get ' "$calls" && ran_apt=yes
    [ $status -eq 0 ] || fail "as $who, ensure_packages $* ended with status $status: $output"
    [ $ran_sudo = "$expect_sudo" ] || fail "as $who, ensure_packages $*: sudo run: $ran_sudo, expected $expect_sudo"
    [ $ran_apt = "$expect_apt" ] || fail "as $who, ensure_packages $*: apt-get run: $ran_apt, expected $expect_apt"
    if [ "$expect_apt" = yes ] && ! grep -q "^apt-get install -y -q --no-install-recommends $missing\$" "$calls"; then
        fail "as $who, ensure_packages $* did not install $missing alone: $(cat "$calls")"
    fi
    return 0
}

if [ "$(id -u)" -eq 0 ]; then
    check_as "" no no "${installed[@]}"
    check_as "" no yes "${installed[@]}" "$missing"
    if command -v setpriv >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
        check_as nobody no no "${installed[@]}"
        check_as nobody yes yes "${installed[@]}" "$missing"
    else
        echo "skipped as a second user: no setpriv or no user nobody"
    fi
else
    check_as "" no no "${installed[@]}"
    check_as "" yes yes "${installed[@]}" "$missing"
fi

echo "package check: ${installed[*]} found installed; $failures failures"
[ $failures -eq 0 ]
