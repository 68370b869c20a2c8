#!/usr/bin/env python3
"""Side-by-side benchmark of the uninstaller under Wine, and the host scale
checks. Run through bench/run, which builds what is needed first.

For every size N the same installation (N files in about sqrt(N)
directories, N/10 registry keys with two values each, a few SharedDLLs
files) is made for each contender in a Wine prefix of its own; only the
removal is timed. Runs are interleaved (contender after contender within
each repetition), every prefix keeps a persistent wineserver, and every
contender runs with the same CPU placement (the server on one CPU, the
program on another). The table gives medians and the ratios to the two
floors, all from the same run.
"""
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("VEMO_BUILD_ROOT", "build"))
WORK = os.path.join(BUILD, "bench")
WIN32 = os.path.join(BUILD, "win32")
HOST = os.path.join(BUILD, "bench-host")
REPS = int(os.environ.get("VEMO_BENCH_REPS", "5"))
SERVER_CPU, CLIENT_CPU = ("1", "0") if os.cpu_count() and os.cpu_count() > 1 else ("0", "0")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def unix_path(prefix, win_path):
    assert win_path[1:3] == ":\\"
    return os.path.join(prefix, "drive_c", win_path[3:].replace("\\", "/"))


def zpath(host_path):
    return "Z:" + os.path.abspath(host_path).replace("/", "\\")


class Prefix:
    """A Wine prefix with a persistent server pinned to SERVER_CPU."""

    def __init__(self, name):
        self.path = os.path.join(WORK, "prefix-" + name)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEARCH="win32", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        if not os.path.exists(os.path.join(self.path, ".vemo-ready")):
            os.makedirs(self.path, exist_ok=True)
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            self.wine("reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
                      "REG_DWORD", "/d", "0", "/f")
            subprocess.run(["wineserver", "-w"], env=self.env, check=False)
            open(os.path.join(self.path, ".vemo-ready"), "w").close()
        subprocess.run(["taskset", "-c", SERVER_CPU, "wineserver", "-p"], env=self.env, check=False)
        self.wine("cmd", "/c", "exit")

    def wine(self, *args, timed=False):
        start = time.perf_counter()
        r = subprocess.run(["taskset", "-c", CLIENT_CPU, "wine"] + list(args), env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return (time.perf_counter() - start, r.returncode) if timed else r.returncode

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)


