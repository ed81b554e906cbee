# SPDX-License-Identifier: MIT
"""tolvane: make (pack), take apart (unpack) and inspect (info, verify) update images.

The work is done by libtolvane, reached through ctypes: the shared library beside this module
(where ``pip install`` puts it), the one named by the TOLVANE_LIBRARY environment variable (a
build tree), or the installed libtolvane.so.2
(libtolvane.2.dylib on macOS).

Paths may be ``str``, ``bytes`` or ``os.PathLike``. Reports are frozen dataclasses
(:class:`Report`). A call that cannot do its job raises a :class:`Error` subclass named after
its cause; where the cause is one the system knows, it is also the matching ``OSError``
(:class:`NotFound` is a ``FileNotFoundError``, with ``errno``). Ctrl-C during a call, or an
exception raised by the progress callback, cancels the call: it leaves the files as they were
(no partial or temporary file) and the exception is raised when the call has stopped.
"""

from __future__ import annotations

import ctypes
import dataclasses
import datetime
import json
import os
import queue
import signal
import sys
import threading
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

__all__ = [
    "Error", "Cancelled", "NotFound", "NotAnImage", "SameFile", "NoRoom", "InputOutputError",
    "InvalidArgument", "PermissionDenied", "NotADirectory", "Event", "PackResult", "UnpackResult",
    "ExtractResult", "Report", "pack", "unpack", "repack", "extract", "info", "verify",
    "inspect_head", "version", "version_number",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_OK, _FAILED, _CANCELLED, _INVALID_ARGUMENT = 0, 1, 2, 3
_COMMANDS = {0: "pack", 1: "unpack", 2: "info", 3: "verify", 4: "repack", 5: "extract"}
_STEPS = {0: "start", 1: "writing_head", 2: "writing_file", 3: "digesting", 4: "progress",
          5: "ok", 6: "checked"}
# tolvane.h's TOLVANE_OPT_ keys.
_OPT_CHIP, _OPT_LOADER, _OPT_OS_IMAGE, _OPT_OUTPUT, _OPT_UPDATE_IMAGE = 1, 2, 3, 4, 5
_OPT_NON_ANDROID_OS, _OPT_FORCE, _OPT_SYNC, _OPT_RELEASE_TIME, _OPT_JOBS = 6, 7, 8, 9, 10
_OPT_ANDROID_OS, _OPT_PIECE, _OPT_ACCEPT_MISMATCH = 11, 12, 13
_OPT_REPORT_UNREADABLE, _OPT_RELEASE_EPOCH = 14, 15
_FIELD_FILE, _FIELD_UNREADABLE = 1, 6
# The most images verify takes at a time (the library's unsigned int).
_MOST_JOBS = 2**32 - 1


class Error(Exception):
    """A call that could not do its job.

    line: what the command line prints for it; cause: why, as tolvane_cause_name gives it
    ("not_found", "no_room", ...); errno: the system's error number, or None.
    """

    cause_name = "other"

    def __init__(self, line: str, errno: Optional[int] = None) -> None:
        super().__init__(line)
        self.line = line
        self.cause = self.cause_name
        if isinstance(self, OSError):
            self.errno = errno
            self.strerror = os.strerror(errno) if errno else line
        else:
            self.errno = errno

    def __str__(self) -> str:
        return self.line


class Cancelled(Error):
    """A call that was cancelled; nothing was left behind."""

    cause_name = "cancelled"


class NotFound(Error, FileNotFoundError):
    """An input, or the output's directory, does not exist."""

    cause_name = "not_found"


class NotAnImage(Error):
    """The input is not an update image, or its sizes are impossible."""

    cause_name = "not_an_image"


class SameFile(Error):
    """An output is one of the inputs."""

    cause_name = "same_file"


class NoRoom(Error, OSError):
    """The output does not fit: a full disk, a file-size limit."""

    cause_name = "no_room"


class InputOutputError(Error, OSError):
    """The system refused a read, a write or an open; errno says why."""

    cause_name = "io"


class InvalidArgument(Error, ValueError):
    """A value the call cannot take: an unknown chip, a malformed time, an input that is not a
    regular file, an OS image without a version."""

    cause_name = "invalid_argument"


class PermissionDenied(Error, PermissionError):
    """The system, or the rules of a directory, refuse the access."""

    cause_name = "permission"


class NotADirectory(Error, NotADirectoryError):
    """unpack's output is not a directory."""

    cause_name = "not_a_directory"


_ERRORS = {cls.cause_name: cls for cls in (Error, Cancelled, NotFound, NotAnImage, SameFile,
                                           NoRoom, InputOutputError, InvalidArgument,
                                           PermissionDenied, NotADirectory)}


@dataclasses.dataclass(frozen=True)
class Event:
    """A step of a call, as the command line shows it in a line.

    command: "pack", "unpack", "info" or "verify"; step: "start", "writing_head",
    "writing_file", "digesting", "progress", "ok" or "checked"; path: the file the step is
    about, or ""; done and total: bytes for writing_file, digesting and progress, images for
    checked.
    """

    command: str
    step: str
    path: str
    done: int
    total: int


@dataclasses.dataclass(frozen=True)
class PackResult:
    """The image that pack or repack wrote.

    output: the path written, as given ("-": standard output); image_size: its bytes (head,
    loader, OS image and trailer); md5: its trailer, the MD5 of the bytes before it as 32
    lowercase hexadecimal characters.
    """

    output: str
    image_size: int
    md5: str


@dataclasses.dataclass(frozen=True)
class UnpackResult:
    """The three files unpack wrote, named as its lines name them ("out/boot.bin").

    loader: boot.bin; os_image: firmware.img; trailer: md5.bin.
    """

    loader: str
    os_image: str
    trailer: str


@dataclasses.dataclass(frozen=True)
class ExtractResult:
    """The piece extract wrote.

    output: the path written, as given ("-": standard output); size: the piece's bytes.
    """

    output: str
    size: int


# The keys of info --json, in its order; those of the head are absent from a file shorter
# than a head.
_HEAD_KEYS = ("tag", "head_size", "version", "release_time", "chip", "chip_name",
              "loader_offset", "loader_size", "os_image_offset", "os_image_size", "high_mark",
              "os_type", "os_size_mib", "trailer_size")


@dataclasses.dataclass(frozen=True)
class Report:
    """An image's report, with info --json's keys as attributes.

    The head's fields are None for a file shorter than a head. release_time is the packing
    time as a naive datetime (the head records no time zone), None when its fields are not a
    real date; release_time_text is what info shows either way. md5 is "ok", "mismatch" or
    "unchecked". unreadable (verify) says why the file could not be read, "" when it was.
    """

    file: str
    file_size: Optional[int]
    compression: str
    compressed_size: Optional[int]
    md5: str
    well_formed: bool
    problems: Tuple[str, ...]
    tag: Optional[str] = None
    head_size: Optional[int] = None
    version: Optional[int] = None
    release_time: Optional[datetime.datetime] = None
    release_time_text: Optional[str] = None
    chip: Optional[int] = None
    chip_name: Optional[str] = None
    loader_offset: Optional[int] = None
    loader_size: Optional[int] = None
    os_image_offset: Optional[int] = None
    os_image_size: Optional[int] = None
    high_mark: Optional[bool] = None
    os_type: Optional[int] = None
    os_size_mib: Optional[int] = None
    trailer_size: Optional[int] = None
    unreadable: str = ""

    @property
    def sound(self) -> bool:
        """Well formed, and no digest that disagrees with the trailer."""
        return self.well_formed and self.md5 != "mismatch"

    def to_dict(self) -> Dict[str, Any]:
        """The report as info --json gives it: the same keys in the same order."""
        report: Dict[str, Any] = {"file": self.file, "file_size": self.file_size,
                                  "compression": self.compression,
                                  "compressed_size": self.compressed_size}
        if self.tag is not None:
            for key in _HEAD_KEYS:
                report[key] = (self.release_time_text if key == "release_time"
                               else getattr(self, key))
        report.update(md5=self.md5, well_formed=self.well_formed, problems=list(self.problems))
        return report

    @classmethod
    def from_dict(cls, report: Dict[str, Any], unreadable: str = "") -> "Report":
        """The report of info --json's object."""
        values = {key: report.get(key) for key in ("file", "file_size", "compression",
                                                   "compressed_size", "md5", "well_formed")}
        values["problems"] = tuple(report.get("problems", ()))
        if "tag" in report:
            for key in _HEAD_KEYS:
                values[key] = report[key]
            text = report["release_time"]
            values["release_time_text"] = text
            try:
                values["release_time"] = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")
            except ValueError:
                values["release_time"] = None
        return cls(unreadable=unreadable, **values)


class _Event(ctypes.Structure):
    _fields_ = [("command", ctypes.c_int), ("step", ctypes.c_int), ("path", ctypes.c_char_p),
                ("done", ctypes.c_uint64), ("total", ctypes.c_uint64)]


_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Event), ctypes.c_void_p)


