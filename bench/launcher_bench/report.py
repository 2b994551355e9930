"""The report: the tables of results.md (medians, bytes fetched, disk, the
appending updates and the line cases beside their goals), the machine and
the tools' versions, and every run kept in results.json."""

import json
import os
import statistics
import subprocess
import time

from .cases import (APPEND_SCALE, ARCHIVE_OF, CAP_BYTES, CAP_FILES,
                    CAP_FILE_SIZE, CAP_SPEED, CAP_TOLERANCE, GIB, KIB,
                    LIGHTTPD_DELTA, LOCAL_OF, MIB, RANGED, REPO, is_line,
                    kind_of)
from .peers import (BEFORE, BSDTAR, LAUNCHER, TOOLS, ZSYNC, is_launcher,
                    tools_of)
from .line import changed_bytes, download_seconds
from .mirrorruns import mirror_json, mirror_table
from .packruns import pack_json, pack_table
from .runner import SPACE_PERIOD
from .selfupdate import self_update_table


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True)
        return (out.stdout or out.stderr).splitlines()[0].strip()
    except (OSError, IndexError):
        return "?"


def package_version(name):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else "?"


def launcher_build(launcher):
    folder = os.path.dirname(os.path.abspath(launcher))
    while folder != "/":
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache) as f:
                for line in f:
                    if line.startswith("CMAKE_BUILD_TYPE:"):
                        return line.split("=", 1)[1].strip() or "no build type"
            return "?"
        folder = os.path.dirname(folder)
    return "?"


def machine(cache):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        ram = int(f.readline().split()[1]) * KIB
    fs = first_line(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "-T",
                     cache.root])
    fs = " ".join(fs.split())
    return [("CPU", "%s, %d cores" % (cpu, os.cpu_count())),
            ("RAM", "%.0f GiB" % (ram / GIB)),
            ("file system of the working folders", fs),
            ("kernel", os.uname().release)]


def launcher_source():
    """The commit of the working tree, and whether the launcher's sources
    differ from it."""
    commit = first_line(["git", "-C", REPO, "rev-parse", "--short", "HEAD"])
    changed = subprocess.run(
        ["git", "-C", REPO, "status", "--porcelain", "--", "tools", "lib"],
        capture_output=True, text=True).stdout.strip()
    return "commit %s%s" % (commit, ", sources modified" if changed
                            else "")


def versions(args):
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(
        os.path.getmtime(args.launcher)))
    return [("Launcher", "%s (%s, %s, built %s; libcurl %s, libzip %s)" % (
                args.launcher, launcher_build(args.launcher), args.source,
                built, package_version("libcurl4"),
                package_version("libzip4"))),
            ("curl", first_line(["curl", "--version"]).split(" (")[0]),
            ("bsdtar", first_line(["bsdtar", "--version"]).split(" zlib")[0]),
            ("unzip", first_line(["unzip", "-v"]).split(",")[0]),
            ("server", first_line(["nginx", "-v"]).split(": ")[-1] +
             " on 127.0.0.1 (tcp_nopush off)")] + ([
            ("zsync", first_line(["zsync", "-V"]).split(" (")[0]),
            ("casync", "casync %s" % package_version("casync")),
            ("zchunk", "zchunk %s" % package_version("zchunk"))]
            if args.pack_cases else [])


def describe(case, stamp):
    files = stamp["files"]
    what = "%s files, %.0f MB, zip %.0f MB" % (
        format(len(files), ","), stamp["unpacked_bytes"] / 1e6,
        stamp["zip_bytes"] / 1e6)
    if len(files) == 2:
        what = "one %s MB file and client.exe, zip %.0f MB" % (
            format(round(max(m[1] for m in files) / 1e6), ","),
            stamp["zip_bytes"] / 1e6)
    if case == "huge-seg":
        what += ", in 16 MiB segments with their table"
    if case == "update":
        what = "mixed over an install with %d of its files changed" % len(
            stamp["changed"])
    if case in ("signed", "signed-seg"):
        what = "%s, signed; the launcher checks the signature" % ARCHIVE_OF[
            case][:-len("-signed")]
    return what


def written(disk):
    """The bytes a command caused to be written: write_bytes counts every
    page it dirtied, cancelled_write_bytes those dropped before they were
    written (a file truncated or removed while dirty; and, on the kernel
    measured, pages counted twice when several threads write at once)."""
    return disk["write_bytes"] - disk["cancelled_write_bytes"]


