# SPDX-License-Identifier: MIT
"""A small command line over the module: python3 -m tolvane info IMAGE, verify IMAGE...,
pack and unpack. Prints what the calls return; status 1 on a failure or an image that is not
sound."""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import List, Optional

import tolvane


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m tolvane", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("info", help="the report of one image, as JSON")
    info.add_argument("image")
    verify = commands.add_parser("verify", help="check images; one line each")
    verify.add_argument("images", nargs="+")
    verify.add_argument("--jobs", type=int, default=0)
    pack = commands.add_parser("pack", help="make an update image")
    for name in ("--chip", "--loader", "--os_image", "--output"):
        pack.add_argument(name, required=True)
    pack.add_argument("--release_time")
    unpack = commands.add_parser("unpack", help="take an update image apart")
    unpack.add_argument("--update_image", required=True)
    unpack.add_argument("--output", required=True)
    arguments = parser.parse_args(argv)
    try:
        if arguments.command == "info":
            report = tolvane.info(arguments.image)
            print(json.dumps(report.to_dict(), indent=2))
            return 0 if report.sound else 1
        if arguments.command == "verify":
            reports = tolvane.verify(arguments.images, jobs=arguments.jobs)
            for report in reports:
                state = "ok" if report.sound else "FAILED: " + "; ".join(report.problems)
                print(f"{report.file}: {state}")
            return 0 if all(report.sound for report in reports) else 1
        if arguments.command == "pack":
            packed = tolvane.pack(arguments.chip, arguments.loader, arguments.os_image,
                                  arguments.output, release_time=arguments.release_time)
            print(f"{packed.output}: {packed.md5}")
            return 0
        tolvane.unpack(arguments.update_image, arguments.output)
        return 0
    except tolvane.Error as error:
        print(f"tolvane: {error.line}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader stopped reading (`| head`): no traceback, and none again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
