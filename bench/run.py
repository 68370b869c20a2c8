#!/usr/bin/env python3
"""Side-by-side benchmark of the uninstaller under Wine, and the scale checks
of our own work. Run through bench/run, which builds what is needed first.

For every size N the same installation (N files in about sqrt(N)
directories, N/10 registry keys under HKEY_CURRENT_USER with their values, a
few shared files with SharedDLLs counts) is made for each contender in a
Wine prefix of its own; only the removal is timed, and what it left is
checked afterwards, so that a contender that stops early cannot look fast.
Runs are interleaved (contender after contender within each repetition),
every prefix keeps a persistent wineserver, and every contender runs with
the same CPU placement (by default the server on one CPU, the program on
another, both taken from the CPUs the benchmark is given). The
tables give medians and the ratios to the two floors, all from the same run.

Settings (environment): VEMO_BENCH_PLACEMENT split or same (see placement());
VEMO_BENCH_REPS repetitions (default 5);
VEMO_BENCH_GONE files of the "already gone" run (default 100000, 0 skips it);
VEMO_BENCH_MSI_MAX the largest N at which msiexec runs (default 10000).
"""
import math
import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("VEMO_BUILD_ROOT", "build"))
WORK = os.path.join(BUILD, "bench")
WIN32 = os.path.join(BUILD, "win32")
HOST = os.path.join(BUILD, "bench-host")
REPS = int(os.environ.get("VEMO_BENCH_REPS", "5"))
GONE_N = int(os.environ.get("VEMO_BENCH_GONE", "100000"))
MSI_MAX = int(os.environ.get("VEMO_BENCH_MSI_MAX", "10000"))


def placement():
    """Where the wineserver and the programs run: on the first CPUs of this
    process's own affinity, so that `taskset -c 4-7 bench/run` times on 4
    and 5. VEMO_BENCH_PLACEMENT "split" (the default, as the tables in
    docs/performance.md were taken): the program on the first CPU, the
    server on the second; "same": both on the first."""
    cpus = sorted(os.sched_getaffinity(0))
    mode = os.environ.get("VEMO_BENCH_PLACEMENT", "split")
    if mode not in ("split", "same"):
        sys.exit("bench: VEMO_BENCH_PLACEMENT is split or same, not %r" % mode)
    client = cpus[0]
    server = cpus[1] if mode == "split" and len(cpus) > 1 else cpus[0]
    return mode, str(server), str(client)


PLACEMENT, SERVER_CPU, CLIENT_CPU = placement()
PLACEMENT_TEXT = "wineserver on CPU %s, programs on CPU %s (VEMO_BENCH_PLACEMENT=%s, of the CPUs %s)" % (
    SERVER_CPU, CLIENT_CPU, PLACEMENT, ",".join(str(c) for c in sorted(os.sched_getaffinity(0))))

ONE, REQ, OURS, NSIS, MSI = "one-call floor", "required floor", "uninstall.exe", "nsis", "msiexec /x"
EXIT_CODES = {ONE: 0, REQ: 0, OURS: 1, NSIS: 0, MSI: 0}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def unix_path(prefix, win_path):
    assert win_path[1:3] == ":\\"
    return os.path.join(prefix, "drive_c", win_path[3:].replace("\\", "/"))


def zpath(host_path):
    return "Z:" + os.path.abspath(host_path).replace("/", "\\")


def slug(name):
    return "".join(c if c.isalnum() else "-" for c in name)


class Prefix:
    """A Wine prefix with a persistent server pinned to SERVER_CPU."""

    def __init__(self, name):
        self.path = os.path.join(WORK, "prefix-" + slug(name))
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
        self.start()

    def start(self):
        subprocess.run(["taskset", "-c", SERVER_CPU, "wineserver", "-p"], env=self.env, check=False)
        self.wine("cmd", "/c", "exit")

    def wine(self, *args, timed=False, capture=False, timeout=3600):
        start = time.perf_counter()
        try:
            r = subprocess.run(["taskset", "-c", CLIENT_CPU, "wine"] + list(args), env=self.env,
                               stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=timeout, text=True)
            rc, out = r.returncode, r.stdout
        except subprocess.TimeoutExpired:
            rc, out = None, ""
        elapsed = time.perf_counter() - start
        if capture:
            return rc, out
        return (elapsed, rc) if timed else rc

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)