def disk_medians(runs):
    """The medians of a tool's disk figures over its runs, in bytes:
    written, read (rchar), read from the device (read_bytes) and the peak
    extra space (None when it was not sampled)."""
    disks = [run[4] for run in runs]
    spaces = [d["peak_extra_space"] for d in disks
              if d["peak_extra_space"] is not None]
    return {"written": statistics.median(written(d) for d in disks),
            "read": statistics.median(d["rchar"] for d in disks),
            "device": statistics.median(d["read_bytes"] for d in disks),
            "space": statistics.median(spaces) if spaces else None}


def disk_table(args, results):
    out = ["Disk, medians (MB): each command's own I/O accounting "
           "(/proc/<pid>/io, its threads and the children it reaped "
           "included), summed over a tool's commands. Written: write_bytes "
           "less cancelled_write_bytes; read: every byte read from files "
           "through read(), pread(), copy_file_range() and the like, from "
           "the page cache too (rchar; what comes from a socket does not "
           "count); from the device: read_bytes; peak extra space: how much "
           "more the working folder took at its fullest than before the run "
           "(st_blocks, sampled every %d ms)." % (SPACE_PERIOD * 1000), "",
           "| case | tool | written | read | read from the device | "
           "peak extra space |", "|---|---|---:|---:|---:|---:|"]
    for case in args.cases:
        for tool in tools_of(case):
            disk = disk_medians(results[(case, tool)])
            out.append("| %s | %s | %.1f | %.1f | %.1f | %s |" % (
                case, tool, disk["written"] / 1e6, disk["read"] / 1e6,
                disk["device"] / 1e6, "%.1f" % (disk["space"] / 1e6)
                if disk["space"] is not None else ""))
    return out + [""]


def append_table(args, stamps, results, med, fetched):
    """The appending updates' figures beside the goals they are held to."""
    cases = [c for c in args.cases if c in APPEND_SCALE]
    if not cases:
        return []
    out = ["Appending updates, medians, beside the goals: written at most "
           "1.25 times the tail and the changed files; read at most the "
           "changed files and 2 MiB; peak extra space at most 1.1 times the "
           "tail and the changed files; wall at most 0.1 times curl + bsdtar "
           "(*: Publish wrote a fresh archive, not an appended one; the "
           "compressed new and changed entries stand in for the tail):", "",
           "| case | tool | archive (MB) | tail (MB) | changed files (MB) | "
           "written (MB) | / (tail + changed) | read (MB) | read - changed "
           "(MiB) | peak extra space (MB) | / (tail + changed) | wall (s) | "
           "/ curl+bsdtar | / zsync+bsdtar |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
           "---:|"]
    for case in cases:
        stamp = stamps[ARCHIVE_OF[case]]
        tail = (stamp["tail_bytes"] if stamp["appended"] else
                stamp["new_entry_bytes"])
        change = tail + stamp["changed_bytes"]
        for tool in [t for t in tools_of(case) if is_launcher(t)]:
            disk = disk_medians(results[(case, tool)])
            space = disk["space"]
            out.append("| %s | %s | %.1f | %.1f%s | %.1f | %.1f | %.2f | %.1f "
                       "| %.1f | %s | %s | %.2f | %.3f | %.3f |" % (
                           case, tool, stamp["zip_bytes"] / 1e6, tail / 1e6,
                           "" if stamp["appended"] else "*",
                           stamp["changed_bytes"] / 1e6,
                           disk["written"] / 1e6, disk["written"] / change,
                           disk["read"] / 1e6,
                           (disk["read"] - stamp["changed_bytes"]) / MIB,
                           "" if space is None else "%.1f" % (space / 1e6),
                           "" if space is None else "%.2f" % (space / change),
                           med[(case, tool)],
                           med[(case, tool)] / med[(case, BSDTAR)],
                           med[(case, tool)] / med[(case, ZSYNC)]))
    for case in cases:
        said = stamps[ARCHIVE_OF[case]].get("publish_said", [])
        out += ["", "%s: Publish said: %s" % (case, " / ".join(said))]
    if len(cases) == 2:
        small, large = ({t: disk_medians(results[(c, t)])
                         for t in tools_of(c)} for c in cases)
        out += ["", "append-large against append, the Launcher (goals: wall "
                "at most 1.3 times, written the same within 10 %%): wall "
                "%.2f times, written %.2f, read %.2f, fetched %.2f%s." % (
                    med[(cases[1], LAUNCHER)] / med[(cases[0], LAUNCHER)],
                    large[LAUNCHER]["written"] / small[LAUNCHER]["written"],
                    large[LAUNCHER]["read"] / small[LAUNCHER]["read"],
                    fetched[(cases[1], LAUNCHER)] /
                    max(1, fetched[(cases[0], LAUNCHER)]),
                    ", peak extra space %.2f" % (
                        large[LAUNCHER]["space"] / small[LAUNCHER]["space"])
                    if small[LAUNCHER]["space"] else "")]
    return out + [""]


