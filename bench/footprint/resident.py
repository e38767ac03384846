"""Resident size of a process, and of the program it emulates when it is qemu.

usage: resident.py <pid> [<emulated binary>]

Prints two numbers in KiB: the process's resident size (VmRSS) and the
program's own. Natively both are VmRSS. Under qemu user-mode emulation the
process is qemu's: its translator, code cache and heap live outside the
emulated program's address space, which qemu places in one block of host
addresses (for a 32-bit program its whole 4 GiB; for a 64-bit one, the
program and everything it maps start at qemu's fixed load base). The
program's own size is the resident size of the mappings inside the 4 GiB
window, aligned to 4 GiB, that holds the program's first mapping. The
window is checked: every mapping of the program's own libraries (from the
emulated architecture's library folders) must fall inside it, and none of
qemu's; otherwise the program's own size is printed as -1.
"""
import re
import sys

WINDOW = 1 << 32
HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$")
GUEST_LIBRARY = re.compile(r"/(arm-linux-gnueabihf|aarch64-linux-gnu)/")


def mappings(pid):
    """(start, end, path, resident KiB) of each mapping."""
    result = []
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            m = HEADER.match(line)
            if m:
                result.append([int(m[1], 16), int(m[2], 16), m[3], 0])
            elif line.startswith("Rss:") and result:
                result[-1][3] = int(line.split()[1])
    return result


def main(argv):
    pid = argv[1]
    maps = mappings(pid)
    total = sum(m[3] for m in maps)
    if len(argv) < 3:
        print(total, total)
        return
    binary = argv[2]
    starts = [start for start, _, path, _ in maps if path == binary]
    if not starts:
        print(total, -1)
        return
    low = min(starts) // WINDOW * WINDOW
    inside = [m for m in maps if low <= m[0] and m[1] <= low + WINDOW]
    sound = all(low <= m[0] and m[1] <= low + WINDOW for m in maps if GUEST_LIBRARY.search(m[2]))
    sound = sound and not any("qemu" in m[2] for m in inside)
    print(total, sum(m[3] for m in inside) if sound else -1)


if __name__ == "__main__":
    main(sys.argv)
