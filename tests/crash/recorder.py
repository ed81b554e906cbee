# SPDX-License-Identifier: MIT
"""Records what a command asks of the file system, as a list of operations on persistent state.

The command runs under `strace -f -X raw -yy -xx`: strace sees every system call of every thread,
whichever library issued it, with no change to the program or its build; `-X raw` prints flags as
numbers and `-xx` every string as hex escapes, so one small parser reads every line exactly, and
`-s` large enough keeps whole write buffers, so the data of each write is known byte for byte.
An LD_PRELOAD shim would miss calls made inside other libraries and by raw syscall(2).

The parser replays the calls on a model of the directories under the scenario's root: it tracks
descriptors, their file positions and which inode each names, and emits only the operations that
change persistent state (see Op). A call on the root that it cannot model fails the recording,
so that a change of the program never goes unmodelled silently.
"""

from __future__ import annotations

import dataclasses
import os
import re
import subprocess
from typing import Optional

O_CREAT, O_EXCL, O_TRUNC, O_APPEND = 0o100, 0o200, 0o1000, 0o2000
O_DIRECTORY, O_TMPFILE_BIT = 0o200000, 0o20000000
AT_FDCWD = -100
AT_SYMLINK_FOLLOW, AT_EMPTY_PATH, AT_REMOVEDIR = 0x400, 0x1000, 0x200
RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2
SYNC_FILE_RANGE_WRITE = 2
CLONE_FILES = 0x400

TRACED_CALLS = (
    "open,openat,creat,close,dup,dup2,dup3,fcntl,read,pread64,readv,write,pwrite64,writev,"
    "pwritev,pwritev2,lseek,copy_file_range,sendfile,splice,ftruncate,truncate,fallocate,"
    "fsync,fdatasync,sync_file_range,sync,syncfs,link,linkat,symlink,symlinkat,rename,"
    "renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,mknod,mknodat,mmap,clone,clone3,"
    "fork,vfork"
)


@dataclasses.dataclass
class Op:
    """One operation on persistent state. Paths are (directory, name), relative to the root.

    kind: tmpfile (an inode with no name), create, link, rename, unlink: names;
          write, truncate: an inode's data; fsync, fdatasync, sync_file_range: flushes of an
          inode; fsync_dir: a flush of a directory; sync: of everything;
          stdout: a line the command printed (for "ok.").
    """

    kind: str
    inode: Optional[int] = None
    path: Optional[tuple] = None
    to: Optional[tuple] = None  # rename: the destination
    flags: int = 0
    offset: int = 0
    data: bytes = b""
    size: int = 0
    replaced: Optional[int] = None  # rename: the inode at the destination before it
    text: str = ""

    def is_name_op(self) -> bool:
        return self.kind in ("tmpfile", "create", "link", "rename", "unlink")

    def is_data_op(self) -> bool:
        return self.kind in ("write", "truncate")

    def names(self) -> set:
        return {p for p in (self.path, self.to) if p is not None and self.kind != "tmpfile"}

    def describe(self) -> str:
        def at(p):
            return "/".join(x for x in p if x) if p else "?"

        if self.kind == "write":
            return f"write inode {self.inode} [{self.offset}, {self.offset + len(self.data)})"
        if self.kind == "truncate":
            return f"truncate inode {self.inode} to {self.size}"
        if self.kind in ("fsync", "fdatasync", "sync_file_range"):
            return f"{self.kind} inode {self.inode}"
        if self.kind == "fsync_dir":
            return f"fsync directory {self.path[0] or '.'}"
        if self.kind == "rename":
            how = {RENAME_EXCHANGE: " (exchange)", RENAME_NOREPLACE: " (noreplace)"}
            return f"rename {at(self.path)} -> {at(self.to)}{how.get(self.flags, '')}"
        if self.kind == "stdout":
            return f"stdout {self.text.strip()!r}"
        if self.kind == "tmpfile":
            return f"tmpfile inode {self.inode} in {self.path[0] or '.'}"
        if self.kind == "sync":
            return "sync"
        return f"{self.kind} {at(self.path)} (inode {self.inode})"


@dataclasses.dataclass
class Trace:
    ops: list
    before: dict  # relative path -> bytes, every regular file under the root before the run
    after: dict  # the same after the run
    inodes_before: dict  # relative path -> inode number of the replay
    stdout: str
    returncode: int