def make_list(n, tag, path):
    """The benchmark list (see bench/wine/bench_list.h); returns the base
    directory and the list's items."""
    base = "C:\\bench\\" + tag
    dirs = max(1, int(math.sqrt(n)))
    shared = ["%s\\shared\\lib%d.dll" % (base, s) for s in range(4)]
    files = ["%s\\d%d\\file%d.dat" % (base, i % dirs, i) for i in range(n)]
    directories = ["%s\\d%d" % (base, d) for d in range(dirs)] + [base + "\\shared", base]
    keys = [(1, 0, "VemoBench" + tag)]
    count = max(1, n // 10)
    groups = max(1, int(math.sqrt(count)))
    for g in range(groups):
        keys.append((2, 1, "g%d" % g))
        for k in range(g, count, groups):
            keys.append((3, 2, "k%d" % k))
    lines = (["S " + s for s in shared] + ["F " + f for f in files] + ["D " + d for d in directories] +
             ["K %d %d %s" % k for k in keys])
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return {"base": base, "shared": shared, "files": files, "directories": directories, "keys": keys}


def key_paths(keys):
    stack, out = [], []
    for depth, values, name in keys:
        del stack[depth - 1:]
        stack.append(name)
        out.append(("\\".join(stack), values))
    return out


def nsis_script(items, out_dir):
    lines = ['Name "Bench"', 'OutFile "%s"' % os.path.join(out_dir, "nsis-installer.exe"),
             "RequestExecutionLevel user", "SilentInstall silent", "SilentUnInstall silent",
             'InstallDir "%s"' % items["base"], "Section", '  CreateDirectory "C:\\bench-tools"',
             '  WriteUninstaller "C:\\bench-tools\\nsis-uninst.exe"', "SectionEnd", 'Section "Uninstall"']
    for s in items["shared"]:
        lines.append('  DeleteRegValue HKLM "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs" "%s"' % s)
        lines.append('  Delete "%s"' % s)
    lines += ['  Delete "%s"' % f for f in items["files"]]
    lines += ['  RMDir "%s"' % d for d in items["directories"]]
    keys = key_paths(items["keys"])
    for path, values in keys:
        lines += ['  DeleteRegValue HKCU "%s" "v%d"' % (path, v) for v in range(values)]
    lines += ['  DeleteRegKey /ifempty HKCU "%s"' % path for path, _ in reversed(keys)]
    lines.append("SectionEnd")
    return "\n".join(lines) + "\n"


def msi_source(items, data_file):
    """WiX source for wixl: the same files, directories, keys and values; the
    SharedDLLs counts as registry values of the shared files' components
    (wixl has no SharedDllRefCount)."""
    guid = lambda: "{%s}" % str(uuid.uuid4()).upper()
    base = items["base"]
    out = ['<?xml version="1.0" encoding="utf-8"?>', '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
           '<Product Id="*" Name="Bench" Version="1.0.0" Manufacturer="Bench" UpgradeCode="%s" Language="1033">'
           % guid(), '<Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>',
           '<Media Id="1" Cabinet="bench.cab" EmbedCab="yes"/>', '<Directory Id="TARGETDIR" Name="SourceDir">']
    parts = base[3:].split("\\")
    for i, p in enumerate(parts):
        out.append('<Directory Id="base%d" Name="%s">' % (i, p))
    components = []
    by_dir = {}
    for i, f in enumerate(items["files"]):
        d, name = f.rsplit("\\", 1)
        by_dir.setdefault(d, []).append((i, name))
    for di, d in enumerate(sorted(by_dir)):
        out.append('<Directory Id="dir%d" Name="%s">' % (di, d.rsplit("\\", 1)[1]))
        for i, name in by_dir[d]:
            out.append('<Component Id="c%d" Guid="%s"><File Id="f%d" Name="%s" Source="%s" KeyPath="yes"/>'
                       '</Component>' % (i, guid(), i, name, data_file))
            components.append("c%d" % i)
        out.append("</Directory>")
    out.append('<Directory Id="shareddir" Name="shared">')
    for s, path in enumerate(items["shared"]):
        out.append('<Component Id="s%d" Guid="%s"><File Id="sf%d" Name="%s" Source="%s" KeyPath="yes"/>'
                   '<RegistryValue Root="HKLM" Key="Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs" '
                   'Name="%s" Value="1" Type="integer"/></Component>'
                   % (s, guid(), s, path.rsplit("\\", 1)[1], data_file, path))
        components.append("s%d" % s)
    out.append("</Directory>")
    for k, (path, values) in enumerate(key_paths(items["keys"])):
        if not values:
            continue  # a key without values of its own is made as the parent of the others
        vals = "".join('<RegistryValue Name="v%d" Value="x" Type="string"%s/>' % (v, ' KeyPath="yes"' if v == 0 else "")
                       for v in range(values))
        out.append('<Component Id="r%d" Guid="%s"><RegistryKey Root="HKCU" Key="%s">%s</RegistryKey></Component>'
                   % (k, guid(), path, vals))
        components.append("r%d" % k)
    out.append("</Directory>" * len(parts))
    out.append('</Directory><Feature Id="All" Level="1">')
    out += ['<ComponentRef Id="%s"/>' % c for c in components]
    out.append("</Feature></Product></Wix>")
    return "\n".join(out) + "\n"


class Contender:
    """One contender in one run: how to install its items, the timed
    command, and how to check what it left."""

    def __init__(self, name, prefix, items, list_path, variant):
        self.name, self.prefix, self.items, self.list_path, self.variant = name, prefix, items, list_path, variant
        self.cmd = None
        self.msi = None

    def install(self):
        p = self.prefix
        if self.msi:
            p.wine("msiexec", "/i", zpath(self.msi), "/qn")
        elif self.variant != "already gone":
            p.wine(os.path.join(WIN32, "bench", "bench_populate.exe"), zpath(self.list_path),
                   *(["fail"] if self.variant == "all fail" else []))
        if self.variant == "all fail":
            # Each file becomes a non-empty directory: DeleteFileA fails with
            # 5, and every directory stays non-empty.
            for f in self.items["files"]:
                path = unix_path(p.path, f)
                if os.path.isfile(path):
                    os.remove(path)
                os.makedirs(os.path.join(path, "x"), exist_ok=True)

    def remaining(self):
        """What is left of the installation: files, directories, keys,
        values, SharedDLLs values."""
        p = self.prefix
        files = sum(os.path.exists(unix_path(p.path, f)) for f in self.items["files"] + self.items["shared"])
        dirs = sum(os.path.isdir(unix_path(p.path, d)) for d in self.items["directories"])
        rc, out = p.wine(os.path.join(WIN32, "bench", "bench_populate.exe"), "check", zpath(self.list_path),
                         capture=True)
        fields = out.split()
        try:
            keys, values, shared = int(fields[1]), int(fields[3]), int(fields[5])
        except (IndexError, ValueError):
            keys = values = shared = -1
        return files, dirs, keys, values, shared

    def expected(self):
        if self.variant != "all fail":
            return 0, 0, 0, 0, 0
        # Every file and key stays, and every directory but the one of the
        # shared files. The one-call floor deletes no value of a key that
        # stays.
        values = sum(v for _, v, _ in self.items["keys"]) if self.name == ONE else 0
        return (len(self.items["files"]), len(self.items["directories"]) - 1, len(self.items["keys"]), values, 0)

    def clean(self):
        shutil.rmtree(unix_path(self.prefix.path, "C:\\bench"), ignore_errors=True)


def run_variant(variant, n, names, prefixes, tools):
    tagbase = "%d%s" % (n, variant[0])
    contenders = []
    for name in names:
        if name == MSI and (variant != "normal" or n > MSI_MAX):
            continue
        lp = os.path.join(WORK, "list-%s-%s.txt" % (slug(name), tagbase))
        items = make_list(n, tagbase + slug(name)[0], lp)
        c = Contender(name, prefixes[name], items, lp, variant)
        if name == OURS:
            exe = os.path.join(WORK, "bench-uninstall-%s.exe" % tagbase)
            subprocess.run([os.path.join(HOST, "bench", "bench_package"), lp, os.path.join(WIN32, "uninstall.exe"),
                            exe], check=True)
            c.cmd = [zpath(exe), "/SILENT", "/NOREMOVE"]
        elif name == NSIS:
            nsi = os.path.join(WORK, "bench-%s.nsi" % tagbase)
            with open(nsi, "w") as f:
                f.write(nsis_script(items, WORK))
            subprocess.run([tools["makensis"], "-V1", nsi], check=True, stdout=subprocess.DEVNULL)
            c.prefix.wine(zpath(os.path.join(WORK, "nsis-installer.exe")), "/S")
            c.cmd = ["C:\\bench-tools\\nsis-uninst.exe", "/S", "_?=" + items["base"]]
        elif name == MSI:
            data = os.path.join(WORK, "msi-data.dat")
            with open(data, "w") as f:
                f.write("data")
            wxs = os.path.join(WORK, "bench-%s.wxs" % tagbase)
            with open(wxs, "w") as f:
                f.write(msi_source(items, os.path.basename(data)))
            c.msi = os.path.join(WORK, "bench-%s.msi" % tagbase)
            log("bench: building the MSI for N=%d with wixl" % n)
            # wixl takes the sources relative to where it runs.
            subprocess.run([tools["wixl"], "-o", c.msi, wxs], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, cwd=WORK)
            c.cmd = ["msiexec", "/x", zpath(c.msi), "/qn"]
        else:
            c.cmd = [zpath(os.path.join(WIN32, "bench", "bench_floor.exe")), "onecall" if name == ONE else "required",
                     zpath(lp)]
        contenders.append(c)

    times = {c.name: [] for c in contenders}
    faults = {c.name: [] for c in contenders}
    for rep in range(REPS):
        for c in contenders:
            c.install()
            # What the installation (or the last clean-up) left for the disk
            # to write is written now, not during the timed run.
            os.sync()
            t, rc = c.prefix.wine(*c.cmd, timed=True)
            left = c.remaining()
            if rc != EXIT_CODES[c.name]:
                faults[c.name].append("exit code %s" % rc)
            if left != c.expected():
                faults[c.name].append("left files %d, directories %d, keys %d, values %d, SharedDLLs values %d"
                                      % left)
            times[c.name].append(t)
            c.clean()
        log("bench: N=%d %s repetition %d/%d done" % (n, variant, rep + 1, REPS))
    return {name: statistics.median(v) for name, v in times.items()}, faults


def run_wine(sizes, tools):
    names = [ONE, REQ, OURS]
    if tools.get("makensis"):
        names.append(NSIS)
    else:
        log("bench: makensis (Debian package nsis) is not installed: the nsis column is left out")
    if tools.get("wixl"):
        names.append(MSI)
    else:
        log("bench: wixl (Debian package wixl) is not installed: the msiexec column is left out")
    prefixes = {name: Prefix(name) for name in names}
    runs = [("normal", n) for n in sizes] + [("all fail", n) for n in sizes]
    if GONE_N:
        runs.append(("already gone", GONE_N))
    rows = []
    try:
        for variant, n in runs:
            med, faults = run_variant(variant, n, names, prefixes, tools)
            rows.append((variant, n, med, faults))
        own = own_work(prefixes[OURS])
    finally:
        for p in prefixes.values():
            p.stop()
    return rows, own


def own_work(prefix, n=50000, reps=3):
    """Our own work under Wine against the real memory calls (see
    bench/wine/ownwork.cpp): the fastest of `reps` runs at N and 2N."""
    exe = os.path.join(WIN32, "bench", "bench_ownwork.exe")
    out = []
    for mode in ["files", "files-fail", "registry", "registry-fail"]:
        best = {}
        for size in (n, 2 * n):
            seen = []
            for _ in range(reps):
                rc, text = prefix.wine(exe, mode, str(size), capture=True)
                try:
                    seen.append(float(text.split()[0]))
                except (IndexError, ValueError):
                    pass
            best[size] = min(seen) if seen else float("nan")
        out.append((mode, n, best[n], best[2 * n]))
    return out


def callgrind(mode, n):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--collect-atstart=no",
                        "--toggle-collect=*RunWorkload*", os.path.join(HOST, "bench", "bench_scale"), mode, str(n)],
                       capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split("Collected :")[1].strip())
    raise RuntimeError("callgrind gave no count for %s %d: %s" % (mode, n, r.stderr[-500:]))