def make_list(n, tag, path, fail=False, gone=False):
    """The benchmark list (see bench/wine/bench_list.h). fail: every file is a
    directory of the same name, so every deletion fails; gone: only the
    package names the files, none exists (the list says so with a flag)."""
    base = "C:\\bench\\" + tag
    dirs = max(1, int(math.sqrt(n)))
    lines = []
    for s in range(4):
        lines.append("S %s\\shared\\lib%d.dll" % (base, s))
    for i in range(n):
        lines.append("F %s\\d%d\\file%d.dat" % (base, i % dirs, i))
    for d in range(dirs):
        lines.append("D %s\\d%d" % (base, d))
    lines.append("D %s\\shared" % base)
    lines.append("D %s" % base)
    keys = max(1, n // 10)
    lines.append("K 1 0 VemoBench%s" % tag)
    groups = max(1, int(math.sqrt(keys)))
    for g in range(groups):
        lines.append("K 2 1 g%d" % g)
        for k in range(g, keys, groups):
            lines.append("K 3 2 k%d" % k)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return base


def populate(prefix, list_path, fail=False, gone=False):
    if gone:
        return
    prefix.wine(os.path.join(WIN32, "bench", "bench_populate.exe"), zpath(list_path))
    if fail:
        # Each file becomes a non-empty directory: DeleteFileA fails with 5.
        with open(list_path) as f:
            for line in f:
                if line.startswith("F "):
                    p = unix_path(prefix.path, line[2:].strip())
                    if os.path.isfile(p):
                        os.remove(p)
                    os.makedirs(os.path.join(p, "x"), exist_ok=True)


def nsis_script(list_path, out_dir, base):
    lines = ['Name "Bench"', 'OutFile "%s"' % os.path.join(out_dir, "nsis-installer.exe"),
             "RequestExecutionLevel user", "SilentInstall silent", "SilentUnInstall silent",
             'InstallDir "%s"' % base, "Section", '  WriteUninstaller "C:\\bench-tools\\nsis-uninst.exe"',
             "SectionEnd", 'Section "Uninstall"']
    lines[7:7] = ['  CreateDirectory "C:\\bench-tools"']
    keys = []
    stack = []
    with open(list_path) as f:
        for raw in f:
            kind, rest = raw[0], raw[2:].rstrip("\n")
            if kind == "S":
                lines.append('  DeleteRegValue HKLM "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs" "%s"'
                             % rest)
                lines.append('  Delete "%s"' % rest)
            elif kind == "F":
                lines.append('  Delete "%s"' % rest)
            elif kind == "D":
                lines.append('  RMDir "%s"' % rest)
            elif kind == "K":
                depth, values, name = rest.split(" ", 2)
                depth, values = int(depth), int(values)
                del stack[depth - 1:]
                stack.append(name)
                keys.append(("\\".join(stack), values))
    for path, values in keys:
        for v in range(values):
            lines.append('  DeleteRegValue HKCU "%s" "v%d"' % (path, v))
    for path, _ in reversed(keys):
        lines.append('  DeleteRegKey /ifempty HKCU "%s"' % path)
    lines.append("SectionEnd")
    return "\n".join(lines) + "\n"


def run_wine(sizes):
    makensis = shutil.which("makensis")
    available = {"nsis"} if makensis else set()
    if not makensis:
        log("bench: makensis (Debian package nsis) is not installed: the NSIS column is left out")
    log("bench: msiexec /x on a wixl-built MSI is not run: installing the MSI for each repetition under "
        "Wine costs minutes at these sizes; the column is left out")
    stub = os.path.join(WIN32, "uninstall.exe")
    floor = os.path.join(WIN32, "bench", "bench_floor.exe")
    names = ["one-call floor", "required floor", "uninstall.exe"] + (["nsis"] if makensis else [])
    prefixes = {name: Prefix(name.replace(" ", "-").replace(".", "-")) for name in names}
    rows = []
    try:
        for n in sizes:
            for variant in ["normal", "all fail", "already gone"]:
                if variant != "normal" and n != sizes[-1]:
                    continue
                times = {name: [] for name in names}
                fail, gone = variant == "all fail", variant == "already gone"
                scenario = {}
                for name in names:
                    tag = "%d%s" % (n, name[0])
                    lp = os.path.join(WORK, "list-%s-%d.txt" % (name.replace(" ", "-"), n))
                    base = make_list(n, tag, lp)
                    prefix = prefixes[name]
                    if name == "uninstall.exe":
                        exe = os.path.join(WORK, "bench-uninstall-%d.exe" % n)
                        subprocess.run([os.path.join(HOST, "bench", "bench_package"), lp, stub, exe], check=True)
                        cmd = [zpath(exe), "/SILENT", "/NOREMOVE"]
                    elif name == "nsis":
                        if variant != "normal":
                            continue
                        nsi = os.path.join(WORK, "bench-%d.nsi" % n)
                        with open(nsi, "w") as f:
                            f.write(nsis_script(lp, WORK, base))
                        subprocess.run([makensis, "-V1", nsi], check=True, stdout=subprocess.DEVNULL)
                        prefix.wine(zpath(os.path.join(WORK, "nsis-installer.exe")), "/S")
                        cmd = ["C:\\bench-tools\\nsis-uninst.exe", "/S", "_?=" + base]
                    else:
                        cmd = [zpath(floor), "onecall" if name.startswith("one") else "required", zpath(lp)]
                    scenario[name] = (prefix, lp, cmd)
                for rep in range(REPS):
                    for name, (prefix, lp, cmd) in scenario.items():
                        populate(prefix, lp, fail=fail, gone=gone)
                        t, rc = prefix.wine(*cmd, timed=True)
                        times[name].append(t)
                        if fail:
                            shutil.rmtree(unix_path(prefix.path, "C:\\bench"), ignore_errors=True)
                    log("bench: N=%d %s repetition %d/%d done" % (n, variant, rep + 1, REPS))
                med = {k: statistics.median(v) for k, v in times.items() if v}
                rows.append((n, variant, med))
    finally:
        for p in prefixes.values():
            p.stop()
    return rows


def callgrind(mode, n):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--collect-atstart=no",
                        "--toggle-collect=*RunWorkload*", os.path.join(HOST, "bench", "bench_scale"), mode, str(n)],
                       capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split("Collected :")[1].strip())
    raise RuntimeError("callgrind gave no count for %s %d: %s" % (mode, n, r.stderr[-500:]))


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 50000]
    os.makedirs(WORK, exist_ok=True)
    out = []

    out.append("## Host: instructions for N and 2N (callgrind), our own work only\n")
    out.append("| workload | N | Ir(N) | Ir(2N) | ratio 2N/N | target |")
    out.append("|---|---|---|---|---|---|")
    for mode in ["parse", "files", "files-fail", "registry", "registry-fail"]:
        n = 50000 if mode.startswith(("parse", "files")) else 5000
        a, b = callgrind(mode, n), callgrind(mode, 2 * n)
        out.append("| %s | %d | %d | %d | %.3f | <= 2.1 %s |" % (mode, n, a, b, b / a, "ok" if b / a <= 2.1 else "MISSED"))
    r = subprocess.run([os.path.join(HOST, "bench", "bench_scale"), "peak", "100000"], capture_output=True, text=True)
    parts = r.stdout.split()
    package, peak = int(parts[3]), int(parts[5])
    limit = 3 * package + (1 << 20)
    out.append("\nPeak live storage of a silent run on a package of %d bytes (100,000 files): %d bytes, "
               "%.2f x the package; limit 3 x package + 1 MiB = %d: %s" %
               (package, peak, peak / package, limit, "ok" if peak <= limit else "MISSED"))
    size = os.path.getsize(os.path.join(WIN32, "uninstall.exe"))
    out.append("\nuninstall.exe: %d bytes (%.1f KiB); target <= 64 KiB: %s" %
               (size, size / 1024, "ok" if size <= 65536 else "MISSED"))

    rows = run_wine(sizes)
    out.append("\n## Wine: median seconds of the removal, %d repetitions, interleaved\n" % REPS)
    out.append("| N | run | contender | median s | / one-call floor | / required floor |")
    out.append("|---|---|---|---|---|---|")
    for n, variant, med in rows:
        one, req = med.get("one-call floor"), med.get("required floor")
        for name, t in med.items():
            out.append("| %d | %s | %s | %.3f | %s | %s |" % (
                n, variant, name, t, "%.2f" % (t / one) if one else "-", "%.2f" % (t / req) if req else "-"))
        if "uninstall.exe" in med and req:
            ratio = med["uninstall.exe"] / req
            out.append("| %d | %s | target uninstall.exe <= 1.10 x required floor | | | %.2f %s |" % (
                n, variant, ratio, "ok" if ratio <= 1.10 else "MISSED"))
    print("\n".join(out))


if __name__ == "__main__":
    main()
