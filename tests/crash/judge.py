# SPDX-License-Identifier: MIT
"""Materialises crash states in a scratch directory and judges them by the README's promises.

- An input is never changed.
- Each output name holds the old file (or none, where none stood) or the complete new one. A new
  file whose data is not all there is outside the promise, not a violation, only where the
  README makes none: without --sync, on a file system that does not order data before names
  (the weak model).
- With --sync, in every state after the run printed "ok.", every output is the complete new one.
- Where the file system's rename does not replace a file (fusefat 0.3), the old file is renamed
  to a hidden name before the new one takes the free name: a crash between the two leaves the
  name free and the old file whole under its hidden name, as the README says (moved aside).
- While an unnamed temporary is being written, nothing new has a name.
- Outputs may be mixed (some old, some new): each is judged on its own. Mixed sets are counted.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os

from model import PAGE, Model, names_before, apply_name_operation
from recorder import RENAME_EXCHANGE


@dataclasses.dataclass
class Scenario:
    label: str
    command: list  # the command's arguments after the program
    outputs: list  # relative to the root
    inputs: list
    synced: bool
    replaces: bool = True  # an old image or set stands at the outputs before the run


@dataclasses.dataclass
class Verdict:
    points: int = 0
    states: int = 0
    violations: list = dataclasses.field(default_factory=list)
    unpromised: int = 0
    mixed: int = 0
    leftovers: int = 0
    sampled: int = 0
    aside: int = 0


def ok_index(trace):
    for i, op in enumerate(trace.ops):
        if op.kind == "stdout" and op.text.rstrip("\n").endswith(" ok."):
            return i
    return None


def moved_aside(trace, path):
    """The hidden names the run renamed the old file at path to, where rename did not
    replace it."""
    where = os.path.split(path)
    return {op.to for op in trace.ops if op.kind == "rename" and op.path == where
            and not op.flags & RENAME_EXCHANGE and op.to[0] == where[0] and op.to[1].startswith(".")}


def final_inode(trace, path):
    """The inode the run left at path."""
    names = names_before(trace)
    for op in trace.ops:
        apply_name_operation(names, op)
    return names.get(os.path.split(path))


class Scratch:
    """A directory that holds one crash state at a time. Consecutive states differ in a few
    files, so only those are written again."""

    def __init__(self, path):
        self.path, self.held = path, {}  # relative path -> (inode, digest of its content)
        for directory, _, names in os.walk(path):
            for name in names:
                os.unlink(os.path.join(directory, name))

    def materialise(self, state, digests):
        wanted = {os.path.join(*where): (inode, digests[inode])
                  for where, inode in state.names.items()}
        for path in [p for p, held in self.held.items() if wanted.get(p) != held]:
            os.unlink(os.path.join(self.path, path))
            del self.held[path]
        placed = {inode: path for path, (inode, _) in self.held.items()}
        for path, (inode, digest) in sorted(wanted.items()):
            if path in self.held:
                continue
            full = os.path.join(self.path, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if inode in placed:
                os.link(os.path.join(self.path, placed[inode]), full)
            else:
                with open(full, "wb") as stream:
                    stream.write(state.contents.get(inode, b""))
                placed[inode] = path
            self.held[path] = (inode, digest)


def read(scratch, path):
    try:
        with open(os.path.join(scratch, path), "rb") as stream:
            return stream.read()
    except FileNotFoundError:
        return None


def judge(trace, scenario, model_name, scratch):
    model = Model(trace, model_name)
    verdict = Verdict(points=len(trace.ops) + 1)
    ok = ok_index(trace)
    if trace.returncode != 0 or ok is None:
        verdict.violations.append(f"the run failed ({trace.returncode}): {trace.stdout.strip()}")
        return verdict
    new_inode = {path: final_inode(trace, path) for path in scenario.outputs}
    unnamed = {op.inode for op in trace.ops if op.kind == "tmpfile"}
    first_link = min((i for i, op in enumerate(trace.ops) if op.kind == "link"
                      and op.inode in unnamed), default=len(trace.ops))
    before_names = {os.path.split(p) for p in trace.before}
    seen, directory = set(), Scratch(scratch)
    for state in model.states():
        digests = {inode: hashlib.sha1(data).digest() for inode, data in state.contents.items()}
        after_ok = state.crash_point > ok
        writing_unnamed = bool(unnamed) and state.crash_point <= first_link
        key = (after_ok, writing_unnamed,
               tuple(sorted((path, inode, digests[inode]) for path, inode in state.names.items())))
        if key in seen:
            continue
        seen.add(key)
        verdict.states += 1
        directory.materialise(state, digests)
        faults, outcomes, short = [], [], False
        for path in scenario.inputs:
            if read(scratch, path) != trace.before[path]:
                faults.append(f"the input {path} changed")
        for path in scenario.outputs:
            held = read(scratch, path)
            inode = state.names.get(os.path.split(path))
            old, new = trace.before.get(path), trace.after[path]
            if after_ok and scenario.synced:
                if held != new:
                    faults.append(f"after ok., {path} is not the new file")
                outcomes.append("new")
            elif held is not None and held == old and inode == trace.inodes_before.get(path):
                outcomes.append("old")
            elif held == new and inode == new_inode[path]:
                outcomes.append("new")
            elif held is None and old is None:
                outcomes.append("none")
            elif held is None and any(
                    state.names.get(aside) == trace.inodes_before.get(path)
                    and read(scratch, os.path.join(*aside).lstrip("/")) == old
                    for aside in moved_aside(trace, path)):
                outcomes.append("aside")
            elif held is not None and inode == new_inode[path]:
                if scenario.synced or model_name == "ext4":
                    pages = range(0, max(len(new), len(held)), PAGE)
                    differ = sum(held[p : p + PAGE] != new[p : p + PAGE] for p in pages)
                    faults.append(f"{path} holds the new file with {differ} of its {len(pages)}"
                                  " pages not all written")
                else:
                    short = True
                outcomes.append("partial")
            else:
                faults.append(f"{path} holds neither the old file nor the new one"
                              f" ({'nothing' if held is None else f'{len(held)} bytes'})")
        if writing_unnamed and {p for p in state.names} - before_names:
            faults.append("a name appeared while the unnamed temporary was written")
        verdict.unpromised += short
        if "old" in outcomes and "new" in outcomes:
            verdict.mixed += 1
        verdict.aside += "aside" in outcomes
        if any(name.startswith(".") for _, name in state.names):
            verdict.leftovers += 1
        if faults:
            verdict.violations.append(describe(trace, state, faults))
    verdict.sampled = model.sampled
    return verdict


def describe(trace, state, faults):
    kept = set(state.kept_name_ops)
    lines = [f"crash after {state.crash_point} operations: " + "; ".join(faults)]
    for i, op in enumerate(trace.ops[: state.crash_point]):
        mark = ""
        if op.is_name_op():
            mark = "kept" if i in kept else "LOST"
        elif op.is_data_op():
            lost = [p for p in state.lost_pieces if p.op == i]
            mark = f"{len(lost)} pieces LOST" if lost else ""
        lines.append(f"    {i:3d} {op.describe()}  {mark}".rstrip())
    return "\n".join(lines)
