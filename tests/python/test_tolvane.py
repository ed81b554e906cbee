"""The Python module against the built shared library: run with TOLVANE_LIBRARY naming it,
TOLVANE_BIN naming the command line, and the module's directory on PYTHONPATH."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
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

    def inputs(self, os_size=300):
        return (self.write("loader.bin", bytes(range(100))),
                self.write("os.img", android_package(os_size, 0x0A0B0C0D)))


class MainPaths(Scratch):
    def test_pack_unpack_info(self):
        loader, os_image = self.inputs()
        events = []
        md5 = tolvane.pack("QV86", loader, os_image, self.path("update.img"),
                           release_time="2024-05-06T07:08:09", progress=events.append)
        with open(self.path("update.img"), "rb") as f:
            image = f.read()
        self.assertEqual(len(image), 534)
        self.assertEqual(image[502:].decode(), md5)
        self.assertEqual([e.step for e in events if e.step != "progress"],
                         ["start", "writing_head", "writing_file", "writing_file", "digesting",
                          "ok"])
        self.assertEqual(events[2], tolvane.Event("pack", "writing_file", loader, 0, 100))
        self.assertEqual(events[-1].path, self.path("update.img"))

        os.mkdir(self.path("out"))
        self.assertIsNone(tolvane.unpack(self.path("update.img"), self.path("out")))
        with open(self.path("out/boot.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(100)))

        report = tolvane.info(self.path("update.img"))
        self.assertEqual(report["md5"], "ok")
        self.assertEqual(report["release_time"], "2024-05-06T07:08:09")
        self.assertEqual(report["chip_name"], "QV86")
        cli = subprocess.run([os.environ["TOLVANE_BIN"], "info", "--update_image",
                              self.path("update.img"), "--json"], capture_output=True,
                             check=False)
        self.assertEqual(list(report.items()), list(json.loads(cli.stdout).items()))

    def test_an_image_that_is_not_sound_is_a_report(self):
        loader, os_image = self.inputs()
        tolvane.pack("QV86", loader, os_image, self.path("update.img"))
        with open(self.path("update.img"), "r+b") as f:
            f.seek(150)
            f.write(b"X")
        report = tolvane.info(self.path("update.img"))
        self.assertTrue(report["well_formed"])
        self.assertEqual(report["md5"], "mismatch")
        self.assertEqual(report["problems"], ["the MD5 digest does not match the trailer"])

    def test_inspect_head_of_bytes_in_memory(self):
        loader, os_image = self.inputs()
        tolvane.pack("QV86", loader, os_image, self.path("update.img"))
        with open(self.path("update.img"), "rb") as f:
            image = f.read()
        report = tolvane.inspect_head(image[:102], len(image))
        self.assertTrue(report["well_formed"])
        self.assertEqual(report["md5"], "unchecked")
        self.assertEqual(report["os_image_offset"], 202)
        self.assertEqual(tolvane.inspect_head(image[:102])["problems"][0],
                         "the trailer length is -400, not 32, 160 or 288")

    def test_verify_reports_each_image_in_order(self):
        loader, os_image = self.inputs()
        tolvane.pack("QV86", loader, os_image, self.path("update.img"))
        events = []
        reports = tolvane.verify([self.path("update.img"), loader, self.path("none")], jobs=2,
                                 progress=events.append)
        self.assertEqual([r["file"] for r in reports],
                         [self.path("update.img"), loader, self.path("none")])
        self.assertEqual([r["well_formed"] for r in reports], [True, False, False])
        self.assertEqual(reports[0]["md5"], "ok")
        self.assertEqual(reports[2]["problems"], [self.path("none") + " is not exist."])
        self.assertEqual([(e.step, e.done, e.total) for e in events if e.step == "checked"],
                         [("checked", 1, 3), ("checked", 2, 3), ("checked", 3, 3)])

    def test_version(self):
        self.assertEqual(tolvane.version(), "1.1")


class Failures(Scratch):
    def test_each_failure_raises_error_with_its_line(self):
        loader, os_image = self.inputs()
        image = self.path("update.img")
        cases = [
            ("refused chip", lambda: tolvane.pack("QV1", loader, os_image, image),
             "invalid chip ['QV1']"),
            ("no loader", lambda: tolvane.pack("QV86", self.path("none"), os_image, image),
             self.path("none") + " is not exist"),
            ("no version", lambda: tolvane.pack("QV86", loader, loader, image),
             "get version failed"),
            ("no image", lambda: tolvane.unpack(image, self.dir.name),
             image + " is not exist."),
            ("wrong tag", lambda: tolvane.unpack(loader, self.dir.name),
             "tag is wrong in the " + loader),
            ("info of nothing", lambda: tolvane.info(image), image + " is not exist."),
        ]
        for name, call, line in cases:
            with self.subTest(name):
                with self.assertRaises(tolvane.Error) as raised:
                    call()
                self.assertEqual(raised.exception.line, line)
                self.assertEqual(str(raised.exception), line)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img"])

    def test_a_malformed_time_is_a_value_error(self):
        loader, os_image = self.inputs()
        with self.assertRaises(ValueError):
            tolvane.pack("QV86", loader, os_image, self.path("u.img"), release_time="soon")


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
        with open(old, "rb") as f:
            self.assertEqual(f.read(), b"the image from before")

    def test_ctrl_c_in_the_copy_cancels_and_raises_keyboard_interrupt(self):
        loader, os_image = self.inputs(os_size=3 * 1024 * 1024)

        def interrupt(event):
            if event.step == "progress":
                signal.raise_signal(signal.SIGINT)

        with self.assertRaises(KeyboardInterrupt):
            tolvane.pack("QV86", loader, os_image, self.path("update.img"), progress=interrupt)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["loader.bin", "os.img"])


class Loading(Scratch):
    def test_the_library_beside_the_module_is_used_without_the_variable(self):
        module = os.path.dirname(tolvane.__file__)
        shutil.copytree(module, self.path("tolvane"))
        shutil.copy(os.environ["TOLVANE_LIBRARY"], self.path("tolvane/libtolvane.so.1"))
        environment = {k: v for k, v in os.environ.items() if k != "TOLVANE_LIBRARY"}
        environment["PYTHONPATH"] = self.dir.name
        found = subprocess.run(
            [sys.executable, "-c", "import tolvane; print(tolvane._lib._name, tolvane.version())"],
            env=environment, capture_output=True, text=True, check=True)
        self.assertEqual(found.stdout, self.path("tolvane/libtolvane.so.1") + " 1.1\n")


if __name__ == "__main__":
    unittest.main()