class UnmodelledCall(Exception):
    pass


# --- the strace line grammar -----------------------------------------------------------------

LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^([a-z0-9_]+)\((.*)\)\s+=\s+(.*)$", re.S)


def unhex(text: str) -> bytes:
    return bytes(int(text[i + 2 : i + 4], 16) for i in range(0, len(text), 4))


def split_arguments(text: str) -> list:
    """Splits at the commas outside quotes, brackets and <...> decorations (which follow a
    descriptor's number or another decoration's text; a bare ">" as in clone3's "=>" is none)."""
    parts, depth, angles, start, quoted = [], 0, 0, 0, False
    for i, c in enumerate(text):
        if quoted:
            quoted = c != '"' or text[i - 1] == "\\"
        elif c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and i > 0 and (text[i - 1].isalnum() or text[i - 1] in ">-"):
            angles += 1
        elif c == ">" and angles > 0:
            angles -= 1
        elif c == "," and depth == 0 and angles == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


FALLOC_FL_KEEP_SIZE = 0x01  # strace -X raw prints the mode as a number


def number(arg: str) -> int:
    """A number argument, without its <path> decoration."""
    arg = arg.split("<", 1)[0].strip()
    return int(arg, 0)


def string(arg: str) -> bytes:
    if arg.endswith('"...'):
        raise UnmodelledCall("a string was cut short: raise strace's -s")
    match = re.fullmatch(r'"((?:\\x[0-9a-f]{2})*)"', arg)
    if not match:
        raise UnmodelledCall(f"not a string: {arg[:60]}")
    return unhex(match.group(1))


def calls(lines):
    """(pid, name, arguments, result) of each finished call, in the order they finished."""
    pending = {}
    for raw in lines:
        match = LINE.match(raw.rstrip("\n"))
        if not match:
            continue
        pid, rest = int(match.group(1)), match.group(2)
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"^<\.\.\. [a-z0-9_]+ resumed>(.*)$", rest)
        if resumed:
            rest = pending.pop(pid, "") + resumed.group(1)
        call = CALL.match(rest)
        if call:
            yield pid, call.group(1), split_arguments(call.group(2)), call.group(3)


# --- the replay ------------------------------------------------------------------------------