_LIBRARY_NAME = "libtolvane.2.dylib" if sys.platform == "darwin" else "libtolvane.so.2"


def _load() -> ctypes.CDLL:
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)
    for candidate in (os.environ.get("TOLVANE_LIBRARY"), here if os.path.exists(here) else None):
        if candidate:
            return ctypes.CDLL(candidate)
    return ctypes.CDLL(_LIBRARY_NAME)


def _declare(lib: ctypes.CDLL) -> None:
    p, s, i, u64 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint64
    report_out = ctypes.POINTER(ctypes.c_void_p)
    for name, restype, argtypes in [
        ("tolvane_context_new", p, []),
        ("tolvane_context_free", None, [p]),
        ("tolvane_set_event_callback", None, [p, _CALLBACK, p]),
        ("tolvane_cancel", None, [p]),
        ("tolvane_message", s, [p]),
        ("tolvane_last_cause", i, [p]),
        ("tolvane_last_errno", i, [p]),
        ("tolvane_cause_name", s, [i]),
        ("tolvane_options_new", p, []),
        ("tolvane_options_free", None, [p]),
        ("tolvane_options_set_string", i, [p, i, s]),
        ("tolvane_options_set_bool", i, [p, i, i]),
        ("tolvane_options_set_u64", i, [p, i, u64]),
        ("tolvane_pack", i, [p, p]),
        ("tolvane_last_digest", s, [p]),
        ("tolvane_last_image_size", u64, [p]),
        ("tolvane_unpack", i, [p, p]),
        ("tolvane_repack", i, [p, p]),
        ("tolvane_extract", i, [p, p]),
        ("tolvane_last_piece_path_count", ctypes.c_size_t, [p]),
        ("tolvane_last_piece_path", s, [p, ctypes.c_size_t]),
        ("tolvane_last_piece_size", u64, [p]),
        ("tolvane_info", i, [p, p, report_out]),
        ("tolvane_pack_args", i, [p, p]),
        ("tolvane_last_pack_arg_count", ctypes.c_size_t, [p]),
        ("tolvane_last_pack_arg", s, [p, ctypes.c_size_t]),
        ("tolvane_verify", i, [p, p, ctypes.POINTER(s), ctypes.c_size_t, report_out]),
        ("tolvane_inspect_head", i, [p, p, s, ctypes.c_size_t, u64, report_out]),
        ("tolvane_report_json", s, [p]),
        ("tolvane_report_count", ctypes.c_size_t, [p]),
        ("tolvane_report_image", p, [p, ctypes.c_size_t]),
        ("tolvane_report_free", None, [p]),
        ("tolvane_image_get_string", i, [p, i, ctypes.POINTER(s)]),
        ("tolvane_image_problem_count", ctypes.c_size_t, [p]),
        ("tolvane_image_problem", s, [p, ctypes.c_size_t]),
        ("tolvane_version", s, []),
        ("tolvane_version_number", i, []),
    ]:
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


