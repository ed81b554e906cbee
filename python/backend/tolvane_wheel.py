# SPDX-License-Identifier: MIT
"""The build backend of the Python package (PEP 517), with the standard library alone.

`pip install .` builds libtolvane with CMake and makes a wheel of the module with the library
beside it. Nothing is needed in the environment that builds it but Python, so the install
works offline in a fresh virtual environment, with or without --no-build-isolation: no
setuptools, no wheel package. The metadata comes from pyproject.toml's [project] table and the
version from CMakeLists.txt's project(), the one place it is written.
"""

import base64
import csv
import glob
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = "tolvane"
# Zip entries carry a date; a fixed one keeps two builds of one tree identical.
ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def _read_project():
    """pyproject.toml's [project] table."""
    with open(os.path.join(SOURCE, "pyproject.toml"), "rb") as stream:
        text = stream.read()
    try:
        import tomllib  # Python 3.11 and newer
    except ImportError:
        try:
            import tomli as tomllib
        except ImportError:
            return _read_simple_table(text.decode("utf-8"), "project")
    return tomllib.loads(text.decode("utf-8")).get("project", {})


def _read_simple_table(text, name):
    """A TOML table of strings and lists of strings, for Pythons without tomllib."""
    table, inside = {}, False
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            inside = line == f"[{name}]"
            continue
        found = re.fullmatch(r'([A-Za-z0-9_-]+)\s*=\s*(.+?)\s*(#.*)?', line) if inside else None
        if found:
            key, value = found.group(1), found.group(2)
            strings = re.findall(r'"((?:[^"\\]|\\.)*)"', value)
            table[key] = strings if value.startswith("[") else (strings[0] if strings else value)
    return table


def _version(project):
    if "version" in project:
        return project["version"]
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"^project\(tolvane VERSION ([0-9.]+)", cmake.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError("CMakeLists.txt states no project(tolvane VERSION ...)")
    return found.group(1)


def _metadata(project):
    """The METADATA file (core metadata 2.1) and the licence files it names."""
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {_version(project)}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    licence = project.get("license")
    if isinstance(licence, str):
        lines.append(f"License: {licence}")
    elif isinstance(licence, dict) and "text" in licence:
        lines.append(f"License: {licence['text']}")
    for key, field in (("classifiers", "Classifier"), ("dependencies", "Requires-Dist")):
        lines.extend(f"{field}: {value}" for value in project.get(key, []))
    if project.get("keywords"):
        lines.append("Keywords: " + ",".join(project["keywords"]))
    for label, url in project.get("urls", {}).items() if isinstance(project.get("urls"), dict) else ():
        lines.append(f"Project-URL: {label}, {url}")
    for key, field in (("authors", "Author"), ("maintainers", "Maintainer")):
        people = project.get(key, [])
        names = [p["name"] for p in people if isinstance(p, dict) and "name" in p and "email" not in p]
        mails = [(f"{p['name']} <{p['email']}>" if "name" in p else p["email"])
                 for p in people if isinstance(p, dict) and "email" in p]
        if names:
            lines.append(f"{field}: " + ", ".join(names))
        if mails:
            lines.append(f"{field}-email: " + ", ".join(mails))
    licence_files = []
    for pattern in project.get("license-files", []):
        licence_files.extend(sorted(glob.glob(os.path.join(SOURCE, pattern))))
    if isinstance(licence, dict) and "file" in licence:
        licence_files.append(os.path.join(SOURCE, licence["file"]))
    text = "\n".join(lines) + "\n"
    readme = project.get("readme")
    if isinstance(readme, dict):
        readme = readme.get("file")
    if readme:
        kind = "text/markdown" if readme.endswith(".md") else "text/plain"
        with open(os.path.join(SOURCE, readme), encoding="utf-8") as stream:
            text += f"Description-Content-Type: {kind}\n\n{stream.read()}"
    return text, licence_files


def _names(project):
    name = re.sub(r"[-_.]+", "_", project["name"]).lower()
    return name, f"{name}-{_version(project)}.dist-info"


def _platform_tag():
    """The module loads the library through ctypes: any Python 3 of this platform takes it."""
    return "py3-none-" + re.sub(r"[-.]", "_", sysconfig.get_platform())