def line_medians(runs, key):
    values = [run[5][key] for run in runs if run[5][key] is not None]
    return statistics.median(values) if values else None


def line_table(args, cache, results, med):
    """The cases through the line proxy, beside the goals they are held to."""
    cases = [c for c in args.cases if is_line(c)]
    if not cases:
        return []
    out = ["Through the line proxy (tests/lineproxy.py in front of nginx: "
           "%g ms round trip unless the case says otherwise, %g Mbit/s each "
           "way shared by all connections, a window of at most 1 MiB per "
           "connection and direction, growing from 10 segments as TCP's slow "
           "start does), medians of %d round(s); requests and bytes from the "
           "proxy's log, all connections together:" % (
               args.line_rtt, args.line_rate, args.line_rounds), ""]
    updates = [c for c in cases if c in LOCAL_OF]
    if updates:
        out += line_update_rows(args, cache, results, med, updates)
    wholes = [c for c in cases if kind_of(c) == "line-whole"]
    if wholes:
        out += line_whole_rows(args, results, med, wholes)
    if "line-cap" in cases:
        out += line_cap_rows(results, med)
    return out


def line_update_rows(args, cache, results, med, updates):
    """The updates through the line, beside the line's bound."""
    rate = args.line_rate * 1e6 / 8  # bytes per second
    out = ["The updates, beside the line's bound (the changed bytes, "
           "every entry that the installed archive lacks alike with its "
           "local header and the central directory and end record, over "
           "the bandwidth, and 4 round trips) and the same update's "
           "time on 127.0.0.1; goals: line-delta at most 1.2 times the "
           "larger of the two and less than zsync + bsdtar, line-many "
           "at most 2 times:", "",
           "| case | tool | wall (s) | requests | through the proxy (MB) "
           "| changed (MB) | bound (s) | on 127.0.0.1 (s) | goal (s) | "
           "wall / goal |", "|---|---|---:|---:|---:|---:|---:|---:|"
           "---:|---:|"]
    against_zsync = []
    for case in updates:
        archive = ARCHIVE_OF[case]
        change = changed_bytes(
            os.path.join(cache.served, archive, "client.zip"),
            cache.kept_zip(archive))
        bound = change / rate + 4 * args.line_rtt / 1000
        local = med.get((LOCAL_OF[case], LAUNCHER))
        goal = (1.2 if case == "line-delta" else 2.0) * max(
            bound, local or 0)
        for tool in tools_of(case):
            runs = results[(case, tool)]
            out.append("| %s | %s | %.2f | %d | %.1f | %.1f | %.2f | %s "
                       "| %s | %s |" % (
                           case, tool, med[(case, tool)],
                           line_medians(runs, "requests"),
                           line_medians(runs, "to_client") / 1e6,
                           change / 1e6, bound,
                           "" if local is None else "%.2f" % local,
                           "%.2f" % goal if is_launcher(tool) else "",
                           "%.2f" % (med[(case, tool)] / goal)
                           if is_launcher(tool) else ""))
        against_zsync.append("%s %.2f" % (
            case, med[(case, LAUNCHER)] / med[(case, ZSYNC)]))
    out += ["", "The Launcher against zsync + bsdtar: %s." % ", ".join(
        against_zsync), ""]
    return out


