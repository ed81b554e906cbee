#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every state a power cut can leave after pack, unpack, repack and extract, judged by the
README's promises.

Records pack and unpack (with and without --sync, each replacing an existing image or set), and
repack and extract with --sync, under
strace on a file system with unnamed temporaries (O_TMPFILE) and on FAT through FUSE, computes
the crash states of each trace under the weak and the ext4 models, and judges each. Then breaks
the recorded traces on purpose and requires the checker to find the faults.

    tests/crash/crash_test.py --tolvane build/release/tolvane [--only pack-sync] [--show]

Prints `N traces, M crash states, V violations`; exits 1 on a violation or a missed fault, 77
when a file system cannot be had here (after checking the others). See doc/crash-testing.md.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from judge import Scenario, judge, moved_aside  # noqa: E402
from model import MODELS  # noqa: E402
from recorder import Op, UnmodelledCall, record  # noqa: E402

NEW_TIME, OLD_TIME = "2026-12-18T10:40:12", "2025-01-02T03:04:05"

SCENARIOS = [
    Scenario("pack", ["pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                      "os.img", "--output", "update.img", "--release_time", NEW_TIME],
             outputs=["update.img"], inputs=["loader.bin", "os.img"], synced=False),
    Scenario("pack --sync", ["pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                             "os.img", "--output", "update.img", "--release_time", NEW_TIME,
                             "--sync"],
             outputs=["update.img"], inputs=["loader.bin", "os.img"], synced=True),
    Scenario("unpack", ["unpack", "--update_image", "update.img", "--output", "out"],
             outputs=["out/boot.bin", "out/firmware.img", "out/md5.bin"], inputs=["update.img"],
             synced=False),
    Scenario("unpack --sync", ["unpack", "--update_image", "update.img", "--output", "out",
                               "--sync"],
             outputs=["out/boot.bin", "out/firmware.img", "out/md5.bin"], inputs=["update.img"],
             synced=True),
    Scenario("repack --sync", ["repack", "--update_image", "source.img", "--chip", "QV75",
                               "--output", "update.img", "--sync"],
             outputs=["update.img"], inputs=["source.img"], synced=True),
    Scenario("extract --sync", ["extract", "--update_image", "source.img", "--piece",
                                "os_image", "--output", "piece.bin", "--sync"],
             outputs=["piece.bin"], inputs=["source.img"], synced=True),
    # The same two without --sync, with nothing at the outputs before the run.
    Scenario("pack, new name", ["pack", "--chip", "QV86", "--loader", "loader.bin",
                                "--os_image", "os.img", "--output", "update.img",
                                "--release_time", NEW_TIME],
             outputs=["update.img"], inputs=["loader.bin", "os.img"], synced=False,
             replaces=False),
    Scenario("unpack, new set", ["unpack", "--update_image", "update.img", "--output", "out"],
             outputs=["out/boot.bin", "out/firmware.img", "out/md5.bin"], inputs=["update.img"],
             synced=False, replaces=False),
]


def android_package(seed, size):
    """An OS image that pack takes: "QVAF", the version word at 132, then noise."""
    noise = random.Random(seed).randbytes(size)
    return b"QVAF" + bytes(128) + seed.to_bytes(4, "little") + noise[136:]


def write(path, data):
    with open(path, "wb") as stream:
        stream.write(data)


def run_tool(tolvane, args, cwd):
    done = subprocess.run([tolvane] + args, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"setting up: tolvane {' '.join(args)}: {done.stdout}{done.stderr}")


def prepare(tolvane, directory, scenario):
    """The inputs, and the old image or set that the run replaces."""
    os.makedirs(directory)
    loader, os_image = random.Random(1).randbytes(1024), android_package(2, 16 * 1024)
    write(os.path.join(directory, "loader.bin"), loader)
    write(os.path.join(directory, "os.img"), os_image)
    write(os.path.join(directory, "old-loader.bin"), random.Random(3).randbytes(1500))
    write(os.path.join(directory, "old-os.img"), android_package(4, 12 * 1024))
    old = ["pack", "--chip", "QV75", "--loader", "old-loader.bin", "--os_image", "old-os.img",
           "--release_time", OLD_TIME]
    if scenario.command[0] == "pack":
        if scenario.replaces:
            run_tool(tolvane, old + ["--output", "update.img"], directory)
    elif scenario.command[0] in ("repack", "extract"):
        run_tool(tolvane, ["pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                           "os.img", "--output", "source.img", "--release_time", NEW_TIME],
                 directory)
        if scenario.replaces:
            run_tool(tolvane, old + ["--output", scenario.outputs[0]], directory)
    else:
        os.makedirs(os.path.join(directory, "out"))
        if scenario.replaces:
            run_tool(tolvane, old + ["--output", "old.img"], directory)
            run_tool(tolvane, ["unpack", "--update_image", "old.img", "--output", "out"],
                     directory)
        run_tool(tolvane, ["pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                           "os.img", "--output", "update.img", "--release_time", NEW_TIME],
                 directory)
    for name in os.listdir(directory):
        if name.startswith("old-") or name == "old.img":
            os.unlink(os.path.join(directory, name))


def makes_unnamed_files(directory):
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_RDWR, 0o600)
    except OSError:
        return False
    os.close(fd)
    return True


# mkfs.vfat lives in /usr/sbin, which a user's PATH lacks.
SBIN_PATH = os.pathsep.join([os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"])


class FileSystems:
    """The two kinds of file system, each as a directory, or the reason it cannot be had."""

    def __init__(self, scratch):
        self.scratch, self.mounts, self.found, self.missing = scratch, [], {}, {}
        unnamed = os.path.join(scratch, "unnamed")
        os.makedirs(unnamed)
        if not makes_unnamed_files(unnamed):
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32M", "tmpfs", unnamed],
                              capture_output=True).returncode == 0:
                self.mounts.append(unnamed)
        if makes_unnamed_files(unnamed):
            self.found["unnamed temporaries"] = unnamed
        else:
            self.missing["unnamed temporaries"] = "no O_TMPFILE here and tmpfs cannot be mounted"
        self.mount_fat()

    def mount_fat(self):
        kind = "FAT through FUSE"
        if not all(shutil.which(tool, path=SBIN_PATH) for tool in ("mkfs.vfat", "fusefat")):
            self.missing[kind] = "needs mkfs.vfat (dosfstools) and fusefat"
            return
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.missing[kind] = "needs /dev/fuse"
            return
        image, mount = os.path.join(self.scratch, "fat.img"), os.path.join(self.scratch, "fat")
        os.makedirs(mount)
        with open(image, "wb") as stream:
            stream.truncate(64 << 20)
        made = subprocess.run([shutil.which("mkfs.vfat", path=SBIN_PATH), "-F", "32", image],
                              capture_output=True)
        mounted = made.returncode == 0 and subprocess.run(
            ["fusefat", "-o", "rw+", image, mount], capture_output=True).returncode == 0
        if not mounted:
            self.missing[kind] = "cannot mount FAT through FUSE here"
            return
        self.mounts.append(mount)
        self.found[kind] = mount

    def close(self):
        for mount in reversed(self.mounts):
            if subprocess.run(["umount", mount], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", mount], capture_output=True)


@dataclasses.dataclass
class Recorded:
    scenario: Scenario
    file_system: str
    trace: object


def record_all(tolvane, file_systems, only, show):
    recorded = []
    for kind, root in file_systems.found.items():
        for number, scenario in enumerate(SCENARIOS):
            if only and scenario.label not in only:
                continue
            directory = os.path.join(root, f"s{number}")
            prepare(tolvane, directory, scenario)
            trace = record([tolvane] + scenario.command, directory, directory,
                           os.path.join(file_systems.scratch, f"{kind[:3]}{number}.strace"))
            if show:
                print(f"-- {scenario.label} on {kind}")
                for i, op in enumerate(trace.ops):
                    print(f"   {i:3d} {op.describe()}")
            recorded.append(Recorded(scenario, kind, trace))
    return recorded


def check(recorded, scratch, print_lines=True):
    total_states, violations = 0, []
    for item in recorded:
        for model in MODELS:
            verdict = judge(item.trace, item.scenario, model, scratch)
            total_states += verdict.states
            if print_lines:
                notes = [f"{verdict.unpromised} outside the promise"] if verdict.unpromised else []
                if verdict.mixed:
                    notes.append(f"{verdict.mixed} mixed sets")
                if verdict.sampled:
                    notes.append(f"{verdict.sampled} choices sampled")
                if verdict.leftovers:
                    notes.append(f"{verdict.leftovers} with a hidden temporary")
                if verdict.aside:
                    notes.append(f"{verdict.aside} with the old file moved aside")
                print(f"{item.scenario.label:15} on {item.file_system:20} {model:4}: "
                      f"{verdict.points:3d} crash points, {verdict.states:5d} states, "
                      f"{len(verdict.violations)} violations"
                      + (f" ({', '.join(notes)})" if notes else ""))
            violations += [(item, model, v) for v in verdict.violations]
    return total_states, violations


# --- the checker's own test: faults put into the recorded traces -----------------------------


def fsync_after_rename(trace):
    """The rename before the data flush: each output's fsync moved to just after its rename."""
    edited = list(trace.ops)
    for op in [o for o in trace.ops if o.kind == "fsync"]:
        rename = next(i for i, o in enumerate(edited) if o.kind == "rename" and o.inode == op.inode)
        edited.remove(op)
        edited.insert(rename, op)
    return edited


def without(kind):
    return lambda trace: [o for o in trace.ops if o.kind != kind]


def stray_name_while_unnamed(trace):
    """A named file made beside the output while the unnamed temporary is still written."""
    edited = list(trace.ops)
    at = next(i for i, o in enumerate(edited) if o.kind == "tmpfile")
    directory = edited[at].path[0] if edited[at].path else ""
    edited.insert(at + 1, Op("create", inode=10**9, path=(directory, "stray.tmp")))
    return edited


def input_written(path):
    """A byte of an input overwritten before anything else."""
    return lambda trace: ([Op("write", inode=trace.inodes_before[path], offset=0, data=b"X")]
                          + list(trace.ops))


def output_removed_first(trace):
    """The old output unlinked before the new one is written: states that hold neither."""
    rename = next(o for o in trace.ops if o.kind == "rename" and o.to is not None)
    return [Op("unlink", path=rename.to)] + list(trace.ops)


# (what is broken, scenario, file system, model, edit, whether the checker must find a fault);
# every rule of the judge has at least one.
FAULTS = [
    ("the rename before the data flush", "pack --sync", None, "weak", fsync_after_rename, True),
    ("the rename before the data flush", "unpack --sync", None, "weak", fsync_after_rename, True),
    ("the rename before the data flush", "repack --sync", None, "weak", fsync_after_rename,
     True),
    ("the rename before the data flush", "extract --sync", None, "weak", fsync_after_rename,
     True),
    ("--sync without the directory flush", "pack --sync", None, "weak", without("fsync_dir"),
     True),
    ("--sync without the directory flush", "unpack --sync", None, "weak", without("fsync_dir"),
     True),
    ("--sync without the directory flush", "repack --sync", None, "weak", without("fsync_dir"),
     True),
    ("--sync without the directory flush", "extract --sync", None, "weak", without("fsync_dir"),
     True),
    ("no sync_file_range before the exchange of names", "pack", "unnamed temporaries", "ext4",
     without("sync_file_range"), True),
    # A plain rename over a file needs none on ext4: the model must not report this one.
    ("no sync_file_range before a plain rename over a file", "pack", "FAT through FUSE", "ext4",
     without("sync_file_range"), False),
    ("a name made while the unnamed temporary is written", "pack", "unnamed temporaries",
     "ext4", stray_name_while_unnamed, True),
    ("an input written", "pack", None, "ext4", input_written("loader.bin"), True),
    ("an input written", "extract --sync", None, "ext4", input_written("source.img"), True),
    ("the old output removed before the new one is written", "pack", None, "ext4",
     output_removed_first, True),
    # Where the old file is moved aside, it is removed only after the directory flush.
    ("the old file moved aside removed before the directory flush", "pack", "FAT through FUSE",
     "weak", without("fsync_dir"), True),
]
# Faults of calls that the portable POSIX build does not make: it exchanges no names and makes
# no unnamed temporaries.
LINUX_ONLY_FAULTS = {"no sync_file_range before the exchange of names",
                     "a name made while the unnamed temporary is written"}


def renames_over_a_file(trace):
    return not any(moved_aside(trace, path) for path in trace.after)


def self_test(recorded, scratch, verbose, portable_posix):
    failures = 0
    for what, label, kind, model, edit, must_find in FAULTS:
        if portable_posix and what in LINUX_ONLY_FAULTS:
            print(f"self-test: {what}: not run, the portable POSIX build makes no such calls")
            continue
        for item in recorded:
            if item.scenario.label != label or (kind and item.file_system != kind):
                continue
            if what.endswith("plain rename over a file") and not renames_over_a_file(item.trace):
                print(f"self-test: {what}, {label} on {item.file_system}: not run, this driver's"
                      " rename replaces no file (the old one is moved aside first)")
                continue
            if "moved aside" in what and renames_over_a_file(item.trace):
                print(f"self-test: {what}, {label} on {item.file_system}: not run, this driver's"
                      " rename replaces a file (nothing is moved aside)")
                continue
            broken = dataclasses.replace(item.trace, ops=edit(item.trace))
            verdict = judge(broken, item.scenario, model, scratch)
            found = len(verdict.violations)
            right = (found > 0) == must_find
            failures += not right
            expectation = "found" if found else "none found"
            print(f"self-test: {what}, {label} on {item.file_system}, {model}: {expectation}"
                  f" ({found} violating states of {verdict.states})"
                  + ("" if right else "  <-- WRONG"))
            if found and (not right or verbose):
                print(verdict.violations[0])
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tolvane", required=True)
    parser.add_argument("--only", action="append", help="a scenario's label, e.g. 'pack --sync'")
    parser.add_argument("--show", action="store_true", help="print each recorded trace")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--verbose", action="store_true",
                        help="print a violating state of each deliberate fault")
    parser.add_argument("--portable-posix", action="store_true",
                        help="the tool is built with TOLVANE_PORTABLE_POSIX=ON")
    options = parser.parse_args()
    if not shutil.which("strace"):
        print("skipped: needs strace")
        return 77
    tolvane = os.path.abspath(options.tolvane)
    scratch = tempfile.mkdtemp(prefix="tolvane-crash-")
    file_systems, state_root = FileSystems(scratch), None
    try:
        # The first line is the reason of a skip, which the test command lists.
        if file_systems.missing:
            print("skipped on " + "; on ".join(f"{kind}: {reason}"
                                               for kind, reason in file_systems.missing.items()))
        for kind, root in file_systems.found.items():
            found = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", root],
                                   capture_output=True, text=True).stdout.strip()
            print(f"{kind}: {found or 'a file system'} at {root}")
        try:
            recorded = record_all(tolvane, file_systems, options.only, options.show)
        except UnmodelledCall as error:
            print(f"the recorder cannot model a call: {error}")
            return 1
        # The states are many and small: in memory where there is a tmpfs to put them.
        state_root = tempfile.mkdtemp(prefix="tolvane-crash-state-",
                                      dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else scratch)
        states, violations = check(recorded, state_root)
        print(f"{len(recorded)} traces, {states} crash states, {len(violations)} violations")
        for item, model, text in violations[:3]:
            print(f"violation: {item.scenario.label} on {item.file_system}, {model} model, {text}")
        missed = 0 if options.only else self_test(recorded, state_root, options.verbose,
                                                  options.portable_posix)
        if violations or missed:
            return 1
        return 77 if file_systems.missing else 0
    finally:
        file_systems.close()
        if state_root:
            shutil.rmtree(state_root, ignore_errors=True)
        if options.keep:
            print(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
