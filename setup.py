# SPDX-License-Identifier: MIT
"""Builds libtolvane with CMake and puts it beside the module (see pyproject.toml)."""

import os
import re
import shutil
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution


class BuildWithLibrary(build_py):
    """The module, and libtolvane.so.1 built from this tree into the package directory."""

    def run(self):
        super().run()
        source = os.path.dirname(os.path.abspath(__file__))
        build = os.path.join(os.path.abspath(self.build_lib), "..", "tolvane-cmake")
        jobs = os.environ.get("TOLVANE_BUILD_JOBS", str(min(os.cpu_count() or 1, 6)))
        subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DTOLVANE_TESTS=OFF"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "tolvane_shared", "-j", jobs],
                       check=True)
        # The file itself, not the link that names it.
        library = os.path.realpath(os.path.join(build, "libtolvane.so.1"))
        shutil.copyfile(library, os.path.join(self.build_lib, "tolvane", "libtolvane.so.1"))


def project_version() -> str:
    """The version CMakeLists.txt's project() states, which the library reports too."""
    source = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"^project\(tolvane VERSION ([0-9.]+)", cmake.read(), re.MULTILINE)
    if found is None:
        raise SystemExit("setup.py: CMakeLists.txt states no project(tolvane VERSION ...)")
    return found.group(1)


class BinaryDistribution(Distribution):
    """A wheel for this platform: it carries a shared library."""

    def has_ext_modules(self):
        return True


setup(version=project_version(), cmdclass={"build_py": BuildWithLibrary},
      distclass=BinaryDistribution)
