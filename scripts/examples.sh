# SPDX-License-Identifier: MIT
# Sourced by scripts/demo and tests/readme_test.sh: the state the README's examples start from,
# so that the demo leaves exactly what the README's transcripts, as tested, begin with.

# The commands besides tolvane and the basic tools that the README's examples run (the pipeline
# example compresses with zstd): scripts/demo installs them with the build packages.
EXAMPLES_PACKAGES=(zstd)

# The packing time the README's images show: 2026-12-18T10:40:12.
EXAMPLES_SOURCE_DATE_EPOCH=1797590412

# make_example_inputs TOOL: in the current directory, a 4 KiB loader (loader.bin), a 64 KiB
# Android package with version 0x00010203 (os.img), and in release/ the images verify's example
# checks, packed by TOOL: one intact, one with a changed byte, one whose trailer holds no
# digest, one with a byte too many.
make_example_inputs() {
    local tool=$1 name
    head -c 4096 /dev/zero | tr '\0' 'L' > loader.bin
    {
        printf 'QVAF'
        head -c 128 /dev/zero
        printf '\x03\x02\x01\x00'
        head -c $((65536 - 136)) /dev/zero | tr '\0' 'O'
    } > os.img
    mkdir release
    for name in qv86 qv87 qv88 qvflax; do
        SOURCE_DATE_EPOCH=$EXAMPLES_SOURCE_DATE_EPOCH "$tool" pack --chip QV86 --loader loader.bin \
            --os_image os.img --output "release/$name.img" >/dev/null || return 1
    done
    printf 'X' | dd of=release/qv87.img bs=1 seek=5000 conv=notrunc status=none
    printf '%032d' 0 | tr 0 X | dd of=release/qv88.img bs=1 seek=$((69766 - 32)) conv=notrunc status=none
    printf 'X' >> release/qvflax.img
}