class Replay:
    """Follows the calls on a model of the root's directories and emits the operations."""

    def __init__(self, root: str, cwd: str, before: dict):
        self.root = os.path.realpath(root)
        self.cwd = os.path.realpath(cwd)
        self.names = {}  # (directory, name) -> inode
        self.contents = {}  # inode -> bytearray
        self.next_inode = 1
        for relative, data in before.items():
            inode = self.new_inode(data)
            self.names[os.path.split(relative)] = inode
        self.inodes_before = {"/".join(k).lstrip("/"): v for k, v in self.names.items()}
        self.fds = {}  # fd -> ("file", inode, position, append) or ("dir", directory)
        self.ops = []

    def new_inode(self, data=b""):
        inode = self.next_inode
        self.next_inode += 1
        self.contents[inode] = bytearray(data)
        return inode

    def relative(self, dirfd: int, path: bytes) -> Optional[tuple]:
        """(directory, name) under the root, or None for a path elsewhere."""
        text = os.fsdecode(path)
        if not text.startswith("/"):
            if dirfd == AT_FDCWD:
                base = self.cwd
            else:
                entry = self.fds.get(dirfd)
                if entry is None or entry[0] != "dir":
                    return None
                base = os.path.join(self.root, entry[1])
            text = os.path.join(base, text)
        text = os.path.normpath(text)
        if text != self.root and not text.startswith(self.root + "/"):
            return None
        relative = os.path.relpath(text, self.root)
        return os.path.split("" if relative == "." else relative)

    def emit(self, op: Op):
        self.ops.append(op)

    def file_fd(self, fd: int):
        entry = self.fds.get(fd)
        return entry if entry is not None and entry[0] == "file" else None

    def write_at(self, inode: int, offset: int, data: bytes):
        content = self.contents[inode]
        if len(content) < offset:
            content.extend(b"\0" * (offset - len(content)))
        content[offset : offset + len(data)] = data
        self.emit(Op("write", inode=inode, offset=offset, data=bytes(data)))

    def call(self, name: str, args: list, result: str):
        ret_text = result.split(" ", 1)[0]
        if ret_text == "?":
            return
        ret = number(ret_text)
        if ret < 0 and name not in ("lseek",):
            return  # a failed call changes nothing
        handler = getattr(self, "on_" + name, None)
        if handler is not None:
            handler(args, ret)

    # Opening and closing.
    def open_path(self, dirfd: int, path: bytes, flags: int, ret: int):
        where = self.relative(dirfd, path)
        if where is None:
            self.fds.pop(ret, None)
            return
        if flags & O_TMPFILE_BIT:
            directory = os.path.join(*where) if where[1] else where[0]
            inode = self.new_inode()
            self.emit(Op("tmpfile", inode=inode, path=(directory, "")))
            self.fds[ret] = ["file", inode, 0, False]
            return
        if flags & O_DIRECTORY or (where not in self.names and self.is_directory(where)):
            self.fds[ret] = ["dir", os.path.join(*where) if where[1] else where[0]]
            return
        inode = self.names.get(where)
        if inode is None:
            if not flags & O_CREAT:
                raise UnmodelledCall(f"opened a file the replay does not know: {where}")
            inode = self.new_inode()
            self.names[where] = inode
            self.emit(Op("create", inode=inode, path=where))
        elif flags & O_TRUNC and self.contents[inode]:
            self.contents[inode] = bytearray()
            self.emit(Op("truncate", inode=inode, size=0))
        self.fds[ret] = ["file", inode, 0, bool(flags & O_APPEND)]

    def is_directory(self, where: tuple) -> bool:
        joined = "/".join(x for x in where if x)
        return where == ("", "") or any(
            d == joined or d.startswith(joined + "/") for d, _ in self.names
        ) or os.path.isdir(os.path.join(self.root, joined))

    def on_openat(self, args, ret):
        self.open_path(number(args[0]), string(args[1]), number(args[2]), ret)

    def on_open(self, args, ret):
        self.open_path(AT_FDCWD, string(args[0]), number(args[1]), ret)

    def on_creat(self, args, ret):
        self.open_path(AT_FDCWD, string(args[0]), O_CREAT | O_TRUNC, ret)

    def on_close(self, args, ret):
        self.fds.pop(number(args[0]), None)

    def refuse_on_root_fd(self, args, what):
        fd = number(args[0])
        if fd in self.fds:
            raise UnmodelledCall(f"{what} on a descriptor under the root")

    def on_dup(self, args, ret):
        self.refuse_on_root_fd(args, "dup")

    on_dup2 = on_dup3 = on_dup

    def on_fcntl(self, args, ret):
        # F_DUPFD, F_DUPFD_CLOEXEC: the new descriptor shares the open file description, and
        # with it the position (one entry, shared).
        if number(args[1]) in (0, 1030) and number(args[0]) in self.fds:
            self.fds[ret] = self.fds[number(args[0])]

    def on_mmap(self, args, ret):
        fd, shared = number(args[4]), number(args[3]) & 1
        if shared and fd in self.fds:
            raise UnmodelledCall("a shared mapping of a file under the root")

    def on_clone(self, args, ret):
        flags = next((number(a.split("=", 1)[1]) for a in args if a.startswith("flags=")), 0)
        if not flags & CLONE_FILES and self.fds:
            raise UnmodelledCall("a child with its own descriptor table")

    def on_clone3(self, args, ret):
        match = re.search(r"flags=(0x[0-9a-f]+|\d+)", args[0])
        if match and not int(match.group(1), 0) & CLONE_FILES and self.fds:
            raise UnmodelledCall("a child with its own descriptor table")

    def on_fork(self, args, ret):
        if self.fds:
            raise UnmodelledCall("a child with its own descriptor table")

    on_vfork = on_fork

    # Data.
    def on_write(self, args, ret):
        fd = number(args[0])
        if fd in (1, 2):
            self.emit(Op("stdout" if fd == 1 else "stderr", text=os.fsdecode(string(args[1]))))
            return
        entry = self.file_fd(fd)
        if entry is None:
            return
        if entry[3]:
            entry[2] = len(self.contents[entry[1]])
        self.write_at(entry[1], entry[2], string(args[1])[:ret])
        entry[2] += ret

    def on_pwrite64(self, args, ret):
        entry = self.file_fd(number(args[0]))
        if entry is not None:
            self.write_at(entry[1], number(args[3]), string(args[1])[:ret])

    def on_read(self, args, ret):
        entry = self.file_fd(number(args[0]))
        if entry is not None:
            entry[2] += ret

    def on_lseek(self, args, ret):
        entry = self.file_fd(number(args[0]))
        if entry is not None and ret >= 0:
            entry[2] = ret

    def on_copy_file_range(self, args, ret):
        source, target = self.file_fd(number(args[0])), self.file_fd(number(args[2]))
        if target is None:
            return
        if source is None:
            raise UnmodelledCall("copy_file_range from outside the root")

        if args[1] != "NULL" or args[3] != "NULL":
            raise UnmodelledCall("copy_file_range with explicit offsets")
        data = bytes(self.contents[source[1]][source[2] : source[2] + ret])
        self.write_at(target[1], target[2], data)
        source[2] += ret
        target[2] += ret

    def unmodelled_on_root(self, args, ret, what):
        if number(args[0]) in self.fds and self.file_fd(number(args[0])) is not None:
            raise UnmodelledCall(f"{what} on a file under the root")

    def on_writev(self, args, ret):
        self.unmodelled_on_root(args, ret, "writev")

    on_pwritev = on_pwritev2 = on_writev

    def on_sendfile(self, args, ret):
        if self.file_fd(number(args[0])) is not None:
            raise UnmodelledCall("sendfile to a file under the root")

    def on_splice(self, args, ret):
        if self.file_fd(number(args[2])) is not None:
            raise UnmodelledCall("splice to a file under the root")

    def on_fallocate(self, args, ret):
        # Room set aside behind the end, the size kept: no byte and no size that a reader,
        # or the file after a crash, could see changes.
        if number(args[1]) == FALLOC_FL_KEEP_SIZE:
            return
        self.unmodelled_on_root(args, ret, "fallocate")

    def on_ftruncate(self, args, ret):
        entry = self.file_fd(number(args[0]))
        if entry is not None:
            size = number(args[1])
            content = self.contents[entry[1]]
            del content[size:]
            content.extend(b"\0" * (size - len(content)))
            self.emit(Op("truncate", inode=entry[1], size=size))

    def on_truncate(self, args, ret):
        if self.relative(AT_FDCWD, string(args[0])) is not None:
            raise UnmodelledCall("truncate by name under the root")

    # Flushes.
    def flush(self, args, kind):
        fd = number(args[0])
        entry = self.fds.get(fd)
        if entry is None:
            return
        if entry[0] == "dir":
            self.emit(Op("fsync_dir", path=(entry[1], "")))
        else:
            self.emit(Op(kind, inode=entry[1]))

    def on_fsync(self, args, ret):
        self.flush(args, "fsync")

    def on_fdatasync(self, args, ret):
        self.flush(args, "fdatasync")

    def on_sync_file_range(self, args, ret):
        entry = self.file_fd(number(args[0]))
        if entry is not None:
            self.emit(Op("sync_file_range", inode=entry[1], flags=number(args[3])))

    def on_sync(self, args, ret):
        self.emit(Op("sync"))

    on_syncfs = on_sync

    # Names.
    def link(self, inode: Optional[int], where: Optional[tuple]):
        if where is None:
            return
        if inode is None:
            raise UnmodelledCall(f"a link under the root from elsewhere: {where}")
        self.names[where] = inode
        self.emit(Op("link", inode=inode, path=where))

    def on_linkat(self, args, ret):
        old_dirfd, old_path, flags = number(args[0]), string(args[1]), number(args[4])
        where = self.relative(number(args[2]), string(args[3]))
        proc = re.fullmatch(rb"/proc/self/fd/(\d+)", old_path)
        if proc and flags & AT_SYMLINK_FOLLOW:
            entry = self.file_fd(int(proc.group(1)))
            self.link(entry[1] if entry else None, where)
        elif flags & AT_EMPTY_PATH and old_path == b"":
            entry = self.file_fd(old_dirfd)
            self.link(entry[1] if entry else None, where)
        else:
            source = self.relative(old_dirfd, old_path)
            self.link(self.names.get(source) if source else None, where)

    def on_link(self, args, ret):
        source = self.relative(AT_FDCWD, string(args[0]))
        where = self.relative(AT_FDCWD, string(args[1]))
        self.link(self.names.get(source) if source else None, where)

    def rename(self, source: Optional[tuple], target: Optional[tuple], flags: int):
        if source is None and target is None:
            return
        if source is None or target is None:
            raise UnmodelledCall("a rename across the root's edge")
        moved, replaced = self.names.get(source), self.names.get(target)
        if moved is None:
            if self.is_directory(source):
                raise UnmodelledCall("a rename of a directory")
            raise UnmodelledCall(f"a rename of a name the replay does not know: {source}")
        if flags & RENAME_EXCHANGE:
            self.names[source], self.names[target] = replaced, moved
        else:
            del self.names[source]
            self.names[target] = moved
        self.emit(Op("rename", inode=moved, path=source, to=target, flags=flags, replaced=replaced))

    def on_renameat2(self, args, ret):
        self.rename(
            self.relative(number(args[0]), string(args[1])),
            self.relative(number(args[2]), string(args[3])),
            number(args[4]),
        )

    def on_renameat(self, args, ret):
        self.rename(
            self.relative(number(args[0]), string(args[1])),
            self.relative(number(args[2]), string(args[3])),
            0,
        )

    def on_rename(self, args, ret):
        self.rename(
            self.relative(AT_FDCWD, string(args[0])), self.relative(AT_FDCWD, string(args[1])), 0
        )

    def unlink(self, where: Optional[tuple]):
        if where is None:
            return
        inode = self.names.pop(where, None)
        if inode is None:
            raise UnmodelledCall(f"an unlink of a name the replay does not know: {where}")
        self.emit(Op("unlink", inode=inode, path=where))

    def on_unlinkat(self, args, ret):
        where = self.relative(number(args[0]), string(args[1]))
        if where is not None and number(args[2]) & AT_REMOVEDIR:
            raise UnmodelledCall("rmdir under the root")
        self.unlink(where)

    def on_unlink(self, args, ret):
        self.unlink(self.relative(AT_FDCWD, string(args[0])))

    # Calls that make what the replay does not model: refused under the root.
    def refuse(self, dirfd, path, what):
        if self.relative(dirfd, string(path)) is not None:
            raise UnmodelledCall(f"{what} under the root")

    def on_mkdir(self, args, ret):
        self.refuse(AT_FDCWD, args[0], "mkdir")

    def on_rmdir(self, args, ret):
        self.refuse(AT_FDCWD, args[0], "rmdir")

    def on_mknod(self, args, ret):
        self.refuse(AT_FDCWD, args[0], "mknod")

    def on_symlink(self, args, ret):
        self.refuse(AT_FDCWD, args[1], "symlink")

    def on_mkdirat(self, args, ret):
        self.refuse(number(args[0]), args[1], "mkdirat")

    def on_mknodat(self, args, ret):
        self.refuse(number(args[0]), args[1], "mknodat")

    def on_symlinkat(self, args, ret):
        self.refuse(number(args[1]), args[2], "symlinkat")


def snapshot(root: str) -> dict:
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as stream:
                files[os.path.relpath(path, root)] = stream.read()
    return files


def parse(lines, root: str, cwd: str, before: dict) -> Replay:
    replay = Replay(root, cwd, before)
    for _, name, args, result in calls(lines):
        replay.call(name, args, result)
    return replay


def record(command: list, root: str, cwd: str, trace_file: str) -> Trace:
    """Runs command under strace in cwd and returns what it did under root."""
    before = snapshot(root)
    run = subprocess.run(
        ["strace", "-f", "-X", "raw", "-yy", "-xx", "-s", str(1 << 24), "-e",
         "trace=" + TRACED_CALLS, "-o", trace_file, "--"] + command,
        cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        # strace stops its child until it has taken hold of it; in the test run's process group
        # that child would get the SIGHUP the kernel sends to a newly orphaned group's stopped
        # members.
        start_new_session=True,
    )
    after = snapshot(root)
    with open(trace_file, encoding="ascii", errors="replace") as lines:
        replay = parse(lines, root, cwd, before)
    return Trace(replay.ops, before, after, replay.inodes_before, run.stdout + run.stderr,
                 run.returncode)
