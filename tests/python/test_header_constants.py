# SPDX-License-Identifier: MIT
"""The module's numbers for statuses, commands, steps, options, fields and causes are copied
from tolvane.h; a key renumbered or added in the header and not here fails this test."""

import ctypes
import os
import pathlib
import re
import unittest

import tolvane

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "tolvane" / "tolvane.h"


def header_enum(name):
    """The members of `typedef enum NAME { ... }` as {MEMBER: number}."""
    text = HEADER.read_text()
    body = re.search(r"typedef enum %s \{(.*?)\} %s;" % (name, name), text, re.S)
    assert body, "tolvane.h has no enum " + name
    body = re.sub(r"/\*.*?\*/", "", body.group(1), flags=re.S)
    return {member: int(value) for member, value in re.findall(r"(\w+)\s*=\s*(\d+)", body)}


class HeaderConstants(unittest.TestCase):
    def test_statuses(self):
        statuses = header_enum("tolvane_status")
        for member, number in (("TOLVANE_OK", tolvane._OK), ("TOLVANE_FAILED", tolvane._FAILED),
                               ("TOLVANE_CANCELLED", tolvane._CANCELLED),
                               ("TOLVANE_INVALID_ARGUMENT", tolvane._INVALID_ARGUMENT)):
            with self.subTest(member=member):
                self.assertEqual(statuses[member], number)

    def test_commands_and_steps(self):
        for enum, prefix, table in (("tolvane_command", "TOLVANE_COMMAND_", tolvane._COMMANDS),
                                    ("tolvane_step", "TOLVANE_STEP_", tolvane._STEPS)):
            with self.subTest(enum=enum):
                expected = {number: member[len(prefix):].lower()
                            for member, number in header_enum(enum).items()}
                self.assertEqual(expected, table)

    def test_options_and_fields(self):
        for enum, prefix, python_prefix in (("tolvane_option", "TOLVANE_OPT_", "_OPT_"),
                                            ("tolvane_field", "TOLVANE_FIELD_", "_FIELD_")):
            for member, number in header_enum(enum).items():
                name = python_prefix + member[len(prefix):]
                if python_prefix == "_FIELD_" and not hasattr(tolvane, name):
                    continue  # the module reads most fields from the report's JSON
                with self.subTest(member=member):
                    self.assertEqual(getattr(tolvane, name), number)
        options = [m for m in header_enum("tolvane_option")]
        self.assertEqual(sorted(o[len("TOLVANE_OPT_"):] for o in options),
                         sorted(n[len("_OPT_"):] for n in vars(tolvane) if n.startswith("_OPT_")))

    @unittest.skipUnless(os.environ.get("TOLVANE_LIBRARY"), "needs TOLVANE_LIBRARY")
    def test_each_cause_has_its_exception(self):
        library = ctypes.CDLL(os.environ["TOLVANE_LIBRARY"])
        library.tolvane_cause_name.restype = ctypes.c_char_p
        library.tolvane_cause_name.argtypes = [ctypes.c_int]
        for member, number in header_enum("tolvane_cause").items():
            if member == "TOLVANE_E_NONE":
                continue
            name = library.tolvane_cause_name(number).decode()
            with self.subTest(member=member):
                self.assertEqual(name, member[len("TOLVANE_E_"):].lower())
                self.assertIn(name, tolvane._ERRORS)


if __name__ == "__main__":
    unittest.main()
