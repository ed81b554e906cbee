# SPDX-License-Identifier: MIT
# Sourced by the scripts. ensure_packages PACKAGE ... installs, with apt-get, the Debian
# packages that dpkg does not list as installed. dpkg's own record is asked, not PATH: a user's
# PATH lacks /usr/sbin and /sbin, where mkfs.vfat and mount.exfat-fuse live. Nothing is run
# as root, and sudo is never called, when nothing is missing. A word CHECK=PACKAGE (the older
# form, a command or a path that the package provides) counts as PACKAGE.
missing_packages() {
    local word package arch native entries
    native=$(dpkg --print-architecture)
    for word in "$@"; do
        package=${word#*=}
        # A package installed for several architectures (libzstd-dev:amd64 beside :i386 after a
        # cross build) has one entry each: the one for the architecture asked for (PACKAGE:ARCH,
        # else this machine's) or an architecture-independent one must be installed.
        arch=$native
        [ "${package#*:}" = "$package" ] || arch=${package#*:}
        entries=$(dpkg-query -W -f='${db:Status-Abbrev}${Architecture}\n' "$package" 2>/dev/null)
        grep -qxE "ii ($arch|all)" <<<"$entries" || echo "$package"
    done
}

ensure_packages() {
    # Package names hold no space and no pattern character.
    local missing
    missing=($(missing_packages "$@"))
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "== installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "missing Debian packages, and no sudo to install them; as root run:" >&2
            echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building the tool needs; the README's build line names the same packages.
BUILD_PACKAGES=(g++ cmake make libssl-dev nlohmann-json3-dev zlib1g-dev liblzma-dev libzstd-dev
    libbz2-dev liblz4-dev libisal-dev)

# What building the page needs (scripts/web): clang 19 with lld and LLVM's archiver, the C and
# C++ libraries for wasm32-wasi, dpkg-source for the libraries' Debian sources, the JSON header.
WEB_PACKAGES=(clang-19 lld-19 llvm-19 wasi-libc libc++-19-dev-wasm32 libc++abi-19-dev-wasm32
    libclang-rt-19-dev-wasm32 dpkg-dev cmake make python3 nlohmann-json3-dev)
# What the browser tests need on top: Chromium, and Node.js with npm for puppeteer-core (npm is
# its own package in Debian; some builds of nodejs carry it, and conflict with it).
BROWSER_TEST_PACKAGES=(chromium nodejs)
ensure_browser_test_packages() {
    ensure_packages "${BROWSER_TEST_PACKAGES[@]}" || return
    command -v npm >/dev/null 2>&1 || ensure_packages npm
}