def verdict(ok):
    return "ok" if ok else "MISSED"


def host_part(out):
    out.append("## Host: instructions for N and 2N (callgrind), our own work only\n")
    out.append("| workload | N | Ir(N) | Ir(2N) | ratio 2N/N | target |")
    out.append("|---|---|---|---|---|---|")
    for mode in ["parse", "files", "files-fail", "registry", "registry-fail"]:
        n = 50000
        a, b = callgrind(mode, n), callgrind(mode, 2 * n)
        out.append("| %s | %d | %d | %d | %.3f | <= 2.1 %s |" % (mode, n, a, b, b / a, verdict(b / a <= 2.1)))
    out.append("")
    for mode, what in [("peak", "a silent run"), ("peak-fail", "a silent run where every item fails")]:
        r = subprocess.run([os.path.join(HOST, "bench", "bench_scale"), mode, "100000"], capture_output=True,
                           text=True)
        parts = r.stdout.split()
        package, peak = int(parts[3]), int(parts[5])
        limit = 3 * package + (1 << 20)
        out.append("Peak live storage of %s on a package of %d bytes (100,000 files): %d bytes, %.2f x the "
                   "package; limit 3 x package + 1 MiB = %d: %s  " %
                   (what, package, peak, peak / package, limit, verdict(peak <= limit and r.returncode == 0)))
    size = os.path.getsize(os.path.join(WIN32, "uninstall.exe"))
    out.append("\nuninstall.exe: %d bytes (%.1f KiB); target <= 64 KiB: %s" % (size, size / 1024,
                                                                               verdict(size <= 65536)))


