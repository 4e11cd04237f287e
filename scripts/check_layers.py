#!/usr/bin/env python3
"""Fails when a source file includes a stage above its own.

The engine is laid out one folder per stage of the algorithm, lowest first
in STAGES. A file may include its own stage and any stage below it; the
model record sits in model/, so kernels below it take views and settings
records instead, and nothing in the engine reaches persist/ or module/.
"""
import pathlib
import re
import sys

STAGES = ("platform numeric data tree split grow leaves predict model boost "
          "multiclass encode features fit persist module").split()
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/[^"]+"')


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {stage: i for i, stage in enumerate(STAGES)}
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        stage = path.relative_to(src).parts[0]
        if stage not in rank:
            faults.append(f"{path.relative_to(src)}: folder '{stage}' is not a stage")
            continue
        for n, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) in rank and rank[m.group(1)] > rank[stage]:
                faults.append(f"{path.relative_to(src)}:{n}: {stage}/ includes "
                              f"{m.group(1)}/, a higher stage: {line.strip()}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layer check: {len(faults)} include(s) point upward")
        return 1
    print("layer check: every include points to its own stage or a lower one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
