# SPDX-License-Identifier: MIT
"""The Python module against the built shared library: run with TOLVANE_LIBRARY naming it,
TOLVANE_BIN naming the command line, and the module's directory on PYTHONPATH."""

import bz2
import dataclasses
import datetime
import errno
import gzip
import hashlib
import json
import lzma
import os
import pathlib
import pydoc
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import tolvane


def android_package(size, version):
    body = bytearray((i * 7 + 3) % 251 for i in range(size))
    body[0:4] = b"QVAF"
    body[132:136] = struct.pack("<I", version)
    return bytes(body)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def inputs(self, os_size=300):
        return (self.write("loader.bin", bytes(range(100))),
                self.write("os.img", android_package(os_size, 0x0A0B0C0D)))

    def image(self):
        loader, os_image = self.inputs()
        tolvane.pack("QV86", loader, os_image, self.path("update.img"),
                     release_time="2024-05-06T07:08:09")
        return self.path("update.img")

    def cli_json(self, path):
        cli = subprocess.run([os.environ["TOLVANE_BIN"], "info", "--update_image", path,
                              "--json"], capture_output=True, check=False)
        return json.loads(cli.stdout)


class MainPaths(Scratch):
    def test_pack_unpack_info(self):
        loader, os_image = self.inputs()
        events = []
        packed = tolvane.pack("QV86", loader, os_image, self.path("update.img"),
                              release_time=datetime.datetime(2024, 5, 6, 7, 8, 9),
                              progress=events.append)
        image = self.read("update.img")
        self.assertEqual(packed, tolvane.PackResult(self.path("update.img"), 534,
                                                    hashlib.md5(image[:502]).hexdigest()))
        self.assertEqual(len(image), 534)
        self.assertEqual(image[502:].decode(), packed.md5)
        with self.assertRaises(dataclasses.FrozenInstanceError):
            packed.md5 = ""
        self.assertEqual([e.step for e in events if e.step != "progress"],
                         ["start", "writing_head", "writing_file", "writing_file", "digesting",
                          "ok"])
        self.assertEqual(events[2], tolvane.Event("pack", "writing_file", loader, 0, 100))
        self.assertEqual(events[-1].path, self.path("update.img"))

        os.mkdir(self.path("out"))
        unpacked = tolvane.unpack(self.path("update.img"), self.path("out"))
        self.assertEqual(unpacked, tolvane.UnpackResult(self.path("out/boot.bin"),
                                                        self.path("out/firmware.img"),
                                                        self.path("out/md5.bin")))
        with self.assertRaises(dataclasses.FrozenInstanceError):
            unpacked.loader = ""
        self.assertEqual(self.read("out/boot.bin"), bytes(range(100)))

        report = tolvane.info(self.path("update.img"))
        self.assertEqual((report.md5, report.chip_name, report.file_size, report.sound),
                         ("ok", "QV86", 534, True))
        self.assertEqual(report.release_time, datetime.datetime(2024, 5, 6, 7, 8, 9))
        self.assertEqual(report.problems, ())
        cli = self.cli_json(self.path("update.img"))
        self.assertEqual(list(report.to_dict().items()), list(cli.items()))
        self.assertEqual(tolvane.Report.from_dict(cli), report)
        with self.assertRaises(dataclasses.FrozenInstanceError):
            report.md5 = "mismatch"

    def test_repack_in_place_and_extract(self):
        image = self.image()
        repacked = tolvane.repack(pathlib.Path(image), image,
                                  release_time="2030-01-02T03:04:05", non_android_os=True)
        loader, os_image = self.inputs()
        again = tolvane.pack("QV86", loader, os_image, self.path("again.img"),
                             release_time="2030-01-02T03:04:05", non_android_os=True)
        self.assertEqual(repacked, dataclasses.replace(again, output=image))
        self.assertEqual(self.read("update.img"), self.read("again.img"))
        os.mkdir(self.path("out"))
        unpacked = tolvane.unpack(image, self.path("out"))
        for piece, unpacked_path in (("loader", unpacked.loader),
                                     ("os_image", unpacked.os_image),
                                     ("trailer", unpacked.trailer)):
            with self.subTest(piece=piece):
                output = self.path(piece + "-again")
                with open(unpacked_path, "rb") as file:
                    expected = file.read()
                self.assertEqual(tolvane.extract(image, piece, output),
                                 tolvane.ExtractResult(output, len(expected)))
                self.assertEqual(self.read(piece + "-again"), expected)
        self.assertEqual(self.read("os_image-again"), self.read("os.img"))
        with self.assertRaises(tolvane.InvalidArgument):
            tolvane.repack(image, self.path("flax.img"), chip="QVFLAX")
        with self.assertRaises(tolvane.InvalidArgument):
            tolvane.extract(image, "kernel", self.path("x"))

    def test_repack_writes_the_image_in_one_step_from_every_source(self):
        image = self.image()
        data = self.read("update.img")
        sources = [("file", image, None), ("pipe", self.path("fifo"), None),
                   ("gzip", image + ".gz", gzip.compress), ("xz", image + ".xz", lzma.compress),
                   ("lzma", image + ".lzma",
                    lambda b: lzma.compress(b, format=lzma.FORMAT_ALONE)),
                   ("bzip2", image + ".bz2", bz2.compress),
                   ("zstd", image + ".zst", ["zstd", "-qc"]),
                   ("lz4", image + ".lz4", ["lz4", "-qc"])]
        for name, path, compress in sources:
            with self.subTest(name):
                if isinstance(compress, list):
                    if shutil.which(compress[0]) is None:
                        self.skipTest("no " + compress[0])
                    with open(path, "wb") as f:
                        subprocess.run(compress + [image], stdout=f, check=True)
                elif compress is not None:
                    pathlib.Path(path).write_bytes(compress(data))
                writer = None
                if name == "pipe":
                    os.mkfifo(path)
                    writer = threading.Thread(target=self.feed, args=(path, data))
                    writer.start()
                events = []
                out = self.path("r-" + name + ".img")
                try:
                    tolvane.repack(path, out, progress=events.append)
                finally:
                    while writer is not None and writer.is_alive():
                        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
                        writer.join(0.01)
                self.assertEqual(self.read(os.path.basename(out)), data)
                self.assertEqual(events, [
                    tolvane.Event("repack", "start", "", 0, 0),
                    tolvane.Event("repack", "writing_head", "", 0, 0),
                    tolvane.Event("repack", "writing_file", path, 0, 400),
                    tolvane.Event("repack", "progress", path, 400, 400),
                    tolvane.Event("repack", "digesting", out, 0, 502),
                    tolvane.Event("repack", "progress", out, 502, 502),
                    tolvane.Event("repack", "ok", out, 0, 0)])

    @staticmethod
    def feed(fifo, data):
        try:
            with open(fifo, "wb") as f:
                f.write(data)
        except BrokenPipeError:
            pass  # the call stopped reading

    def test_repack_refuses_a_damaged_image_unless_accept_mismatch(self):
        image = self.image()
        damaged = bytearray(self.read("update.img"))
        damaged[110] ^= 1
        pathlib.Path(image).write_bytes(bytes(damaged))
        with self.assertRaises(tolvane.NotAnImage):
            tolvane.repack(image, self.path("r.img"))
        self.assertFalse(os.path.exists(self.path("r.img")))
        resealed = tolvane.repack(image, self.path("r.img"), accept_mismatch=True)
        self.assertEqual(tolvane.info(resealed.output).md5, "ok")

    def test_paths_may_be_str_bytes_or_path_like(self):
        loader, os_image = self.inputs()
        forms = [("str", str), ("bytes", os.fsencode), ("PathLike", pathlib.Path)]
        for name, form in forms:
            with self.subTest(name):
                output = self.path(f"update-{name}.img")
                self.assertEqual(tolvane.pack("QV86", form(loader), form(os_image),
                                              form(output)).output, output)
                self.assertEqual(tolvane.info(form(output)).file, output)
                os.makedirs(self.path(f"out-{name}"))
                unpacked = tolvane.unpack(form(output), form(self.path(f"out-{name}")))
                self.assertEqual(unpacked.loader, self.path(f"out-{name}/boot.bin"))
                self.assertEqual(self.read(f"out-{name}/boot.bin"), bytes(range(100)))
                self.assertEqual([r.file for r in tolvane.verify([form(output)])], [output])

    def test_a_report_without_a_head_has_none_for_its_fields(self):
        short = self.write("short.img", b"QVFW")
        report = tolvane.info(short)
        self.assertIsNone(report.tag)
        self.assertIsNone(report.release_time)
        self.assertFalse(report.well_formed)
        self.assertEqual(list(report.to_dict().items()), list(self.cli_json(short).items()))

    def test_an_image_that_is_not_sound_is_a_report(self):
        image = self.image()
        with open(image, "r+b") as f:
            f.seek(150)
            f.write(b"X")
        report = tolvane.info(image)
        self.assertTrue(report.well_formed)
        self.assertEqual(report.md5, "mismatch")
        self.assertFalse(report.sound)
        self.assertEqual(report.problems, ("the MD5 digest does not match the trailer",))

    def test_inspect_head_of_bytes_in_memory(self):
        image = self.read(os.path.basename(self.image()))
        report = tolvane.inspect_head(image[:102], len(image))
        self.assertTrue(report.well_formed)
        self.assertEqual(report.md5, "unchecked")
        self.assertEqual(report.os_image_offset, 202)
        self.assertEqual(tolvane.inspect_head(image[:102]).problems[0],
                         "the trailer length is -400, not 32, 160 or 288")

    def test_verify_reports_each_image_in_order(self):
        image = self.image()
        loader = self.path("loader.bin")
        events = []
        reports = tolvane.verify([image, loader, self.path("none")], jobs=2,
                                 progress=events.append)
        self.assertEqual([r.file for r in reports], [image, loader, self.path("none")])
        self.assertEqual([r.well_formed for r in reports], [True, False, False])
        self.assertEqual(reports[0].md5, "ok")
        self.assertEqual(reports[2].problems, (self.path("none") + " is not exist.",))
        self.assertEqual(reports[2].unreadable, "cannot read: No such file or directory")
        self.assertEqual(reports[0].unreadable, "")
        self.assertEqual([(e.step, e.done, e.total) for e in events if e.step == "checked"],
                         [("checked", 1, 3), ("checked", 2, 3), ("checked", 3, 3)])

    def test_verify_of_one_path_is_one_image(self):
        image = self.image()
        for given in (image, os.fsencode(image), pathlib.Path(image)):
            with self.subTest(type(given).__name__):
                self.assertEqual([r.file for r in tolvane.verify(given)], [image])

    def test_pack_args_and_unreadable_reports_are_what_the_command_line_prints(self):
        image = self.image()
        cli = subprocess.run([os.environ["TOLVANE_BIN"], "info", "--update_image", image,
                              "--pack_args"], capture_output=True, check=True, text=True)
        self.assertEqual(tolvane.pack_args(image), cli.stdout.splitlines())
        with self.assertRaises(tolvane.NotAnImage):
            tolvane.pack_args(self.write("short.img", bytes(10)))
        for unreadable in (self.path("missing.img"), self.dir.name):
            with self.subTest(unreadable=unreadable):
                with self.assertRaises(tolvane.Error) as raised:
                    tolvane.info(unreadable)
                report = tolvane.info(unreadable, report_unreadable=True)
                self.assertFalse(report.sound)
                self.assertEqual(report.problems, (raised.exception.line,))
                self.assertNotEqual(report.unreadable, "")
                self.assertEqual(report.to_dict(), self.cli_json(unreadable))

    def test_a_release_time_in_seconds_is_the_one_source_date_epoch_gives(self):
        loader, os_image = self.inputs()
        tolvane.pack("QV86", loader, os_image, self.path("u.img"), release_epoch=1700000000)
        subprocess.run([os.environ["TOLVANE_BIN"], "pack", "--chip", "QV86", "--loader", loader,
                        "--os_image", os_image, "--output", self.path("cli.img")], check=True,
                       stdout=subprocess.DEVNULL,
                       env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
        self.assertEqual(self.read("u.img"), self.read("cli.img"))
        self.assertEqual(tolvane.info(self.path("u.img")).release_time_text,
                         "2023-11-14T22:13:20")
        tolvane.repack(self.path("u.img"), self.path("r.img"), release_epoch=0)
        self.assertEqual(tolvane.info(self.path("r.img")).release_time_text,
                         "1970-01-01T00:00:00")
        for wrong, error in ((-1, ValueError), (253402300800, tolvane.InvalidArgument),
                             (True, TypeError), ("1700000000", TypeError)):
            with self.subTest(wrong=wrong):
                with self.assertRaises(error):
                    tolvane.pack("QV86", loader, os_image, self.path("x.img"), release_epoch=wrong)
        with self.assertRaises(tolvane.InvalidArgument):
            tolvane.pack("QV86", loader, os_image, self.path("x.img"),
                         release_time="2024-05-06T07:08:09", release_epoch=0)
        self.assertFalse(os.path.exists(self.path("x.img")))

    def test_version(self):
        self.assertEqual(tolvane.version(), "1.2")
        self.assertEqual(tolvane.version_number(), 10200)

    def test_the_module_version_is_the_one_cmakelists_states(self):
        cmake = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"
        stated = re.search(r"^project\(tolvane VERSION ([0-9.]+)", cmake.read_text(), re.M)
        self.assertEqual(tolvane.__version__, stated.group(1))
        self.assertEqual(tolvane.__version__, tolvane.version())


class Failures(Scratch):
    def test_each_failure_raises_the_error_of_its_cause(self):
        loader, os_image = self.inputs()
        image = self.path("update.img")
        cases = [
            ("refused chip", lambda: tolvane.pack("QV1", loader, os_image, image),
             tolvane.InvalidArgument, ValueError, "invalid chip ['QV1']", None),
            ("no loader", lambda: tolvane.pack("QV86", self.path("none"), os_image, image),
             tolvane.NotFound, FileNotFoundError, self.path("none") + " is not exist",
             errno.ENOENT),
            ("no version", lambda: tolvane.pack("QV86", loader, loader, image),
             tolvane.InvalidArgument, ValueError,
             "get version failed\nQV86 expects an Android package as OS image: the tag QVAF at offset 0, the version at offset 132", None),
            ("output is an input", lambda: tolvane.pack("QV86", loader, os_image, loader),
             tolvane.SameFile, tolvane.Error,
             f"refusing to overwrite {loader}: it is the input {loader}", None),
            ("no image", lambda: tolvane.unpack(image, self.dir.name),
             tolvane.NotFound, FileNotFoundError, image + " is not exist.", errno.ENOENT),
            ("wrong tag", lambda: tolvane.unpack(loader, self.dir.name),
             tolvane.NotAnImage, tolvane.Error, "tag is wrong in the " + loader, None),
            ("not a directory", lambda: tolvane.unpack(loader, os_image),
             tolvane.NotADirectory, NotADirectoryError, os_image + " is not a directory",
             errno.ENOTDIR),
            ("output under a file", lambda: tolvane.pack("QV86", loader, os_image,
                                                         loader + "/update.img"),
             tolvane.NotADirectory, NotADirectoryError,
             f"cannot create {loader}/update.img: Not a directory", errno.ENOTDIR),
            ("info of nothing", lambda: tolvane.info(image),
             tolvane.NotFound, FileNotFoundError, image + " is not exist.", errno.ENOENT),
            ("repack of nothing", lambda: tolvane.repack(image, self.path("again.img")),
             tolvane.NotFound, FileNotFoundError, image + " is not exist.", errno.ENOENT),
            ("malformed time",
             lambda: tolvane.pack("QV86", loader, os_image, image, release_time="soon"),
             tolvane.InvalidArgument, ValueError,
             "invalid time 'soon': expected YYYY-MM-DDTHH:MM:SS", None),
        ]
        for name, call, error, builtin, line, number in cases:
            with self.subTest(name):
                with self.assertRaises(error) as raised:
                    call()
                self.assertIsInstance(raised.exception, tolvane.Error)
                self.assertIsInstance(raised.exception, builtin)
                self.assertEqual(raised.exception.cause, error.cause_name)
                self.assertEqual(raised.exception.errno, number)
                self.assertEqual(raised.exception.line, line)
                self.assertEqual(str(raised.exception), line)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img"])


class Arguments(Scratch):
    def test_a_nul_in_a_path_is_refused_before_anything_is_written(self):
        loader, os_image = self.inputs()
        keep = self.path("keep.img")
        calls = {
            "output": lambda: tolvane.pack("QV86", loader, os_image, keep + "\0.new"),
            "output as bytes": lambda: tolvane.pack("QV86", loader, os_image,
                                                    os.fsencode(keep) + b"\0.new"),
            "loader": lambda: tolvane.pack("QV86", loader + "\0x", os_image, keep),
            "chip": lambda: tolvane.pack("QV86\0", loader, os_image, keep),
            "unpack": lambda: tolvane.unpack(keep + "\0", self.dir.name),
            "info": lambda: tolvane.info(pathlib.Path(loader + "\0")),
            "verify": lambda: tolvane.verify([loader, loader + "\0"]),
        }
        for name, call in calls.items():
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, "null byte"):
                    call()
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img"])

    def test_a_wrong_type_is_a_type_error_naming_the_argument(self):
        loader, os_image = self.inputs()
        out = self.path("u.img")
        calls = [
            ("chip", lambda: tolvane.pack(86, loader, os_image, out)),
            ("loader", lambda: tolvane.pack("QV86", None, os_image, out)),
            ("os_image", lambda: tolvane.pack("QV86", loader, 3.5, out)),
            ("output", lambda: tolvane.pack("QV86", loader, os_image, ["u.img"])),
            ("release_time", lambda: tolvane.pack("QV86", loader, os_image, out,
                                                  release_time=20240506)),
            ("progress", lambda: tolvane.pack("QV86", loader, os_image, out, progress="yes")),
            ("update_image", lambda: tolvane.info(7)),
            ("output", lambda: tolvane.unpack(loader, None)),
            ("update_images", lambda: tolvane.verify(7)),
            (r"update_images\[1\]", lambda: tolvane.verify([loader, 7])),
            ("jobs", lambda: tolvane.verify([loader], jobs="2")),
        ]
        for name, call in calls:
            with self.subTest(name):
                with self.assertRaisesRegex(TypeError, "^" + name + " must be"):
                    call()
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img"])


    def test_flags_are_bool_only(self):
        loader, os_image = self.inputs()
        image = self.image()
        out = self.path("u.img")
        calls = [
            ("non_android_os", lambda: tolvane.pack("QV86", loader, os_image, out,
                                                    non_android_os="no")),
            ("sync", lambda: tolvane.pack("QV86", loader, os_image, out, sync="no")),
            ("force", lambda: tolvane.pack("QV86", loader, os_image, out, force=0)),
            ("non_android_os", lambda: tolvane.repack(image, out, non_android_os="no")),
            ("sync", lambda: tolvane.unpack(image, self.dir.name, sync=None)),
            ("sync", lambda: tolvane.extract(image, "loader", out, sync="no")),
        ]
        for name, call in calls:
            with self.subTest(name):
                with self.assertRaisesRegex(TypeError, "^" + name + " must be bool"):
                    call()
        self.assertFalse(os.path.exists(out))

    def test_jobs_beyond_the_librarys_count_are_refused_with_the_range(self):
        image = self.image()
        for jobs in (2**32, 2**63, 2**64, 2**64 + 1, -1):
            with self.subTest(jobs):
                with self.assertRaisesRegex(ValueError,
                                            f"^jobs must be from 0 to 4294967295, not {jobs}$"):
                    tolvane.verify([image], jobs=jobs)
        self.assertEqual(len(tolvane.verify([image], jobs=2**32 - 1)), 1)

    def test_a_datetime_before_the_year_1000_is_taken_as_the_command_line_takes_it(self):
        loader, os_image = self.inputs()
        when = datetime.datetime(999, 1, 2, 3, 4, 5)
        tolvane.pack("QV86", loader, os_image, self.path("u.img"), release_time=when)
        report = tolvane.info(self.path("u.img"))
        self.assertEqual(report.release_time_text, "0999-01-02T03:04:05")
        subprocess.run([os.environ["TOLVANE_BIN"], "pack", "--chip", "QV86", "--loader", loader,
                        "--os_image", os_image, "--output", self.path("cli.img"),
                        "--release_time", "0999-01-02T03:04:05"], check=True,
                       stdout=subprocess.DEVNULL)
        self.assertEqual(self.read("u.img"), self.read("cli.img"))
        tolvane.repack(self.path("u.img"), self.path("r.img"),
                       release_time=datetime.datetime(9, 8, 7, 6, 5, 4))
        self.assertEqual(tolvane.info(self.path("r.img")).release_time_text,
                         "0009-08-07T06:05:04")

    @unittest.skipIf(sys.platform == "darwin", "macOS file systems take UTF-8 names only")
    def test_every_path_returned_is_os_fsdecode_of_its_bytes(self):
        loader, os_image = self.inputs()
        raw = os.fsencode(self.dir.name) + b"/py\xff.img"
        name = os.fsdecode(raw)
        packed = tolvane.pack("QV86", loader, os_image, raw)
        self.assertEqual(packed.output, name)
        report = tolvane.info(raw)
        self.assertEqual(report.file, name)
        self.assertEqual(tolvane.info(report.file).file, name)
        missing = os.fsencode(self.dir.name) + b"/no\xfe.img"
        reports = tolvane.verify([raw, missing])
        self.assertEqual([r.file for r in reports], [name, os.fsdecode(missing)])
        self.assertEqual(reports[1].problems, (os.fsdecode(missing) + " is not exist.",))
        with self.assertRaises(tolvane.NotFound) as raised:
            tolvane.info(missing)
        self.assertEqual(raised.exception.line, os.fsdecode(missing) + " is not exist.")
        events = []
        tolvane.unpack(report.file, self.dir.name, progress=events.append)
        self.assertEqual([e.path for e in events if e.step == "ok"], [name])
        self.assertEqual(tolvane.extract(raw, "loader", raw + b".bin").output, name + ".bin")
        pieces = os.fsencode(self.dir.name) + b"/out\xfd"
        os.mkdir(pieces)
        self.assertEqual(tolvane.unpack(raw, pieces).trailer,
                         os.fsdecode(pieces + b"/md5.bin"))