def wine_part(out, rows, own):
    out.append("\n## Wine: median seconds of the removal, %d repetitions, interleaved\n" % REPS)
    out.append("Placement: %s.\n" % PLACEMENT_TEXT)
    out.append("| N | run | contender | median s | / one-call floor | / required floor | end state |")
    out.append("|---|---|---|---|---|---|---|")
    for variant, n, med, faults in rows:
        one, req = med.get(ONE), med.get(REQ)
        for name, t in med.items():
            state = "; ".join(sorted(set(faults[name]))) or "as expected"
            out.append("| %d | %s | %s | %.3f | %s | %s | %s |" % (
                n, variant, name, t, "%.2f" % (t / one) if one else "-", "%.2f" % (t / req) if req else "-", state))
    out.append("")
    ratios = {}
    for variant, n, med, faults in rows:
        if OURS not in med or REQ not in med:
            continue
        r = med[OURS] / med[REQ]
        ratios[(variant, n)] = r
        peers = ", ".join("%.2f x %s" % (med[OURS] / med[p], p) for p in (NSIS, MSI) if p in med)
        line = "- %s, N = %d: uninstall.exe %.2f x the required floor, %.2f x the one-call floor%s" % (
            variant, n, r, med[OURS] / med[ONE], ("; " + peers) if peers else "")
        if variant == "normal":
            line += "; target <= 1.10: %s" % verdict(r <= 1.10)
        out.append(line)
    fails = sorted((n, med) for v, n, med, _ in rows if v == "all fail" and OURS in med and REQ in med)
    if len(fails) >= 2:
        # The floor's calls grow linearly with N: the all-fail run is linear
        # when it keeps its ratio to the floor as N grows.
        (n0, m0), (n1, m1) = fails[0], fails[-1]
        r0, r1 = m0[OURS] / m0[REQ], m1[OURS] / m1[REQ]
        out.append("- all fail, N = %d to %d: uninstall.exe's time grows %.2f x, the required floor's %.2f x "
                   "(N grows %.1f x); ratio to the floor %.2f and %.2f; target <= 1.10 at each N: %s" % (
                       n0, n1, m1[OURS] / m0[OURS], m1[REQ] / m0[REQ], n1 / n0, r0, r1,
                       verdict(r0 <= 1.10 and r1 <= 1.10)))
    if MSI_MAX and any(n > MSI_MAX for _, n, _, _ in rows if _ == "normal"):
        out.append("- msiexec /x runs only at N <= %d: installing the MSI for every repetition takes minutes "
                   "under Wine beyond that (VEMO_BENCH_MSI_MAX); it runs in the normal run only, since its "
                   "installation cannot be made to fail item by item the way the others' can" % MSI_MAX)
    out.append("\n## Wine: our own work against the real memory calls (fastest of 3), N and 2N\n")
    out.append("| workload | N | s(N) | s(2N) | ratio 2N/N | target |")
    out.append("|---|---|---|---|---|---|")
    for mode, n, a, b in own:
        ratio = b / a if a > 0 else float("nan")
        out.append("| %s | %d | %.4f | %.4f | %.2f | <= 2.1 %s |" % (mode, n, a, b, ratio, verdict(ratio <= 2.1)))


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 50000]
    log("bench: placement: " + PLACEMENT_TEXT)
    os.makedirs(WORK, exist_ok=True)
    tools = {t: shutil.which(t) for t in ("makensis", "wixl")}
    out = []
    host_part(out)
    rows, own = run_wine(sizes, tools)
    wine_part(out, rows, own)
    print("\n".join(out))


if __name__ == "__main__":
    main()
