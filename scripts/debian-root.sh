# SPDX-License-Identifier: MIT
# Sourced by the scripts: minimal Debian roots made with mmdebstrap, and commands run in them.
# Needs root, mmdebstrap and unshare (util-linux). The package mirror is the one the machine's
# own apt configuration names for its release; nothing here names one.
#
#   debian_root_make SUITE DIR [PACKAGE...]
#       A fresh root of SUITE (bookworm, trixie, forky, testing...) in DIR, which must not exist.
#       The root is minbase plus the PACKAGEs, unpacked from a tarball cached under
#       $DEBIAN_ROOT_CACHE (default build/debian-roots) that is made the first time it is asked
#       for (one per suite and package list; delete it to make it anew).
#   debian_root_run DIR COMMAND [ARGUMENT...]
#       Runs COMMAND as root in the root DIR, with /proc, /dev, /dev/pts and /sys there, a
#       /dev/shm of its own and the host's resolv.conf, and returns its status. The run has a
#       mount and a PID namespace of its own: its mounts are never seen outside it, and when it ends,
#       however it ends, no process of it is left and its mounts are gone; they are also
#       unmounted on every exit path, signals included (a signal stops COMMAND too).
#   debian_root_stop
#       Stops the debian_root_run under way (from a caller's EXIT trap after a signal; a
#       trapped signal interrupts the run's wait).
#   debian_root_remove DIR
#       Removes a root made by debian_root_make; refuses while anything is mounted under it.
#   debian_mirror
#       Prints the mirror the machine's apt configuration names for its own release.
#
# Example:
#   source scripts/debian-root.sh
#   root=$(mktemp -d -u "$PWD/build/debian-roots/trixie.XXXXXX")
#   trap 'debian_root_stop; debian_root_remove "$root"' EXIT
#   trap 'exit 130' INT; trap 'exit 143' TERM
#   debian_root_make trixie "$root" git
#   debian_root_run "$root" sh -c 'cd /root && cat /etc/debian_version'

DEBIAN_ROOT_CACHE=${DEBIAN_ROOT_CACHE:-build/debian-roots}

