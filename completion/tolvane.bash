# SPDX-License-Identifier: MIT
# bash completion for tolvane: commands, their options, files for path options.
_tolvane() {
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="pack unpack repack extract info verify"
    if [ "$COMP_CWORD" -eq 1 ]; then
        # The top level's own words: help and, for a word that starts with -, its options.
        case "$cur" in
            -*) COMPREPLY=($(compgen -W "--help --version" -- "$cur")) ;;
            *) COMPREPLY=($(compgen -W "$commands help" -- "$cur")) ;;
        esac
        return
    fi
    local options
    case "${COMP_WORDS[1],,}" in
        help | --help | -h)
            [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return
            ;;
        pack) options="--help --version --chip --loader --os_image --non_android_os --output --release_time --sync --force" ;;
        unpack) options="--help --version --update_image --output --sync" ;;
        repack) options="--help --version --update_image --output --chip --release_time --non_android_os --android_os --sync --force --accept_mismatch" ;;
        extract) options="--help --version --update_image --piece --output --sync --force --accept_mismatch" ;;
        info) options="--help --version --update_image --json --pack_args" ;;
        verify) options="--help --version --jobs --json" ;;
        *) return ;;
    esac
    case "$prev" in
        --loader | --os_image)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --update_image)
            # "-" reads the image from standard input.
            COMPREPLY=($(compgen -f -- "$cur"))
            [[ "-" == "$cur"* ]] && COMPREPLY+=(-)
            return
            ;;
        --output)
            if [ "${COMP_WORDS[1],,}" = unpack ]; then
                COMPREPLY=($(compgen -d -- "$cur"))
            else
                # "-" writes the image to standard output.
                COMPREPLY=($(compgen -f -- "$cur"))
                [[ "-" == "$cur"* ]] && COMPREPLY+=(-)
            fi
            return
            ;;
        --chip)
            COMPREPLY=($(compgen -W "QV73 QV74 QV746K QVFLAX QV75 QV758K QV86 QV86M QV87 QV88" -- "$cur"))
            return
            ;;
        --piece)
            COMPREPLY=($(compgen -W "loader os_image trailer" -- "$cur"))
            return
            ;;
        --release_time | --jobs)
            return
            ;;
    esac
    # verify takes the images themselves as its words.
    if [ "${COMP_WORDS[1],,}" = verify ] && [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -o filenames -F _tolvane tolvane
