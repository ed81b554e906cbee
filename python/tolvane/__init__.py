"""tolvane: make (pack), take apart (unpack) and inspect (info) update images from Python.

The work is done by libtolvane, reached through ctypes: the shared library beside this module,
the one named by the TOLVANE_LIBRARY environment variable (for a build tree), or the installed
libtolvane.so.1. A call that cannot do its job raises tolvane.Error with the line the command
line prints. An exception in a progress callback (Ctrl-C included) is raised again when the
call returns; raised while the call still copies or digests, it cancels the call, which then
leaves no partial or temporary file behind.
"""

import collections
import ctypes
import json
import os

__all__ = ["Error", "Cancelled", "Event", "pack", "unpack", "info", "verify", "inspect_head",
           "version"]

_OK, _FAILED, _CANCELLED, _INVALID_ARGUMENT = 0, 1, 2, 3
_COMMANDS = {0: "pack", 1: "unpack", 2: "info", 3: "verify"}
_STEPS = {0: "start", 1: "writing_head", 2: "writing_file", 3: "digesting", 4: "progress",
          5: "ok", 6: "checked"}


class Error(Exception):
    """A call that could not do its job; line is what the command line prints for it."""

    def __init__(self, line):
        super().__init__(line)
        self.line = line


class Cancelled(Error):
    """A call stopped by its callback; nothing was left behind."""


# command: "pack", "unpack", "info" or "verify"; step: "start", "writing_head",
# "writing_file", "digesting", "progress", "ok" or "checked"; path: the file the step is about,
# or ""; done and total: bytes for writing_file, digesting and progress, images for checked.
Event = collections.namedtuple("Event", "command step path done total")


class _Event(ctypes.Structure):
    _fields_ = [("command", ctypes.c_int), ("step", ctypes.c_int), ("path", ctypes.c_char_p),
                ("done", ctypes.c_uint64), ("total", ctypes.c_uint64)]


_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Event), ctypes.c_void_p)


def _load():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libtolvane.so.1")
    for candidate in (os.environ.get("TOLVANE_LIBRARY"), here if os.path.exists(here) else None):
        if candidate:
            return ctypes.CDLL(candidate)
    return ctypes.CDLL("libtolvane.so.1")


_lib = _load()
_lib.tolvane_context_new.restype = ctypes.c_void_p
_lib.tolvane_context_free.argtypes = [ctypes.c_void_p]
_lib.tolvane_set_event_callback.argtypes = [ctypes.c_void_p, _CALLBACK, ctypes.c_void_p]
_lib.tolvane_cancel.argtypes = [ctypes.c_void_p]
_lib.tolvane_message.argtypes = [ctypes.c_void_p]
_lib.tolvane_message.restype = ctypes.c_char_p
_lib.tolvane_pack.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 4 + [ctypes.c_int,
                                                                         ctypes.c_char_p]
_lib.tolvane_last_digest.argtypes = [ctypes.c_void_p]
_lib.tolvane_last_digest.restype = ctypes.c_char_p
_lib.tolvane_unpack.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
_lib.tolvane_info.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
_lib.tolvane_verify.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t,
                                ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p)]
_lib.tolvane_inspect_head.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                      ctypes.c_uint64, ctypes.POINTER(ctypes.c_void_p)]
_lib.tolvane_report_json.argtypes = [ctypes.c_void_p]
_lib.tolvane_report_json.restype = ctypes.c_char_p
_lib.tolvane_report_free.argtypes = [ctypes.c_void_p]
_lib.tolvane_version.restype = ctypes.c_char_p


def _text(raw):
    return os.fsdecode(raw) if raw is not None else ""


class _Call:
    """One context for one call, with the callback that turns C events into Events."""

    def __init__(self, progress):
        self.context = _lib.tolvane_context_new()
        if not self.context:
            raise MemoryError("cannot make a libtolvane context")
        self.progress = progress
        self.raised = None
        self.callback = _CALLBACK(self._event)
        _lib.tolvane_set_event_callback(self.context, self.callback, None)

    def _event(self, event, _user_data):
        if self.raised is not None:
            return
        try:
            if self.progress is not None:
                e = event.contents
                self.progress(Event(_COMMANDS.get(e.command, str(e.command)),
                                    _STEPS.get(e.step, str(e.step)), _text(e.path), e.done,
                                    e.total))
        except BaseException as raised:  # noqa: B036 - Ctrl-C must cancel the copy too
            self.raised = raised
            _lib.tolvane_cancel(self.context)

    def check(self, status):
        if self.raised is not None:
            raise self.raised
        if status == _OK:
            return
        line = _text(_lib.tolvane_message(self.context))
        if status == _CANCELLED:
            raise Cancelled(line)
        if status == _INVALID_ARGUMENT:
            raise ValueError(line)
        raise Error(line)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        _lib.tolvane_context_free(self.context)


def pack(chip, loader, os_image, output, *, non_android_os=False, release_time=None,
         progress=None):
    """Writes the update image output from loader and os_image for the chip named chip.

    release_time: "YYYY-MM-DDTHH:MM:SS", or None for the local clock. progress: called with
    each Event. Returns the trailer written: the MD5 of the image, 32 hexadecimal characters.
    """
    with _Call(progress) as call:
        status = _lib.tolvane_pack(call.context, os.fsencode(chip), os.fsencode(loader),
                                   os.fsencode(os_image), os.fsencode(output),
                                   1 if non_android_os else 0,
                                   release_time.encode() if release_time is not None else None)
        call.check(status)
        return _text(_lib.tolvane_last_digest(call.context))


def unpack(update_image, output, *, progress=None):
    """Writes boot.bin, firmware.img and md5.bin of update_image into the directory output."""
    with _Call(progress) as call:
        call.check(_lib.tolvane_unpack(call.context, os.fsencode(update_image),
                                       os.fsencode(output)))


def info(update_image, *, progress=None):
    """The report of `tolvane info --json` as a dict. An image that is not sound is a report
    (its "well_formed", "md5" and "problems" say why); a file that cannot be read raises Error.
    """
    with _Call(progress) as call:
        report = ctypes.c_void_p()
        call.check(_lib.tolvane_info(call.context, os.fsencode(update_image),
                                     ctypes.byref(report)))
        return _report(report)


def _report(report):
    try:
        return json.loads(_lib.tolvane_report_json(report).decode("utf-8", "replace"))
    finally:
        _lib.tolvane_report_free(report)


def verify(update_images, *, jobs=0, progress=None):
    """Checks every image, jobs at a time (0: one a processor), and returns one dict per image
    with info --json's keys, in the order given. An image that cannot be read is a report that
    is not well formed; its one problem is the line info gives for it.
    """
    paths = [os.fsencode(path) for path in update_images]
    with _Call(progress) as call:
        report = ctypes.c_void_p()
        call.check(_lib.tolvane_verify(call.context, (ctypes.c_char_p * len(paths))(*paths),
                                       len(paths), jobs, ctypes.byref(report)))
        return _report(report)


def inspect_head(data, file_size=None):
    """The head and layout of an image held in memory, as a dict with info --json's keys.

    data: the first bytes of the image (at least the 102 of the head); file_size: the size of
    the whole image, len(data) when not given. The digest is not checked ("md5": "unchecked").
    """
    data = bytes(data)
    with _Call(None) as call:
        report = ctypes.c_void_p()
        call.check(_lib.tolvane_inspect_head(call.context, data, len(data),
                                             len(data) if file_size is None else file_size,
                                             ctypes.byref(report)))
        return _report(report)


def version():
    """The library's version, "1.1"."""
    return _lib.tolvane_version().decode()