debian_mirror() {
    local codename file mirror=""
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # deb822 stanzas: the URIs of the one whose Suites holds the release's own name.
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        mirror=$(awk -v suite="$codename" '
            /^[[:space:]]*$/ { if (uris != "" && found) { print uris; exit } uris = ""; found = 0; next }
            /^URIs:/ { uris = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
            END { if (uris != "" && found) print uris }' "$file" | head -n 1)
        [ -z "$mirror" ] || break
    done
    # One-line entries: deb [options] URI SUITE COMPONENT...
    if [ -z "$mirror" ]; then
        mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -E 's/\[[^]]*\]//' |
            awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2; exit }')
    fi
    [ -n "$mirror" ] || { echo "debian_mirror: no apt source for $codename found" >&2; return 1; }
    echo "$mirror"
}

# debian_root_tarball SUITE [PACKAGE...]: the cached tarball's path, made when missing.
debian_root_tarball() {
    local suite=$1 key tarball mirror partial
    shift
    key=$suite
    if [ $# -gt 0 ]; then
        key=$suite-$(printf '%s\n' "$@" | sort -u | md5sum | cut -c1-12)
    fi
    tarball=$DEBIAN_ROOT_CACHE/$key.tar
    if [ ! -f "$tarball" ]; then
        mirror=$(debian_mirror) || return 1
        mkdir -p "$DEBIAN_ROOT_CACHE"
        partial=$(mktemp "$DEBIAN_ROOT_CACHE/.$key.XXXXXX.tar") || return 1
        local include=()
        [ $# -eq 0 ] || include=(--include="$(IFS=,; echo "$*")")
        # A mirror that is a fixed copy serves testing with a Release file past its
        # Valid-Until; the signatures are checked all the same.
        if ! mmdebstrap --variant=minbase --quiet --aptopt='Acquire::Check-Valid-Until "false"' \
            "${include[@]}" "$suite" "$partial" "$mirror" >&2; then
            rm -f "$partial"
            echo "debian_root_make: mmdebstrap could not make a $suite root" >&2
            return 1
        fi
        mv -f "$partial" "$tarball"
    fi
    echo "$tarball"
}

debian_root_make() {
    local suite=$1 root=$2 tarball
    shift 2
    if [ -e "$root" ]; then
        echo "debian_root_make: $root exists" >&2
        return 1
    fi
    tarball=$(debian_root_tarball "$suite" "$@") || return 1
    mkdir -p "$root" && tar -C "$root" -xf "$tarball"
}

debian_root_run() {
    local root=$1 status=0
    shift
    if [ ! -d "$root/etc" ] || [ ! -d "$root/proc" ]; then
        echo "debian_root_run: $root is not a root" >&2
        return 1
    fi
    rm -f "$root/etc/resolv.conf"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # A mount and a PID namespace of the run's own: when its first process ends, the kernel
    # ends every process left in it and drops its mounts.
    unshare --fork --pid --mount --propagation private --kill-child -- bash -c '
        root=$1
        shift
        mounted=()
        child=""
        unmount_all() {
            local i
            # The command gets 10 seconds to stop; then the end of this process, the first
            # of the namespace, ends whatever of it is left.
            if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
                kill -TERM "$child" 2>/dev/null
                for ((i = 0; i < 100; i++)); do
                    kill -0 "$child" 2>/dev/null || break
                    sleep 0.1
                done
            fi
            for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
                umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
            done
            mounted=()
        }
        trap unmount_all EXIT
        trap "exit 129" HUP
        trap "exit 130" INT
        trap "exit 143" TERM
        mount -t proc proc "$root/proc" && mounted+=("$root/proc") || exit 1
        mount --bind /sys "$root/sys" && mounted+=("$root/sys") || exit 1
        mount --bind /dev "$root/dev" && mounted+=("$root/dev") || exit 1
        mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts") || exit 1
        # A /dev/shm for this run alone: PIDs repeat from one PID namespace to the next, and a
        # name made from one (the semaphore of faketime) met that of another run in the one
        # of the host.
        mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm") || exit 1
        # In the background, so that a signal reaches the traps at once; a background job
        # starts with SIGINT and SIGQUIT ignored, which the command must not inherit.
        chroot "$root" env --default-signal=INT,QUIT "$@" <&0 &
        child=$!
        wait "$child"
        status=$?
        child=""
        exit "$status"
    ' debian-root "$root" "$@" <&0 &
    DEBIAN_ROOT_RUN_PID=$!
    wait "$DEBIAN_ROOT_RUN_PID" || status=$?
    DEBIAN_ROOT_RUN_PID=""
    return "$status"
}

# Stops the run under way, if any: for a caller's EXIT trap, after a signal.
debian_root_stop() {
    local first
    if [ -n "${DEBIAN_ROOT_RUN_PID:-}" ] && kill -0 "$DEBIAN_ROOT_RUN_PID" 2>/dev/null; then
        # unshare waits with SIGTERM ignored; the namespace's first process takes it, stops
        # the command and unmounts.
        for first in $(ps -o pid= --ppid "$DEBIAN_ROOT_RUN_PID"); do
            kill -TERM "$first" 2>/dev/null || true
        done
        wait "$DEBIAN_ROOT_RUN_PID" 2>/dev/null || true
    fi
    DEBIAN_ROOT_RUN_PID=""
}

debian_root_remove() {
    local root=$1
    [ -n "$root" ] && [ -d "$root" ] || return 0
    if findmnt -rn -o TARGET | grep -qF "$(realpath "$root")/"; then
        echo "debian_root_remove: something is still mounted under $root; not removed" >&2
        return 1
    fi
    rm -rf --one-file-system "$root"
}