class Cancel(Scratch):
    def test_a_callback_that_raises_cancels_and_leaves_nothing(self):
        loader, os_image = self.inputs(os_size=3 * 1024 * 1024)
        old = self.write("update.img", b"the image from before")

        class Stop(Exception):
            pass

        def stop_in_the_copy(event):
            if event.step == "progress":
                raise Stop()

        with self.assertRaises(Stop):
            tolvane.pack("QV86", loader, os_image, old, progress=stop_in_the_copy)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img",
                                                             "update.img"])
        self.assertEqual(self.read("update.img"), b"the image from before")

    def test_an_exception_at_the_ok_event_says_the_call_completed(self):
        loader, os_image = self.inputs()
        image = self.image()
        fresh = self.read("update.img")
        os.mkdir(self.path("pieces"))

        class Late(Exception):
            pass

        def raise_at_ok(event):
            if event.step == "ok":
                raise Late()

        calls = [
            ("pack", lambda progress: tolvane.pack("QV86", loader, os_image, self.path("p.img"),
                                                   release_time="2024-05-06T07:08:09",
                                                   progress=progress), "p.img"),
            ("repack", lambda progress: tolvane.repack(image, self.path("r.img"),
                                                       progress=progress), "r.img"),
            ("unpack", lambda progress: tolvane.unpack(image, self.path("pieces"),
                                                       progress=progress), "pieces/md5.bin"),
            ("extract", lambda progress: tolvane.extract(image, "loader", self.path("x.bin"),
                                                         progress=progress), "x.bin"),
            ("info", lambda progress: tolvane.info(image, progress=progress), None),
        ]
        for name, call, made in calls:
            with self.subTest(name):
                with self.assertRaises(Late) as raised:
                    call(raise_at_ok)
                self.assertTrue(raised.exception.tolvane_completed)
                if sys.version_info >= (3, 11):
                    self.assertIn("the call had completed", raised.exception.__notes__[0])
                if made is not None:
                    self.assertTrue(os.path.exists(self.path(made)))
                    expected = call(None)
                else:
                    expected = call(None)
                self.assertEqual(raised.exception.tolvane_result, expected)
        self.assertEqual(self.read("p.img"), fresh)
        self.assertEqual(self.read("x.bin"), bytes(range(100)))

    def test_an_exception_at_the_last_progress_event_cancels_before_it_releases_the_call(self):
        # Released first, the call could go on to replace the outputs before the cancel came:
        # the order is checked where it is made, so that the test does not wait for the race.
        loader, os_image = self.inputs()
        old = self.write("update.img", b"the image from before")
        order = []

        class Recorded(queue.SimpleQueue):
            def put(self, item, block=True, timeout=None):
                order.append("release")
                super().put(item)

        real_lib = tolvane._lib

        class Library:
            def __getattr__(self, name):
                if name == "tolvane_cancel":
                    return lambda context: (order.append("cancel"), real_lib.tolvane_cancel(context))
                return getattr(real_lib, name)

        class Stop(Exception):
            pass

        events = []
        tolvane.pack("QV86", loader, os_image, self.path("first.img"), progress=events.append)
        final = max(i for i, e in enumerate(events) if e.step == "progress")
        last, seen = {}, []

        def stop_at_the_last_progress(event):
            seen.append(event)
            if len(seen) - 1 == final:
                last["seen"] = True
                order.append("raised")
                raise Stop()

        originals = tolvane.queue.SimpleQueue, tolvane._lib
        tolvane.queue.SimpleQueue, tolvane._lib = Recorded, Library()
        try:
            with self.assertRaises(Stop):
                tolvane.pack("QV86", loader, os_image, old, progress=stop_at_the_last_progress)
        finally:
            tolvane.queue.SimpleQueue, tolvane._lib = originals
        self.assertTrue(last.get("seen"))
        after = order[order.index("raised"):]
        self.assertEqual(after[:3], ["raised", "cancel", "release"])
        self.assertEqual(self.read("update.img"), b"the image from before")

    def test_ctrl_c_in_the_callback_cancels_and_raises_keyboard_interrupt(self):
        loader, os_image = self.inputs(os_size=3 * 1024 * 1024)

        def interrupt(event):
            if event.step == "progress":
                signal.raise_signal(signal.SIGINT)

        with self.assertRaises(KeyboardInterrupt):
            tolvane.pack("QV86", loader, os_image, self.path("update.img"), progress=interrupt)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img"])

    def start(self, code):
        """A Python process running code; it prints "interrupted" and exits 3 on Ctrl-C, or
        says so when the call was still running as the interrupt reached the caller."""
        script = ("import sys, threading, tolvane\ntry:\n"
                  + textwrap.indent(textwrap.dedent(code), "    ")
                  + "\nexcept KeyboardInterrupt:\n"
                  "    if any(t.name == 'tolvane call' for t in threading.enumerate()):\n"
                  "        print('interrupted while the call still ran')\n"
                  "    print('interrupted')\n    sys.exit(3)\n"
                  "print('finished')\n")
        return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def wait_until_open(self, child, path, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                for fd in os.listdir(f"/proc/{child.pid}/fd"):
                    if os.readlink(f"/proc/{child.pid}/fd/{fd}") == path:
                        return True
            except OSError:
                pass
            time.sleep(0.001)
        return False

    def test_a_real_sigint_without_a_callback_cancels_and_keeps_the_old_image(self):
        if not os.path.isdir("/proc/self/fd"):
            self.skipTest("no /proc to see when the call has opened its input")
        loader = self.write("loader.bin", bytes(range(100)))
        os_image = self.write("os.img", android_package(4096, 1))
        with open(os_image, "r+b") as f:
            f.truncate(512 * 1024 * 1024)  # sparse: long to copy and digest, no disk used
        old = self.write("update.img", b"the image from before")
        child = self.start(f"tolvane.pack('QV86', {loader!r}, {os_image!r}, {old!r})")
        if not self.wait_until_open(child, os_image):
            child.kill()
            self.fail("the call never opened its OS image: " + child.communicate()[1])
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        self.assertEqual((out, child.returncode), ("interrupted\n", 3), err)
        self.assertNotIn("Exception ignored", err)
        self.assertEqual(self.read("update.img"), b"the image from before")
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img",
                                                             "update.img"])

    def test_a_real_sigint_while_blocked_reading_cancels_and_keeps_the_old_pieces(self):
        image = self.read(os.path.basename(self.image()))
        os.mkdir(self.path("out"))
        pieces = ["boot.bin", "firmware.img", "md5.bin"]
        for name in pieces:
            self.write("out/" + name, b"old " + name.encode())
        fifo = self.path("image.fifo")
        os.mkfifo(fifo)
        child = self.start(f"tolvane.unpack({fifo!r}, {self.path('out')!r})")
        writer = os.open(fifo, os.O_WRONLY)  # waits for the call to open its end
        try:
            os.write(writer, image[:150])  # the head and part of the loader
            time.sleep(0.3)  # the call now waits in read for the rest
            child.send_signal(signal.SIGINT)
            time.sleep(0.3)
            os.write(writer, image[150:])
        except BrokenPipeError:
            pass  # the call stopped reading: cancelled already
        finally:
            os.close(writer)
        out, err = child.communicate(timeout=60)
        self.assertEqual((out, child.returncode), ("interrupted\n", 3), err)
        for name in pieces:
            self.assertEqual(self.read("out/" + name), b"old " + name.encode(), name)
        self.assertEqual(sorted(os.listdir(self.path("out"))), pieces)

    def test_a_real_sigint_while_waiting_for_a_pipe_writer_cancels(self):
        if not os.path.isdir("/proc/self/fd"):
            self.skipTest("no /proc to see when the call has opened its input")
        fifo = self.path("image.fifo")
        os.mkfifo(fifo)
        child = self.start(f"tolvane.info({fifo!r})")
        if not self.wait_until_open(child, fifo):
            child.kill()
            self.fail("the call never opened the pipe: " + child.communicate()[1])
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=20)
        finally:
            os.close(os.open(fifo, os.O_RDWR))  # ends the wait of a call that did not stop
        self.assertEqual((out, child.returncode), ("interrupted\n", 3), err)
        self.assertEqual(os.listdir(self.dir.name), ["image.fifo"])


