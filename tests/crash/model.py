# SPDX-License-Identifier: MIT
"""The crash states a persistence model allows after a recorded trace.

A crash after the first k operations keeps every operation the model makes durable by then and
any choice of the others that the model allows. Two models:

weak  What POSIX allows. A write not yet flushed by fsync/fdatasync of its file may be lost or
      kept in part (any subset of its 4 KiB pieces), in any order. An operation on names
      (create, link, rename, exchange, unlink) is atomic but may be lost until its directory
      is flushed; one is kept only with the earlier ones it builds on (that share a name with it,
      or made its inode). sync_file_range promises nothing.
ext4  ext4 with data=ordered. The operations on names go through one journal, so the kept ones
      are a prefix of them in program order; an fsync of a file or a directory commits the
      journal up to the last operation on that file or directory. Data is as weak as above,
      except that (a) a plain rename over an existing file writes the renamed file's data
      before the rename (auto_da_alloc; not an exchange of names, which skips it), and
      (b) sync_file_range(SYNC_FILE_RANGE_WRITE) allocates the data's blocks in the running
      transaction, so the data written before it is kept whenever any later operation on names
      is.

The bound: per crash point and choice of operations on names, all subsets of the pieces still in
flight (of the files that have a name in that state) when they have at most 64 subsets; beyond
that, the structured ones (none, all, all but one, each prefix in write order) and random
subsets drawn with a fixed seed, 64 in all. The choices of operations on names are enumerated in
full (more than 4096 at one crash point stops the run).
"""

from __future__ import annotations

import dataclasses
import itertools
import random

from recorder import RENAME_EXCHANGE, SYNC_FILE_RANGE_WRITE

PAGE = 4096
DATA_SUBSETS = 64
SEED = 32
MODELS = ("weak", "ext4")


@dataclasses.dataclass(frozen=True)
class Piece:
    op: int  # index of the write or truncate
    start: int
    end: int


@dataclasses.dataclass
class State:
    crash_point: int  # operations issued before the crash
    names: dict  # (directory, name) -> inode
    contents: dict  # inode -> bytes
    kept_name_ops: tuple
    lost_pieces: tuple


def names_before(trace):
    """The names that stood under the root before the run: (directory, name) -> inode."""
    return {tuple(path.rsplit("/", 1)) if "/" in path else ("", path): inode
            for path, inode in trace.inodes_before.items()}


def apply_name_operation(names, op):
    """Applies an operation on names (create, link, unlink, rename, exchange) to names; the
    others leave them as they are. A name an exchange swaps with nothing maps to None."""
    if op.kind in ("create", "link"):
        names[op.path] = op.inode
    elif op.kind == "unlink":
        names.pop(op.path, None)
    elif op.kind == "rename":
        moved, replaced = names.get(op.path), names.get(op.to)
        if op.flags & RENAME_EXCHANGE:
            names[op.path], names[op.to] = replaced, moved
        else:
            names.pop(op.path, None)
            names[op.to] = moved