_lib = _load()
_declare(_lib)
_FINISHED = object()


def _text(raw: Optional[bytes]) -> str:
    return os.fsdecode(raw) if raw is not None else ""


def _path(value: Any, name: str) -> bytes:
    """value as the bytes of a path: str, bytes or os.PathLike, without a NUL."""
    try:
        raw = os.fsencode(value)
    except TypeError:
        raise TypeError(f"{name} must be str, bytes or os.PathLike, not "
                        f"{type(value).__name__}") from None
    if b"\0" in raw:
        raise ValueError(f"{name}: embedded null byte")
    return raw


def _string(value: Any, name: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{name}: embedded null byte")
    return value.encode()


def _flag(value: Any, name: str) -> bool:
    # A string such as "no" is true to bool(): only True and False say yes or no.
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be bool, not {type(value).__name__}")
    return value


def _set_release_time(options: "_Options", value: Any, epoch: Any) -> None:
    """release_time as a datetime or "YYYY-MM-DDTHH:MM:SS", release_epoch as seconds since 1970
    in UTC (SOURCE_DATE_EPOCH); None leaves each unset. An int is never taken for a time: 20240506
    would be a day in 1970."""
    time = _release_time(value)
    if time is not None:
        options.string(_OPT_RELEASE_TIME, time)
    if epoch is None:
        return
    if isinstance(epoch, bool) or not isinstance(epoch, int):
        raise TypeError(f"release_epoch must be int, not {type(epoch).__name__}")
    if not 0 <= epoch < 2**64:
        raise ValueError(f"release_epoch must be from 0 seconds since 1970, not {epoch}")
    options.u64(_OPT_RELEASE_EPOCH, epoch)


def _release_time(value: Any) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        # Four digits for every year, as the command line takes them: strftime's %Y gives
        # "999" for the year 999 on glibc.
        return (f"{value.year:04d}-{value.month:02d}-{value.day:02d}T{value.hour:02d}:"
                f"{value.minute:02d}:{value.second:02d}").encode()
    return _string(value, "release_time")


def _progress(progress: Any) -> Optional[Callable[[Event], Any]]:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    return progress


class _Options:
    """A tolvane_options object, set key by key."""

    def __init__(self) -> None:
        self.handle = _lib.tolvane_options_new()
        if not self.handle:
            raise MemoryError("cannot make libtolvane options")

    def string(self, key: int, value: bytes) -> "_Options":
        return self._check(_lib.tolvane_options_set_string(self.handle, key, value))

    def boolean(self, key: int, value: bool) -> "_Options":
        return self._check(_lib.tolvane_options_set_bool(self.handle, key, 1 if value else 0))

    def u64(self, key: int, value: int) -> "_Options":
        return self._check(_lib.tolvane_options_set_u64(self.handle, key, value))

    def _check(self, status: int) -> "_Options":
        if status != _OK:
            raise ValueError(f"libtolvane refused an option (status {status})")
        return self

    def __del__(self) -> None:
        if getattr(self, "handle", None):
            _lib.tolvane_options_free(self.handle)
            self.handle = None


_COMPLETED_NOTE = ("tolvane: the call had completed when this was raised (at its ok event): "
                   "its outputs have their new contents; the exception's tolvane_result holds "
                   "what the call returns")


def _say_completed(raised: BaseException, value: Any) -> None:
    """Marks an exception raised after the call completed: a note for the traceback, and
    tolvane_completed and tolvane_result for the caller."""
    if hasattr(raised, "add_note"):
        raised.add_note(_COMPLETED_NOTE)
    try:
        setattr(raised, "tolvane_completed", True)
        setattr(raised, "tolvane_result", value)
    except AttributeError:
        pass


class _Call:
    """One call on a thread of its own, so that the calling thread stays free to take Ctrl-C
    (also while the call is blocked reading) and turns it into a cancel. Events are handed to
    the calling thread and the call waits until the progress callback has seen each."""

    def __init__(self, progress: Optional[Callable[[Event], Any]]) -> None:
        self.context = _lib.tolvane_context_new()
        if not self.context:
            raise MemoryError("cannot make a libtolvane context")
        self.progress = progress
        # SimpleQueue, not Queue: Queue's lock is taken and released in Python code, and a
        # Ctrl-C raised between the two left it taken, so that the calling thread and the
        # call's thread then waited on it for ever (about one interrupt in 300 under load).
        self.events: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.seen: "queue.SimpleQueue[None]" = queue.SimpleQueue()
        self.stopping = False
        self.callback = _CALLBACK(self._event)
        if progress is not None:
            _lib.tolvane_set_event_callback(self.context, self.callback, None)

    def _event(self, event: Any, _user_data: Any) -> None:
        # On the call's thread.
        if self.stopping:
            return
        e = event.contents
        self.events.put(Event(_COMMANDS.get(e.command, str(e.command)),
                              _STEPS.get(e.step, str(e.step)), _text(e.path), e.done, e.total))
        self.seen.get()

    def run(self, function: Callable[..., int], *args: Any,
            result: Optional[Callable[[], Any]] = None) -> None:
        """Runs function(context, *args) and raises what it failed with. An exception from
        progress, or a Ctrl-C, that came when the call could no longer stop (at its ok event,
        once the outputs had their names) is raised saying so, with the call's result."""
        outcome: List[int] = []

        def work() -> None:
            try:
                # Signals go to the calling thread, which turns them into a cancel.
                signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
                outcome.append(function(self.context, *args))
            finally:
                self.events.put(_FINISHED)

        raised: Optional[BaseException] = None
        thread = threading.Thread(target=work, name="tolvane call", daemon=True)
        try:
            thread.start()
            raised = self._relay()
        except BaseException as error:  # noqa: B036 - a Ctrl-C between two steps of the relay
            raised = error
            self._stop()
        # The caller goes on (or the process ends) only once the call has ended and cleaned
        # up what it wrote; a Ctrl-C meanwhile repeats the cancel.
        while thread.ident is not None:
            try:
                thread.join()
                break
            except BaseException as error:  # noqa: B036
                raised = raised or error
                self._stop()
        if raised is not None:
            if outcome and outcome[0] == _OK:
                _say_completed(raised, result() if result is not None else None)
            raise raised
        self.check(outcome[0] if outcome else _FAILED)

    def _relay(self) -> Optional[BaseException]:
        """Hands the call's events to the progress callback until the call has finished. The
        first exception (a Ctrl-C, or one the callback raised) cancels the call and is given
        back. Python raises a Ctrl-C where it checks for signals, also outside the try here
        (where the loop jumps back): run() catches that one."""
        raised: Optional[BaseException] = None
        owed = False  # a reply to the callback waiting on the call's thread
        while True:
            try:
                if owed:
                    # Put first: a Ctrl-C between the two lines may repeat the reply, which
                    # is harmless, but must never lose it.
                    self.seen.put(None)
                    owed = False
                item = self.events.get(timeout=0.1)
                if item is _FINISHED:
                    return raised
                owed = True
                if raised is None and self.progress is not None:
                    self.progress(item)
            except queue.Empty:
                pass
            except BaseException as error:  # noqa: B036 - Ctrl-C must cancel the call too
                if raised is None:
                    raised = error
                    self._stop()

    def _stop(self) -> None:
        """Cancels the call; a callback waiting for its reply goes on, and no more are made.
        The cancel comes first: released before it, the call could finish and commit."""
        self.stopping = True
        _lib.tolvane_cancel(self.context)
        self.seen.put(None)

    def check(self, status: int) -> None:
        if status == _OK:
            return
        line = _text(_lib.tolvane_message(self.context))
        if status == _CANCELLED:
            raise Cancelled(line)
        if status == _INVALID_ARGUMENT:
            raise InvalidArgument(line)
        cause = _text(_lib.tolvane_cause_name(_lib.tolvane_last_cause(self.context)))
        errno = _lib.tolvane_last_errno(self.context) or None
        raise _ERRORS.get(cause, Error)(line, errno)

    def packed(self, output: bytes) -> PackResult:
        """What the pack or repack that succeeded on this context wrote to output."""
        return PackResult(_text(output), int(_lib.tolvane_last_image_size(self.context)),
                          _text(_lib.tolvane_last_digest(self.context)))

    def pieces(self) -> List[str]:
        """The files the unpack or extract that succeeded on this context wrote."""
        count = _lib.tolvane_last_piece_path_count(self.context)
        return [_text(_lib.tolvane_last_piece_path(self.context, index)) for index in range(count)]

    def unpacked(self) -> UnpackResult:
        return UnpackResult(*self.pieces())

    def extracted(self) -> ExtractResult:
        return ExtractResult(self.pieces()[0], int(_lib.tolvane_last_piece_size(self.context)))

    def __enter__(self) -> "_Call":
        return self

    def __exit__(self, *_: Any) -> None:
        _lib.tolvane_context_free(self.context)


def _reports(report: ctypes.c_void_p) -> List[Report]:
    try:
        parsed = json.loads(_lib.tolvane_report_json(report).decode("utf-8", "replace"))
        objects = parsed if isinstance(parsed, list) else [parsed]
        reports = []
        for index, found in enumerate(objects):
            image = _lib.tolvane_report_image(report, index)

            def text_field(field: int) -> Optional[str]:
                value = ctypes.c_char_p()
                has = _lib.tolvane_image_get_string(image, field, ctypes.byref(value)) == _OK
                return _text(value.value) if has else None

            # The JSON holds text only: a path that is not UTF-8 comes from the fields, as
            # os.fsdecode gives every path the module returns, so that it names the file.
            found["file"] = text_field(_FIELD_FILE)
            found["problems"] = [_text(_lib.tolvane_image_problem(image, i))
                                 for i in range(_lib.tolvane_image_problem_count(image))]
            reports.append(Report.from_dict(found, text_field(_FIELD_UNREADABLE) or ""))
        return reports
    finally:
        _lib.tolvane_report_free(report)


def pack(chip: str, loader: PathArg, os_image: PathArg, output: PathArg, *,
         non_android_os: bool = False,
         release_time: Union[str, datetime.datetime, None] = None,
         release_epoch: Optional[int] = None,
         sync: bool = False, force: bool = False,
         progress: Optional[Callable[[Event], Any]] = None) -> PackResult:
    """Writes the update image output from loader and os_image for the chip named chip.

    output "-" writes the image to standard output (force: even when it is a terminal).
    release_time: a datetime (its calendar fields are recorded; no time zone) or
    "YYYY-MM-DDTHH:MM:SS"; or release_epoch, seconds since 1970 in UTC (the value of
    SOURCE_DATE_EPOCH, which the module does not read itself); neither for the local clock. sync: the image is flushed to the device
    before the call returns. progress: called with each Event, on the calling thread.

    Returns the PackResult: the output, the image's size and its trailer. Raises an Error
    subclass when the image cannot be made; the old output, if any, stays as it was.
    """
    options = _Options()
    options.string(_OPT_CHIP, _string(chip, "chip"))
    options.string(_OPT_LOADER, _path(loader, "loader"))
    options.string(_OPT_OS_IMAGE, _path(os_image, "os_image"))
    output_path = _path(output, "output")
    options.string(_OPT_OUTPUT, output_path)
    options.boolean(_OPT_NON_ANDROID_OS, _flag(non_android_os, "non_android_os"))
    options.boolean(_OPT_SYNC, _flag(sync, "sync")).boolean(_OPT_FORCE, _flag(force, "force"))
    _set_release_time(options, release_time, release_epoch)
    with _Call(_progress(progress)) as call:
        call.run(_lib.tolvane_pack, options.handle, result=lambda: call.packed(output_path))
        return call.packed(output_path)


def unpack(update_image: PathArg, output: PathArg, *, sync: bool = False,
           progress: Optional[Callable[[Event], Any]] = None) -> UnpackResult:
    """Writes boot.bin, firmware.img and md5.bin of update_image into the directory output.

    update_image "-" reads standard input. All three take their names together or not at all.
    Returns the UnpackResult: the three paths written.
    """
    options = _Options()
    options.string(_OPT_UPDATE_IMAGE, _path(update_image, "update_image"))
    options.string(_OPT_OUTPUT, _path(output, "output")).boolean(_OPT_SYNC, _flag(sync, "sync"))
    with _Call(_progress(progress)) as call:
        call.run(_lib.tolvane_unpack, options.handle, result=call.unpacked)
        return call.unpacked()


def repack(update_image: PathArg, output: PathArg, *, chip: Optional[str] = None,
           release_time: Union[str, datetime.datetime, None] = None,
           release_epoch: Optional[int] = None,
           non_android_os: Optional[bool] = None, sync: bool = False, force: bool = False,
           accept_mismatch: bool = False,
           progress: Optional[Callable[[Event], Any]] = None) -> PackResult:
    """Writes update_image again to output with the given head fields changed.

    What unpack and then pack with the image's own pack options and these changes write; None
    keeps a field. output may be update_image itself. Returns the PackResult, as pack does.
    An image whose MD5 digest does not match its trailer raises NotAnImage unless
    accept_mismatch is true: then it is resealed as it is.
    """
    options = _Options()
    options.string(_OPT_UPDATE_IMAGE, _path(update_image, "update_image"))
    output_path = _path(output, "output")
    options.string(_OPT_OUTPUT, output_path)
    options.boolean(_OPT_SYNC, _flag(sync, "sync")).boolean(_OPT_FORCE, _flag(force, "force"))
    options.boolean(_OPT_ACCEPT_MISMATCH, _flag(accept_mismatch, "accept_mismatch"))
    if chip is not None:
        options.string(_OPT_CHIP, _string(chip, "chip"))
    _set_release_time(options, release_time, release_epoch)
    if non_android_os is not None:
        options.boolean(_OPT_NON_ANDROID_OS if _flag(non_android_os, "non_android_os")
                        else _OPT_ANDROID_OS, True)
    with _Call(_progress(progress)) as call:
        call.run(_lib.tolvane_repack, options.handle, result=lambda: call.packed(output_path))
        return call.packed(output_path)


def extract(update_image: PathArg, piece: str, output: PathArg, *, sync: bool = False,
            force: bool = False, accept_mismatch: bool = False,
            progress: Optional[Callable[[Event], Any]] = None) -> ExtractResult:
    """Writes one piece of update_image ("loader", "os_image" or "trailer") to output.

    The piece is the file unpack writes for it; output "-" is standard output. An image read
    whole (the trailer from a stream) whose MD5 digest does not match its trailer raises
    NotAnImage unless accept_mismatch is true. Returns the ExtractResult: the output and the
    piece's size.
    """
    options = _Options()
    options.string(_OPT_UPDATE_IMAGE, _path(update_image, "update_image"))
    options.string(_OPT_PIECE, _string(piece, "piece"))
    options.string(_OPT_OUTPUT, _path(output, "output"))
    options.boolean(_OPT_SYNC, _flag(sync, "sync")).boolean(_OPT_FORCE, _flag(force, "force"))
    options.boolean(_OPT_ACCEPT_MISMATCH, _flag(accept_mismatch, "accept_mismatch"))
    with _Call(_progress(progress)) as call:
        call.run(_lib.tolvane_extract, options.handle, result=call.extracted)
        return call.extracted()


def info(update_image: PathArg, *, report_unreadable: bool = False,
         progress: Optional[Callable[[Event], Any]] = None) -> Report:
    """The report of update_image, as `tolvane info` gives it.

    An image that is not sound is a report (its well_formed, md5 and problems say why); a file
    that cannot be found or read raises an Error subclass, or with report_unreadable is a
    report as verify gives it (its one problem the line, its unreadable the reason), as
    `tolvane info --json` prints it.
    """
    options = _Options().string(_OPT_UPDATE_IMAGE, _path(update_image, "update_image"))
    options.boolean(_OPT_REPORT_UNREADABLE, _flag(report_unreadable, "report_unreadable"))
    with _Call(_progress(progress)) as call:
        report = ctypes.c_void_p()
        call.run(_lib.tolvane_info, options.handle, ctypes.byref(report),
                 result=lambda: _reports(report)[0])
        return _reports(report)[0]


def pack_args(update_image: PathArg) -> List[str]:
    """The pack options that rebuild update_image from its unpacked pieces, word by word, as
    `tolvane info --pack_args` prints them (["--chip", "QV86", "--release_time", ...]).

    An image that pack would not write raises NotAnImage, whose line says why.
    """
    options = _Options().string(_OPT_UPDATE_IMAGE, _path(update_image, "update_image"))

    def words() -> List[str]:
        count = _lib.tolvane_last_pack_arg_count(call.context)
        return [_text(_lib.tolvane_last_pack_arg(call.context, index)) for index in range(count)]

    with _Call(None) as call:
        call.run(_lib.tolvane_pack_args, options.handle, result=words)
        return words()


def verify(update_images: Union[PathArg, Iterable[PathArg]], *, jobs: int = 0,
           progress: Optional[Callable[[Event], Any]] = None) -> List[Report]:
    """Checks every image, jobs at a time (0: one a processor), and returns one Report per
    image in the order given. One path (a str, bytes or os.PathLike) is one image. An image
    that cannot be read is a report that is not well formed; its one problem is the line info
    gives for it, and its unreadable says why.
    """
    if isinstance(update_images, (str, bytes, os.PathLike)):
        update_images = [update_images]
    try:
        given = list(update_images)
    except TypeError:
        raise TypeError("update_images must be a path or an iterable of paths, not "
                        f"{type(update_images).__name__}") from None
    paths = [_path(path, f"update_images[{index}]") for index, path in enumerate(given)]
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError(f"jobs must be int, not {type(jobs).__name__}")
    if not 0 <= jobs <= _MOST_JOBS:
        raise ValueError(f"jobs must be from 0 to {_MOST_JOBS}, not {jobs}")
    options = _Options().u64(_OPT_JOBS, jobs)
    with _Call(_progress(progress)) as call:
        report = ctypes.c_void_p()
        call.run(_lib.tolvane_verify, options.handle, (ctypes.c_char_p * len(paths))(*paths),
                 len(paths), ctypes.byref(report), result=lambda: _reports(report))
        return _reports(report)


def inspect_head(data: Union[bytes, bytearray, memoryview],
                 file_size: Optional[int] = None) -> Report:
    """The head and layout of an image held in memory.

    data: the first bytes of the image (at least the 102 of the head); file_size: the size of
    the whole image, len(data) when not given. The digest is not checked (md5 "unchecked").
    """
    data = bytes(data)
    size = len(data) if file_size is None else file_size
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"file_size must be int, not {type(size).__name__}")
    with _Call(None) as call:
        report = ctypes.c_void_p()
        call.check(_lib.tolvane_inspect_head(call.context, None, data, len(data), size,
                                             ctypes.byref(report)))
        return _reports(report)[0]


def version() -> str:
    """The library's version as text, as tolvane --version shows it."""
    return _lib.tolvane_version().decode()


def version_number() -> int:
    """The library's version as MAJOR * 10000 + MINOR * 100 + PATCH, to compare with."""
    return int(_lib.tolvane_version_number())


# The version of the library the module drives: CMakeLists.txt's project() states it, and the
# library is built with it (pip's metadata takes it from there too).
__version__: str = version()