class Module(Scratch):
    def test_the_library_beside_the_module_is_used_without_the_variable(self):
        module = os.path.dirname(tolvane.__file__)
        shutil.copytree(module, self.path("tolvane"))
        shutil.copy(os.environ["TOLVANE_LIBRARY"], self.path("tolvane/libtolvane.so.2"))
        environment = {k: v for k, v in os.environ.items() if k != "TOLVANE_LIBRARY"}
        environment["PYTHONPATH"] = self.dir.name
        found = subprocess.run(
            [sys.executable, "-c", "import tolvane; print(tolvane._lib._name, tolvane.version())"],
            env=environment, capture_output=True, text=True, check=True)
        self.assertEqual(found.stdout, self.path("tolvane/libtolvane.so.2") + " 1.2\n")

    def test_python_m_tolvane_info_prints_the_report(self):
        image = self.image()
        shown = subprocess.run([sys.executable, "-m", "tolvane", "info", image],
                               capture_output=True, text=True, check=False)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(json.loads(shown.stdout), self.cli_json(image))
        missing = subprocess.run([sys.executable, "-m", "tolvane", "info", self.path("none")],
                                 capture_output=True, text=True, check=False)
        self.assertEqual((missing.returncode, missing.stdout, missing.stderr),
                         (1, "", f"tolvane: {self.path('none')} is not exist.\n"))

    def test_types_are_marked_and_calls_documented(self):
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(tolvane.__file__),
                                                    "py.typed")))
        shown = pydoc.render_doc(tolvane.pack, renderer=pydoc.plaintext)
        self.assertIn("Writes the update image output", shown)
        self.assertRegex(shown, "chip: '?str'?")
        self.assertRegex(shown, "-> '?PackResult'?")
        self.assertIn("image_size", pydoc.render_doc(tolvane.PackResult, renderer=pydoc.plaintext))


if __name__ == "__main__":
    unittest.main()