def _build_library():
    """libtolvane built from this tree with CMake; the path of the file its SONAME names."""
    build = os.path.join(SOURCE, "build", "python-wheel")
    jobs = os.environ.get("TOLVANE_BUILD_JOBS", str(min(os.cpu_count() or 1, 6)))
    # pip shows what the build prints when it fails, or with --verbose.
    subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTOLVANE_TESTS=OFF"], check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", build, "--target", "tolvane_shared", "-j", jobs],
                   check=True, stdout=sys.stderr)
    # The name the module loads: libtolvane.so.N (libtolvane.N.dylib on macOS).
    found = [path for path in glob.glob(os.path.join(build, "libtolvane.*"))
             if re.fullmatch(r"libtolvane\.(so\.[0-9]+|[0-9]+\.dylib)", os.path.basename(path))]
    if len(found) != 1:
        raise RuntimeError(f"the build in {build} holds no single libtolvane.so.N: {found}")
    return found[0]


def _package_files():
    """The module's own files, as (name in the wheel, path)."""
    root = os.path.join(SOURCE, "python", PACKAGE)
    files = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".py", ".typed")):
                path = os.path.join(directory, name)
                files.append((os.path.relpath(path, os.path.join(SOURCE, "python")), path))
    return files


def _write_dist_info(directory, project):
    """The .dist-info directory with METADATA alone, for pip's look before the build."""
    name, dist_info = _names(project)
    os.makedirs(os.path.join(directory, dist_info), exist_ok=True)
    metadata, _ = _metadata(project)
    with open(os.path.join(directory, dist_info, "METADATA"), "w", encoding="utf-8") as stream:
        stream.write(metadata)
    return dist_info


class _Wheel:
    """A wheel being written: each entry is recorded with its digest and size."""

    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self.records = []

    def add(self, name, data, mode=0o644):
        entry = zipfile.ZipInfo(name, date_time=ZIP_DATE)
        entry.external_attr = (0o100000 | mode) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(entry, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self.records.append((name, f"sha256={digest}", str(len(data))))

    def close(self, record_name):
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerows(self.records + [(record_name, "", "")])
        entry = zipfile.ZipInfo(record_name, date_time=ZIP_DATE)
        entry.external_attr = (0o100644) << 16
        self.zip.writestr(entry, text.getvalue())
        self.zip.close()


# The PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory, _read_project())


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _read_project()
    name, dist_info = _names(project)
    library = _build_library()
    wheel_name = f"{name}-{_version(project)}-{_platform_tag()}.whl"
    partial = os.path.join(wheel_directory, wheel_name + ".part")
    wheel = _Wheel(partial)
    try:
        for inside, path in _package_files():
            with open(path, "rb") as stream:
                wheel.add(inside, stream.read())
        # The file itself under the name the module loads, not the link that names it.
        with open(os.path.realpath(library), "rb") as stream:
            wheel.add(f"{PACKAGE}/{os.path.basename(library)}", stream.read(), 0o755)
        metadata, licence_files = _metadata(project)
        wheel.add(f"{dist_info}/METADATA", metadata.encode("utf-8"))
        for path in licence_files:
            with open(path, "rb") as stream:
                wheel.add(f"{dist_info}/licenses/{os.path.relpath(path, SOURCE)}", stream.read())
        wheel.add(f"{dist_info}/WHEEL", (
            "Wheel-Version: 1.0\n"
            "Generator: tolvane_wheel\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {_platform_tag()}\n").encode())
        wheel.add(f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode())
        wheel.close(f"{dist_info}/RECORD")
    except BaseException:
        wheel.zip.close()
        os.unlink(partial)
        raise
    os.replace(partial, os.path.join(wheel_directory, wheel_name))
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    """The source tree as git would export it: the tracked files, else all but build trees."""
    project = _read_project()
    name, _ = _names(project)
    base = f"{name}-{_version(project)}"
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        files = sorted(f for f in listed.stdout.decode().split("\0") if f)
    else:
        files = []
        for directory, subdirectories, names in os.walk(SOURCE):
            relative = os.path.relpath(directory, SOURCE)
            subdirectories[:] = sorted(
                d for d in subdirectories
                if not (relative == "." and (d.startswith("build") or d in (".git", "demo-out")))
                and d != "__pycache__")
            files.extend(os.path.normpath(os.path.join(relative, n)) for n in sorted(names))
    archive = os.path.join(sdist_directory, base + ".tar.gz")
    with tarfile.open(archive + ".part", "w:gz", format=tarfile.PAX_FORMAT) as tar:
        metadata, _ = _metadata(project)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size, info.mode = len(metadata.encode("utf-8")), 0o644
        tar.addfile(info, io.BytesIO(metadata.encode("utf-8")))
        for relative in files:
            path = os.path.join(SOURCE, relative)
            if os.path.isfile(path) or os.path.islink(path):
                tar.add(path, f"{base}/{relative}", recursive=False)
    os.replace(archive + ".part", archive)
    return base + ".tar.gz"