def pieces_of(index, op):
    if op.kind == "truncate":
        return [Piece(index, 0, 0)]
    result, start, end = [], op.offset, op.offset + len(op.data)
    while start < end:
        stop = min(end, (start // PAGE + 1) * PAGE)
        result.append(Piece(index, start, stop))
        start = stop
    return result


def inodes_of(op):
    return {i for i in (op.inode, op.replaced) if i is not None}


def directories_of(op):
    return {path[0] for path in op.names()}


class Model:
    def __init__(self, trace, name):
        if name not in MODELS:
            raise ValueError(name)
        self.trace, self.name, self.ops = trace, name, trace.ops
        self.name_ops = [i for i, op in enumerate(self.ops) if op.is_name_op()]
        self.sampled = 0  # choices of names whose pieces were more than the bound
        self.pieces = [piece for i, op in enumerate(self.ops) if op.is_data_op()
                       for piece in pieces_of(i, op)]
        created = {}
        self.depends = {}
        for i in self.name_ops:
            op = self.ops[i]
            deps = {a for a in self.name_ops if a < i and self.ops[a].names() & op.names()}
            deps |= {created[x] for x in inodes_of(op) if x in created}
            self.depends[i] = deps
            if op.kind in ("tmpfile", "create"):
                created[op.inode] = i

    # What is durable at crash point k.
    def flushed_after(self, i, k, inode):
        return any(
            op.kind == "sync" or (op.kind in ("fsync", "fdatasync") and op.inode == inode)
            for op in self.ops[i + 1 : k]
        )

    def weak_name_op_durable(self, i, k):
        op = self.ops[i]
        later = self.ops[i + 1 : k]
        if any(o.kind == "sync" for o in later):
            return True
        if op.kind == "tmpfile":
            return self.flushed_after(i, k, op.inode)
        flushed = {o.path[0] for o in later if o.kind == "fsync_dir"}
        return directories_of(op) <= flushed

    def ext4_durable_prefix(self, k):
        """Index of the last operation on names that the journal surely holds, or -1."""
        durable = -1
        for j in range(k):
            op = self.ops[j]
            before = [i for i in self.name_ops if i < j]
            if op.kind == "sync":
                touched = before
            elif op.kind in ("fsync", "fdatasync"):
                touched = [i for i in before if op.inode in inodes_of(self.ops[i])]
            elif op.kind == "fsync_dir":
                touched = [i for i in before if op.path[0] in directories_of(self.ops[i])]
            else:
                continue
            if touched:
                durable = max(durable, touched[-1])
        return durable

    def name_choices(self, k):
        issued = [i for i in self.name_ops if i < k]
        if self.name == "ext4":
            durable = self.ext4_durable_prefix(k)
            cuts = [i for i in issued if i >= durable] if durable >= 0 else [-1] + issued
            return [tuple(i for i in issued if i <= cut) for cut in cuts]
        forced = {i for i in issued if self.weak_name_op_durable(i, k)}
        pending = list(forced)
        while pending:
            for d in self.depends[pending.pop()]:
                if d not in forced:
                    forced.add(d)
                    pending.append(d)
        free = [i for i in issued if i not in forced]
        choices = []

        def extend(position, kept):
            if len(choices) > 4096:
                raise RuntimeError("too many choices of operations on names")
            if position == len(free):
                choices.append(tuple(sorted(kept)))
                return
            extend(position + 1, kept)
            i = free[position]
            if self.depends[i] <= kept:
                extend(position + 1, kept | {i})

        extend(0, frozenset(forced))
        return choices

    def forced_piece(self, piece, k, kept):
        op = self.ops[piece.op]
        if self.flushed_after(piece.op, k, op.inode):
            return True
        if self.name != "ext4":
            return False
        last_kept = max(kept, default=-1)
        for j in range(piece.op + 1, k):
            later = self.ops[j]
            if later.inode != op.inode:
                continue
            if (later.kind == "sync_file_range" and later.flags & SYNC_FILE_RANGE_WRITE
                    and last_kept > j):
                return True
            if (later.kind == "rename" and later.replaced is not None
                    and not later.flags & RENAME_EXCHANGE and j in kept):
                return True
        return False

    def names_after(self, kept):
        names = names_before(self.trace)
        for i in kept:
            apply_name_operation(names, self.ops[i])
        return {path: inode for path, inode in names.items() if inode is not None}

    def contents_after(self, k, lost):
        base = {inode: self.trace.before[path] for path, inode in self.trace.inodes_before.items()}
        contents = {}
        for piece in self.pieces:
            if piece.op >= k or piece in lost:
                continue
            op = self.ops[piece.op]
            data = contents.setdefault(op.inode, bytearray(base.get(op.inode, b"")))
            if op.kind == "truncate":
                del data[op.size:]
                data.extend(b"\0" * (op.size - len(data)))
                continue
            if len(data) < piece.start:
                data.extend(b"\0" * (piece.start - len(data)))
            data[piece.start : piece.end] = op.data[piece.start - op.offset : piece.end - op.offset]
        for inode, data in base.items():
            contents.setdefault(inode, data)
        for op in self.ops[:k]:
            if op.kind in ("tmpfile", "create"):
                contents.setdefault(op.inode, b"")
        return {inode: bytes(data) for inode, data in contents.items()}

    def data_choices(self, free, seed):
        if 2 ** len(free) <= DATA_SUBSETS:
            return [frozenset(c) for r in range(len(free) + 1)
                    for c in itertools.combinations(free, r)]
        self.sampled += 1
        everything = frozenset(free)
        choices = [frozenset(), everything]
        choices += [frozenset({p}) for p in free]  # all but one kept
        choices += [frozenset(free[m:]) for m in range(1, len(free))]  # a prefix kept
        unique = list(dict.fromkeys(choices))
        draw = random.Random(seed)
        while len(unique) < DATA_SUBSETS:
            lost = frozenset(p for p in free if draw.random() < 0.5)
            if lost not in unique:
                unique.append(lost)
        return unique[:DATA_SUBSETS] if len(unique) > DATA_SUBSETS else unique

    def states(self):
        """Every crash state, for every crash point from before the first operation to after
        the last."""
        for k in range(len(self.ops) + 1):
            for choice_number, kept in enumerate(self.name_choices(k)):
                kept_set = set(kept)
                names = self.names_after(kept)
                named = set(names.values())
                free = [p for p in self.pieces if p.op < k and self.ops[p.op].inode in named
                        and not self.forced_piece(p, k, kept_set)]
                seed = f"{SEED}/{self.name}/{k}/{choice_number}"
                for lost in self.data_choices(free, seed):
                    yield State(k, names, self.contents_after(k, lost), kept, tuple(sorted(
                        lost, key=lambda p: (p.op, p.start))))