def line_whole_rows(args, results, med, wholes):
    """The first installs through the line: the download's throughput."""
    rate = args.line_rate * 1e6 / 8
    out = ["First installs of mixed: the download's throughput, the "
           "archive's bytes over the time from the first request for "
           "client.zip forwarded to the last byte delivered, and its "
           "share of the line's rate (goal: the Launcher at least "
           "90 %):", "",
           "| round trip (ms) | tool | wall (s) | requests | connections "
           "| most at once | throughput (MB/s) | share of the line |",
           "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for case in wholes:
        for tool in tools_of(case):
            runs = results[(case, tool)]
            throughput = line_medians(runs, "throughput")
            out.append("| %g | %s | %.2f | %d | %d | %d | %.2f | %.0f %% |"
                       % (float(case.split("@")[1]), tool,
                          med[(case, tool)], line_medians(runs, "requests"),
                          line_medians(runs, "connections"),
                          line_medians(runs, "peak_open"),
                          throughput / 1e6, 100 * throughput / rate))
    out += [""]
    return out


def line_cap_rows(results, med):
    """The first install under LAUNCHER_MAX_SPEED: the bytes of each
    second."""
    out = ["A first install of %d MB with LAUNCHER_MAX_SPEED=%s, beside "
           "curl --limit-rate %d: the bytes delivered in each whole "
           "second of the download (from the proxy's 100 ms bins, from "
           "its first byte to its last), all rounds together, against "
           "%d (goal: every second within %d %%):" % (
               CAP_FILES * CAP_FILE_SIZE / 1e6, CAP_SPEED, CAP_BYTES,
               CAP_BYTES, CAP_TOLERANCE * 100), "",
           "| tool | wall (s) | seconds | least (MB) | most (MB) | "
           "within %d %% |" % (CAP_TOLERANCE * 100),
           "|---|---:|---:|---:|---:|---:|"]
    for tool in tools_of("line-cap"):
        seconds = [b for run in results[("line-cap", tool)]
                   for b in download_seconds(run[5])]
        inside = sum(abs(b - CAP_BYTES) <= CAP_TOLERANCE * CAP_BYTES
                     for b in seconds)
        out.append("| %s | %.2f | %d | %.2f | %.2f | %d of %d |" % (
            tool, med[("line-cap", tool)], len(seconds),
            min(seconds, default=0) / 1e6, max(seconds, default=0) / 1e6,
            inside, len(seconds)))
    out += [""]
    return out


def report(args, cache, stamps, results, sync, total_seconds, self_stamp,
           self_results, pack_stamps=None, pack_results=None,
           mirror_results=None, mirror_stamp=None):
    med = {k: statistics.median(v[0] for v in runs)
           for k, runs in results.items()}
    cpu = {k: statistics.median(v[1] for v in runs)
           for k, runs in results.items()}
    rss = {k: max(v[2] for v in runs) for k, runs in results.items()}
    classic = [c for c in args.cases if c not in RANGED and not is_line(c)]
    out = ["| case | content | %s | Launcher / best other | Launcher peak RSS (MB) |"
           % " | ".join("%s (s)" % t for t in TOOLS),
           "|---|---|%s---:|---:|" % ("---:|" * len(TOOLS))] if classic else []
    for case in classic:
        best = min(med[(case, t)] for t in TOOLS[1:])
        out.append("| %s | %s | %s | %.2f | %.1f |" % (
            case, describe(case, stamps[ARCHIVE_OF[case]]),
            " | ".join("%.2f" % med[(case, t)] for t in TOOLS),
            med[(case, LAUNCHER)] / best, rss[(case, LAUNCHER)] * KIB / 1e6))
    if args.cases:
        out += ["", "Medians of %d round(s)%s, wall time from the start of "
                "the first command to the end of the last; the order of the "
                "tools rotates each round. The Launcher's time includes "
                "fetching version.txt and starting client.exe." % (
                    args.rounds, " (the cases through the line proxy: %d)" %
                    args.line_rounds if any(is_line(c) for c in args.cases)
                    else ""), ""]
    fetched = {k: statistics.median(v[3] for v in runs)
               for k, runs in results.items()}
    ranged = [c for c in args.cases if c in RANGED]
    if ranged:
        lighttpd = ("; %s is delta served by lighttpd %s, which answers "
                    "the first ten of several ranges only, its bytes from "
                    "lighttpd's" % (LIGHTTPD_DELTA,
                                    package_version("lighttpd"))
                    if LIGHTTPD_DELTA in ranged else "")
        out += ["Updates by ranges and resumed downloads, medians (the bytes "
                "each command fetched, from nginx's access log%s):" %
                lighttpd, "",
                "| case | tool | wall (s) | / curl+bsdtar | fetched (MB) | "
                "peak RSS (MB) |", "|---|---|---:|---:|---:|---:|"]
        for case in ranged:
            for tool in tools_of(case):
                out.append("| %s | %s | %.2f | %.2f | %.1f | %.1f |" % (
                    case, tool, med[(case, tool)],
                    med[(case, tool)] / med[(case, BSDTAR)],
                    fetched[(case, tool)] / 1e6,
                    rss[(case, tool)] * KIB / 1e6))
        out += [""]
    out += line_table(args, cache, results, med)
    out += disk_table(args, results) if results else []
    out += append_table(args, stamps, results, med, fetched)
    out += self_update_table(args, self_stamp, self_results)
    out += pack_table(args, pack_stamps or {}, pack_results or {})
    out += mirror_table(args, mirror_stamp, mirror_results or {})
    if args.pin:
        out += ["Every command pinned to CPUs %s (taskset -c %s)." % (
            args.pin_cpus, args.pin_cpus), ""]
    if classic:
        out += ["CPU time (user + system, s), medians:", "",
                "| case | %s |" % " | ".join(TOOLS),
                "|---|%s" % ("---:|" * len(TOOLS))]
    for case in classic:
        out.append("| %s | %s |" % (case, " | ".join(
            "%.2f" % cpu[(case, t)] for t in TOOLS)))
    if sync:
        out += ["", "The Launcher's waits for the disk (one more run each, under "
                "strace; curl, bsdtar and unzip make none of these calls):", "",
                "| case | run (s) | fsync (s) | sync_file_range (s) | "
                "syncfs (s) | share of the run |",
                "|---|---:|---:|---:|---:|---:|"]
        for case in classic:
            wall, spent = sync[case]
            total = sum(spent.values())
            out.append("| %s | %.2f | %.2f | %.2f | %.2f | %.0f%% |" % (
                case, wall, spent.get("fsync", 0.0) + spent.get("fdatasync", 0.0),
                spent.get("sync_file_range", 0.0), spent.get("syncfs", 0.0),
                100 * total / wall))
    if args.baseline and args.cases:
        out += ["", "The launcher before and after, in the same rounds (before: "
                "%s), medians:" % args.baseline, "",
                "| case | before (s) | after (s) | after / before | "
                "before, spread (s) | after, spread (s) | peak RSS before / "
                "after (MB) |", "|---|---:|---:|---:|---|---|---:|"]
        for case in args.cases:
            walls = {t: [v[0] for v in results[(case, t)]]
                     for t in (BEFORE, LAUNCHER)}
            out.append("| %s | %.2f | %.2f | %.2f | %.2f to %.2f | %.2f to "
                       "%.2f | %.1f / %.1f |" % (
                           case, med[(case, BEFORE)], med[(case, LAUNCHER)],
                           med[(case, LAUNCHER)] / med[(case, BEFORE)],
                           min(walls[BEFORE]), max(walls[BEFORE]),
                           min(walls[LAUNCHER]), max(walls[LAUNCHER]),
                           rss[(case, BEFORE)] * KIB / 1e6,
                           rss[(case, LAUNCHER)] * KIB / 1e6))
    out += ["", "Machine:", ""]
    out += ["- %s: %s" % item for item in machine(cache)]
    out += ["", "Tools:", ""]
    out += ["- %s: %s" % item for item in versions(args)]
    out += ["", "All runs (wall s):", ""] if args.cases else []
    for case in args.cases:
        for tool in tools_of(case):
            out.append("- %s, %s: %s" % (case, tool, ", ".join(
                "%.2f" % v[0] for v in results[(case, tool)])))
    out += ["", "Benchmark run: %.0f s." % total_seconds]
    text = "\n".join(out) + "\n"
    print("\n" + text)
    with open(args.out, "w") as f:
        f.write(text)
    print("Written to %s" % args.out)
    # Each run: wall s, CPU s, peak RSS KiB, bytes fetched, then the disk
    # figures (IO_FIELDS and peak_extra_space, in bytes), which files kept
    # before they were measured lack.
    saved = {"rounds": args.rounds, "pin": args.pin, "source": args.source,
             "line": {"rtt_ms": args.line_rtt, "rate_mbit": args.line_rate,
                      "rounds": args.line_rounds},
             "machine": machine(cache),
             "cases": {case: {tool: results[(case, tool)]
                              for tool in tools_of(case)}
                       for case in args.cases},
             "releases": {case: {k: stamps[ARCHIVE_OF[case]][k] for k in (
                 "zip_bytes", "old_zip_bytes", "appended", "tail_bytes",
                 "new_entry_bytes", "changed_bytes", "publish_said")}
                 for case in args.cases if case in APPEND_SCALE}}
    if self_results:
        # Each run: update wall s, CPU s, peak RSS KiB, seconds per start
        # with nothing to update, then, for the release that carries a
        # launcher (else None), seconds per self-test and of a start that
        # updates only the launcher.
        saved["self_update"] = {
            "starts": args.self_starts,
            "zip_bytes": self_stamp["zip_bytes"],
            "runs": {"%s, %s" % v: runs for v, runs in self_results.items()}}
    if pack_results:
        saved["packs"] = pack_json(pack_stamps, pack_results)
    if mirror_results:
        saved["mirrors"] = mirror_json(mirror_stamp, mirror_results)
    with open(results_json(args.out), "w") as f:
        json.dump(saved, f, indent=1)
    print("Written to %s" % results_json(args.out))
    return saved


def results_json(report_path):
    """Where the runs behind a report are kept, for drawing them again."""
    return os.path.splitext(report_path)[0] + ".json"
