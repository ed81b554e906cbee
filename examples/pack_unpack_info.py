#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Packs an update image, takes it apart again and inspects it through the tolvane module:
pack_unpack_info.py LOADER OS_IMAGE WORK_DIRECTORY"""
import os
import sys

import tolvane


def show(event):
    if event.step == "writing_file":
        print(f"writing {event.path} ({event.total} bytes)")


loader, os_image, work = sys.argv[1:4]
image = os.path.join(work, "update.img")
try:
    packed = tolvane.pack("QV86", loader, os_image, image, progress=show)
    os.makedirs(os.path.join(work, "out"), exist_ok=True)
    tolvane.unpack(image, os.path.join(work, "out"))
except tolvane.Error as error:
    sys.exit(f"tolvane: {error.line}")  # error.cause: "not_found", "no_room", ...
report = tolvane.info(image)
print(f"{image}: {report.file_size} bytes, chip {report.chip_name}, md5 {packed.md5}")
sys.exit(0 if report.sound and report.md5 == "ok" else 1)
