# SPDX-License-Identifier: MIT
# Sourced by the tests: in the current directory, a 4 KiB loader (loader.bin) and a 64 KiB
# Android package whose version word is 0x00010203 (os.img).
head -c 4096 /dev/zero | tr '\0' 'L' >loader.bin
{
    printf 'QVAF'
    head -c 128 /dev/zero
    printf '\003\002\001\000'
    head -c $((65536 - 136)) /dev/zero | tr '\0' 'O'
} >os.img
