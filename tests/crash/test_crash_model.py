# SPDX-License-Identifier: MIT
"""The recorder's parser and the two persistence models, on small hand-made traces."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from model import DATA_SUBSETS, Model  # noqa: E402
from recorder import RENAME_EXCHANGE, Op, Trace, UnmodelledCall, parse  # noqa: E402

OLD, NEW = b"old image", bytes(range(256)) * 40  # the new one spans 3 pages
DEST, TEMP = ("", "update.img"), ("", ".update.img.tmp")


def trace_of(ops):
    return Trace(ops, before={"update.img": OLD}, after={"update.img": NEW},
                 inodes_before={"update.img": 1}, stdout="", returncode=0)


def replacement(rename_flags=0, flush=None, after=()):
    """A named temporary written, optionally flushed, renamed over update.img (inode 1)."""
    ops = [Op("create", inode=2, path=TEMP), Op("write", inode=2, offset=0, data=NEW)]
    if flush:
        ops.append(Op(flush, inode=2, flags=2))
    ops.append(Op("rename", inode=2, path=TEMP, to=DEST, flags=rename_flags, replaced=1))
    return trace_of(ops + list(after))


def outcomes(trace, model_name, crash_point=None):
    """What update.img holds in each state: old, new, partial."""
    seen = set()
    for state in Model(trace, model_name).states():
        if crash_point is not None and state.crash_point != crash_point:
            continue
        inode = state.names.get(DEST)
        held = state.contents.get(inode) if inode is not None else None
        seen.add("old" if held == OLD else "new" if held == NEW else
                 "none" if held is None else "partial")
    return seen


class PersistenceModels(unittest.TestCase):
    def test_the_weak_model_lets_a_rename_overtake_unflushed_data(self):
        self.assertEqual(outcomes(replacement(), "weak"), {"old", "new", "partial"})

    def test_a_flushed_file_renamed_is_old_or_new_and_a_flushed_directory_keeps_the_name(self):
        flushed = replacement(flush="fsync", after=[Op("fsync_dir", path=("", ""))])
        self.assertEqual(outcomes(flushed, "weak"), {"old", "new"})
        self.assertEqual(outcomes(flushed, "weak", crash_point=len(flushed.ops)), {"new"})

    def test_ext4_writes_the_data_of_a_file_renamed_over_another_first(self):
        self.assertEqual(outcomes(replacement(), "ext4"), {"old", "new"})

    def test_ext4_does_not_for_an_exchange_unless_the_writeback_was_started(self):
        self.assertEqual(outcomes(replacement(RENAME_EXCHANGE), "ext4"),
                         {"old", "new", "partial"})
        started = replacement(RENAME_EXCHANGE, flush="sync_file_range")
        self.assertEqual(outcomes(started, "ext4"), {"old", "new"})
        self.assertIn("partial", outcomes(started, "weak"))

    def test_operations_on_names_keep_what_they_build_on(self):
        second = ("", "b")
        ops = [Op("create", inode=2, path=TEMP),
               Op("rename", inode=2, path=TEMP, to=DEST, replaced=1),
               Op("create", inode=3, path=second)]
        model = Model(trace_of(ops), "weak")
        choices = set(model.name_choices(3))
        self.assertIn((2,), choices)  # the second file's name alone
        self.assertNotIn((1,), choices)  # never the rename without the create
        self.assertEqual(set(Model(trace_of(ops), "ext4").name_choices(3)),
                         {(), (0,), (0, 1), (0, 1, 2)})

    def test_beyond_the_bound_the_pieces_are_sampled_the_same_each_time(self):
        many = bytes(10 * 4096)
        ops = [Op("create", inode=2, path=TEMP), Op("write", inode=2, offset=0, data=many),
               Op("rename", inode=2, path=TEMP, to=DEST, replaced=1)]
        first, again = (Model(trace_of(ops), "weak").data_choices(
            [p for p in Model(trace_of(ops), "weak").pieces], "seed") for _ in range(2))
        self.assertEqual(first, again)
        self.assertEqual(len(first), DATA_SUBSETS)
        self.assertIn(frozenset(), first)
        self.assertEqual(len(set(first)), DATA_SUBSETS)


def hx(text):
    return '"' + "".join(f"\\x{b:02x}" for b in text.encode()) + '"'


def decorated(path):
    return "<" + "".join(f"\\x{b:02x}" for b in path.encode()) + ">"


class Recorder(unittest.TestCase):
    ROOT = "/scratch/s0"

    def test_calls_become_operations_on_the_root_and_failed_ones_are_dropped(self):
        cwd = f"-100{decorated(self.ROOT)}"
        lines = [
            f"10 openat({cwd}, {hx('.')}, 0x490002, 0666) = 3{decorated(self.ROOT + '/#5')}"
            "(deleted)",
            f"10 write(3{decorated('x')}(deleted), {hx('head')} <unfinished ...>",
            "11 exit(0) = ?",
            "10 <... write resumed>, 4) = 4",
            f"10 write(3, {hx('tail')}, 4) = 4",
            f"10 fsync(3) = 0",
            f"10 linkat({cwd}, {hx('/proc/self/fd/3')}, {cwd}, {hx('.t')}, 0x400) = 0",
            f"10 renameat2({cwd}, {hx('.t')}, {cwd}, {hx('update.img')}, 0x2) = -1 EINVAL "
            "(Invalid argument)",
            f"10 rename({hx('.t')}, {hx('update.img')}) = 0",
            f"10 openat({cwd}, {hx('/etc/passwd')}, 0) = 4",
            f"10 write(4, {hx('elsewhere')}, 9) = 9",
            f"10 openat({cwd}, {hx('.')}, 0x90000) = 5",
            "10 fsync(5) = 0",
            f"10 write(1, {hx('done ok.')}, 8) = 8",
        ]
        replay = parse(lines, self.ROOT, self.ROOT, {"update.img": b"old"})
        self.assertEqual([op.kind for op in replay.ops],
                         ["tmpfile", "write", "write", "fsync", "link", "rename", "fsync_dir",
                          "stdout"])
        self.assertEqual([(op.offset, op.data) for op in replay.ops[1:3]],
                         [(0, b"head"), (4, b"tail")])
        rename = replay.ops[5]
        self.assertEqual((rename.path, rename.to, rename.flags, rename.replaced),
                         (("", ".t"), ("", "update.img"), 0, 1))
        self.assertEqual(bytes(replay.contents[replay.names[("", "update.img")]]), b"headtail")

    def test_a_call_it_cannot_model_fails_the_recording(self):
        lines = [f"10 openat(-100, {hx('out.bin')}, 0x241, 0666) = 3",
                 f"10 writev(3, [{{iov_base={hx('a')}, iov_len=1}}], 1) = 1"]
        with self.assertRaises(UnmodelledCall):
            parse(lines, self.ROOT, self.ROOT, {})

    def test_room_set_aside_changes_nothing_and_other_fallocate_modes_are_not_modelled(self):
        opened = f"10 openat(-100, {hx('out.bin')}, 0x241, 0666) = 3"
        written = f"10 write(3, {hx('ab')}, 2) = 2"
        replay = parse([opened, "10 fallocate(3, 0x1, 0, 4096) = 0", written], self.ROOT,
                       self.ROOT, {})
        self.assertEqual(bytes(replay.contents[replay.names[("", "out.bin")]]), b"ab")
        for mode in ("0", "0x3"):  # growing the file; punching a hole
            with self.subTest(mode=mode), self.assertRaises(UnmodelledCall):
                parse([opened, f"10 fallocate(3, {mode}, 0, 4096) = 0"], self.ROOT, self.ROOT,
                      {})

    def test_a_buffer_cut_short_fails_the_recording(self):
        lines = [f"10 openat(-100, {hx('out.bin')}, 0x241, 0666) = 3",
                 f'10 write(3, "\\x61"..., 100) = 100']
        with self.assertRaises(UnmodelledCall):
            parse(lines, self.ROOT, self.ROOT, {})


if __name__ == "__main__":
    unittest.main()
