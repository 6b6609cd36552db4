#!/usr/bin/env python3
"""Prints register, spill and shared-memory figures of every kernel from an nvcc -Xptxas=-v log."""
import re
import sys

lines = open(sys.argv[1], errors="replace").read().splitlines()
func = arch = None
rows = []
for line in lines:
    m = re.search(r"Compiling entry function '([^']+)' for '(sm_\d+)'", line)
    if m:
        func, arch = m.group(1), m.group(2)
        continue
    m = re.search(r"Function properties for (\S+)", line)
    if m:
        if m.group(1) != func:
            func = None  # a called (non-inlined) function's frame, not the kernel's
        continue
    m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
    if m and func:
        spill = (m.group(1), m.group(2), m.group(3))
        rows.append([func, arch, spill, None])
        continue
    m = re.search(r"Used (\d+) registers", line)
    if m and rows and rows[-1][3] is None:
        rows[-1][3] = m.group(1)
        func = None
print(f"{'arch':7} {'regs':>5} {'stack':>6} {'spill st':>9} {'spill ld':>9}  kernel")
for func, arch, (stack, sst, sld), regs in rows:
    print(f"{arch:7} {regs or '?':>5} {stack:>6} {sst:>9} {sld:>9}  {func}")
