# Sourced by the scripts. ensure_packages CHECK=PACKAGE ... installs, with apt-get, the Debian
# packages whose CHECK is missing: a command name, or an absolute path that must exist.
ensure_packages() {
    local missing=() item check package
    for item in "$@"; do
        check=${item%%=*}
        package=${item#*=}
        case $check in
            /*) [ -e "$check" ] || missing+=("$package") ;;
            *) command -v "$check" >/dev/null 2>&1 || missing+=("$package") ;;
        esac
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building the tool needs.
BUILD_PACKAGES=(g++=g++ cmake=cmake make=make /usr/include/openssl/evp.h=libssl-dev
    /usr/include/nlohmann/json.hpp=nlohmann-json3-dev /usr/include/zlib.h=zlib1g-dev
    /usr/include/lzma.h=liblzma-dev /usr/include/zstd.h=libzstd-dev)
