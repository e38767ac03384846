"""Instructions per minute of video from callgrind profiles of quillbox.

usage: callgrind_figures.py <fps> <idle.out> (<label> <job.out> <frames> <seconds>)...

Each job's instructions are its profile's total minus the idle profile's,
divided by the frames that reached the store or the ingest (<frames>;
<seconds> is their span by timestamps, shown as a check); a minute of video
is 60 x <fps> frames. The simulated
camera runs inside the process: every call into its vdo_* interface from
outside it is summed (inclusive cost) and reported apart, so that quillbox's
own cost can be read next to the whole. Prints the table's rows.
"""
import re
import subprocess
import sys

# A row of `callgrind_annotate --tree=caller`: cost, percentage, then "<"
# for a caller of the function that follows or "*" for the function itself,
# "file:function", the call count on caller rows, and the object.
ROW = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+([<*])\s+(.*?)(?:\s+\(([\d,]+)x\))?\s+\[[^\]]*\]\s*$")
# The camera's public C interface (its internals are C++ or vdosim::).
CAMERA_ENTRY = re.compile(r"^vdo_[a-z0-9_]+$")


def number(text):
    return int(text.replace(",", ""))


def function_name(file_and_function):
    return file_and_function.split(":", 1)[1] if ":" in file_and_function else file_and_function


def in_camera(name):
    return name.startswith("vdo") or name.startswith("vdosim::")


def profile(path):
    """Total instructions, instructions spent inside the simulated camera when
    called from outside it, and frames fetched from the camera."""
    text = subprocess.run(
        ["callgrind_annotate", "--tree=caller", "--inclusive=yes", "--threshold=100", path],
        check=True, capture_output=True, text=True).stdout
    total = None
    camera = frames = 0
    callers = []
    for line in text.splitlines():
        if "PROGRAM TOTALS" in line:
            total = number(line.split()[0])
            continue
        m = ROW.match(line)
        if not m:
            callers = []
            continue
        cost, mark, name, calls = number(m[1]), m[2], function_name(m[3]), m[4]
        if mark == "<":
            callers.append((cost, name, number(calls) if calls else 0))
            continue
        if CAMERA_ENTRY.match(name):
            outside = [(c, n) for c, caller, n in callers if not in_camera(caller)]
            camera += sum(c for c, _ in outside)
            if name == "vdo_stream_get_buffer":
                frames += sum(n for _, n in outside)
        callers = []
    if total is None:
        sys.exit(f"no totals in callgrind_annotate's output for {path}")
    return total, camera, frames


def millions(n):
    return f"{n / 1e6:.1f} M"


def main(argv):
    fps = int(argv[1])
    idle_total, idle_camera, _ = profile(argv[2])
    row = "  {:<32} {:>19} {:>8} {:>17} {:>10} {:>11} {:>12} {:>14}"
    print(row.format("instructions, x86-64 (callgrind)", "frames captured", "video s", "per minute",
                     "per frame", "sim camera", "own per", "own per"))
    print(row.format("", "/ delivered", "", "of video", "", "share", "minute", "frame"))
    jobs = argv[3:]
    for i in range(0, len(jobs), 4):
        label, path, delivered, seconds = jobs[i], jobs[i + 1], int(jobs[i + 2]), float(jobs[i + 3])
        if delivered == 0:
            print(f"  {label:<32} no frames delivered")
            continue
        total, camera, captured = profile(path)
        net = total - idle_total
        camera -= idle_camera
        own = net - camera
        minutes = delivered / fps / 60
        print(row.format(label, f"{captured} / {delivered}", f"{seconds:.1f}", millions(net / minutes),
                         f"{net / delivered:,.0f}", f"{100 * camera / net:.0f}%",
                         millions(own / minutes), f"{own / delivered:,.0f}"))
    print(f"  idle baseline subtracted: {millions(idle_total)} (start-up, supervisors' polls, API)")


if __name__ == "__main__":
    main(sys.argv)
