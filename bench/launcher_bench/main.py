"""The command line and the order of a run: the options, the launcher's
(and Publish's) build in build-bench, the check of the tools it needs, the
releases generated, then the rounds against nginx and the report."""

import argparse
import importlib.util
import json
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import time

from .cases import (APPEND_SCALE, ARCHIVE_OF, CASES, LIGHTTPD_DELTA,
                    LINE_CASES, LOCAL_OF, MIRROR_ANCHOR, MIRROR_CASES,
                    OTHER_CASES, PACK_CASES, RANGED, REPO, SELF_UPDATE,
                    is_line)
from . import contents, peers
from .contents import make_text
from .mirrorruns import MirrorBench
from .packruns import PackBench
from .peers import LIGHTTPD_REQUIRED, PACK_REQUIRED, REQUIRED
from .releases import Cache, prepare
from .servers import Lighttpd, Server
from .runner import Bench, Failure, remove
from .selfupdate import SelfUpdateBench, self_update_releases
from .report import first_line, launcher_source, report
from .chart import draw_chart


def check_tools(args):
    required = dict(REQUIRED, **(PACK_REQUIRED if args.pack_cases else {}))
    if LIGHTTPD_DELTA in args.cases:
        required.update(LIGHTTPD_REQUIRED)
    missing = sorted({pkg for tool, pkg in required.items()
                      if shutil.which(tool) is None})
    if missing:
        sys.exit("Missing tools; install them with:\n  apt-get install %s"
                 % " ".join(missing))
    if args.sync_cost and shutil.which("strace") is None:
        sys.exit("strace is missing (apt-get install strace), or pass "
                 "--no-sync-cost")
    if args.perf and shutil.which("perf") is None:
        sys.exit("perf is missing (apt-get install linux-perf)")
    if args.chart and importlib.util.find_spec("matplotlib") is None:
        sys.exit("--chart needs matplotlib in %s (Debian's /usr/bin/python3: "
                 "apt-get install python3-matplotlib)" % sys.executable)
    if not os.access(args.launcher, os.X_OK):
        sys.exit("No launcher at %s" % args.launcher)
    if (needs_publish(args) and not os.access(args.publish, os.X_OK)):
        sys.exit("No Publish at %s" % args.publish)


def needs_publish(args):
    """Whether the cases asked for make their releases with Publish."""
    return bool(args.self_update or args.pack_cases or args.mirror_cases or
                any(c in APPEND_SCALE for c in args.cases))


def pack_pool():
    """The workers that write the pack cases' files, forked once the text
    their small files are cut from is made."""
    if not contents.TEXT:
        contents.TEXT = make_text()
    return multiprocessing.get_context("fork").Pool(os.cpu_count())


def build_launcher(args):
    """Brings the default launcher (and Publish, when the append cases want
    the default one) up to date with the working tree, so that a run never
    times an old build nor makes releases with an old Publish."""
    targets = []
    if args.build and not args.generate:
        targets.append("Launcher")
    if args.build_publish and needs_publish(args):
        targets.append("Publish")
    if not targets:
        return
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        sys.exit("Building the launcher needs cmake and ninja-build "
                 "(scripts/install-deps.sh), or pass --launcher (and "
                 "--publish)")
    build = os.path.join(REPO, "build-bench")
    # A test build: the signed cases give the launcher its keys through the
    # environment.
    steps = [["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
              "-DLAUNCHER_BUILD_TESTS=OFF", "-DLAUNCHER_TEST_OVERRIDES=ON"],
             ["cmake", "--build", build, "--target"] + targets]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("%s failed:\n%s%s" % (" ".join(step), done.stdout,
                                           done.stderr))


def expand_line_cases(args):
    """The cases to run: a line update, and lighttpd-delta, pull in the same
    update from nginx on 127.0.0.1 (before them, unless asked for already),
    and line-whole becomes one case at each of its round trips."""
    cases = []
    for case in args.cases:
        local = LOCAL_OF.get(case)
        if local and local not in args.cases and local not in cases:
            cases.append(local)
        if case == "line-whole":
            for rtt in sorted({args.line_rtt, args.line_far_rtt}):
                name = "line-whole@%g" % rtt
                ARCHIVE_OF[name] = ARCHIVE_OF[case]
                cases.append(name)
        elif case not in cases:
            cases.append(case)
    return cases


def parse_args():
    cache = os.environ.get("LAUNCHER_BENCH_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
        "launcher-bench")
    parser = argparse.ArgumentParser(
        description="Times the launcher against curl with bsdtar and with "
                    "unzip.")
    parser.add_argument("--rounds", type=int,
                        default=int(os.environ.get("LAUNCHER_BENCH_ROUNDS", 5)),
                        help="rounds, each timing every tool on every case "
                             "(default $LAUNCHER_BENCH_ROUNDS or 5)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help="comma separated, of %%(default)s (quick: "
                             "--rounds 1 --cases mixed), and of %s, which "
                             "the default leaves out" % ",".join(
                                 LINE_CASES + OTHER_CASES + PACK_CASES +
                                 MIRROR_CASES))
    parser.add_argument("--line-rtt", type=float, default=80,
                        help="the round trip of the line cases, ms "
                             "(default %(default)s)")
    parser.add_argument("--line-far-rtt", type=float, default=200,
                        help="the second round trip of line-whole, ms "
                             "(default %(default)s)")
    parser.add_argument("--line-rate", type=float, default=100,
                        help="the bandwidth of the line cases, Mbit/s each "
                             "way (default %(default)s)")
    parser.add_argument("--line-rounds", type=int, default=2,
                        help="rounds of the line cases (default "
                             "%(default)s)")
    parser.add_argument("--self-starts", type=int, default=20,
                        help="the starts in a row with nothing to update "
                             "that each self-update run times (default "
                             "%(default)s)")
    parser.add_argument("--launcher", default=os.environ.get(
        "LAUNCHER_BENCH_BIN"), help="the launcher to time (default: build "
        "%s/build-bench, RelWithDebInfo, and time its Launcher)" % REPO)
    parser.add_argument("--baseline", default=os.environ.get(
        "LAUNCHER_BENCH_BASELINE"), help="another launcher build to time in "
        "the same rounds, reported as the figures before and after")
    parser.add_argument("--cache", default=cache,
                        help="archives and working folders (default %(default)s)")
    parser.add_argument("--out", help="the results (default <cache>/results.md)")
    parser.add_argument("--no-sync-cost", dest="sync_cost",
                        action="store_false",
                        help="skip the launcher's run under strace")
    parser.add_argument("--perf", action="store_true",
                        help="also record one launcher run per case with perf")
    parser.add_argument("--pin", type=int, metavar="N",
                        help="run every command on the first N CPUs this "
                             "process may use (taskset), e.g. --pin 2")
    parser.add_argument("--publish", default=os.environ.get(
        "LAUNCHER_BENCH_PUBLISH"), help="the Publish that makes the append "
        "cases' releases (default: build %s/build-bench's); another one "
        "makes them again" % REPO)
    parser.add_argument("--no-space", dest="space", action="store_false",
                        help="do not sample the working folder's space "
                             "during the runs (the sampling thread takes a "
                             "share of one core)")
    parser.add_argument("--generate", action="store_true",
                        help="only generate the archives")
    parser.add_argument("--chart", metavar="PNG",
                        help="also draw the wall times as a bar chart, the "
                             "launcher beside its peers on each case "
                             "(needs python3-matplotlib)")
    parser.add_argument("--chart-from", metavar="JSON",
                        help="draw --chart from the runs a former benchmark "
                             "kept (results.json beside its report) instead "
                             "of running")
    args = parser.parse_args()
    if args.chart_from and not args.chart:
        parser.error("--chart-from needs --chart")
    args.cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    known = CASES + LINE_CASES + OTHER_CASES + PACK_CASES + MIRROR_CASES
    unknown = [c for c in args.cases if c not in known]
    if unknown or not args.cases:
        parser.error("unknown case %s; the cases are %s" % (
            ",".join(unknown), ",".join(known)))
    args.self_update = SELF_UPDATE in args.cases
    # The pack cases run after the others, one case at a time
    # (packruns.PackBench), so that their large releases need not all be
    # there at once.
    args.pack_cases = [c for c in PACK_CASES if c in args.cases]
    # The mirror cases run by themselves too (mirrorruns.MirrorBench),
    # each beside the anchor.
    args.mirror_cases = [c for c in MIRROR_CASES if c in args.cases]
    if args.mirror_cases and MIRROR_ANCHOR not in args.mirror_cases:
        args.mirror_cases.insert(0, MIRROR_ANCHOR)
    args.cases = [c for c in args.cases if c != SELF_UPDATE and
                  c not in PACK_CASES and c not in MIRROR_CASES]
    if args.self_starts < 1:
        parser.error("--self-starts must be at least 1")
    if args.rounds < 1 or args.line_rounds < 1:
        parser.error("--rounds and --line-rounds must be at least 1")
    if args.line_rtt < 0 or args.line_far_rtt < 0 or args.line_rate <= 0:
        parser.error("the line's round trips must be at least 0, its rate "
                     "above 0")
    args.cases = expand_line_cases(args)
    args.build = not args.launcher
    if args.build:
        args.launcher = os.path.join(REPO, "build-bench", "tools", "Launcher",
                                     "Launcher")
    args.launcher = os.path.abspath(args.launcher)
    args.build_publish = not args.publish
    if args.build_publish:
        args.publish = os.path.join(REPO, "build-bench", "tools", "Publish",
                                    "Publish")
    args.publish = os.path.abspath(args.publish)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        peers.WITH_BASELINE = True  # tools_of() adds BEFORE
    args.cache = os.path.abspath(args.cache)
    args.pin_command = []
    args.free_cpus = None  # where the space sampler runs: anywhere
    if args.pin:
        cpus = sorted(os.sched_getaffinity(0))
        if not 1 <= args.pin <= len(cpus):
            parser.error("--pin takes 1 to %d" % len(cpus))
        args.pin_cpus = ",".join(str(c) for c in cpus[:args.pin])
        args.pin_command = ["taskset", "-c", args.pin_cpus]
        args.free_cpus = set(cpus[args.pin:]) or None
    args.out = os.path.abspath(args.out or os.path.join(
        args.cache, "results-pin%d.md" % args.pin if args.pin else
        "results.md"))
    return args


def main():
    args = parse_args()
    if args.chart_from:
        with open(args.chart_from) as f:
            draw_chart(json.load(f), args.chart)
        return
    build_launcher(args)
    args.source = launcher_source()
    check_tools(args)
    # A terminating signal unwinds like Ctrl-C, so the server is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    cache = Cache(args.cache, args.publish)
    os.makedirs(cache.root, exist_ok=True)
    stamps = prepare(cache, sorted({ARCHIVE_OF[c] for c in args.cases}))
    self_stamp = (self_update_releases(cache, args.launcher)
                  if args.self_update else None)
    packs = PackBench(args, cache, pack_pool)
    mirrors = (MirrorBench(cache, args.mirror_cases) if args.mirror_cases
               else None)
    if args.generate:
        packs.generate(args.pack_cases)
        return
    fs = first_line(["findmnt", "-n", "-o", "FSTYPE", "-T", cache.root])
    if fs in ("tmpfs", "ramfs"):
        print("Warning: %s is on %s; the times say nothing about a disk."
              % (cache.root, fs))
    started = time.monotonic()
    server = Server(cache.served, os.path.join(cache.root, "nginx"))
    lighttpd = (Lighttpd(cache.served, os.path.join(cache.root, "lighttpd"))
                if LIGHTTPD_DELTA in args.cases else None)
    bench = Bench(args, cache, stamps, server, lighttpd)
    try:
        results = bench.rounds() if args.cases else {}
        self_results = (SelfUpdateBench(bench, self_stamp).rounds()
                        if args.self_update else {})
        pack_results = (packs.rounds(bench, args.pack_cases)
                        if args.pack_cases else {})
        mirror_results = mirrors.rounds(bench) if mirrors else {}
        sync = ({c: bench.sync_cost(c) for c in args.cases
                 if c not in RANGED and not is_line(c)}
                if args.sync_cost else {})
        if args.perf:
            for case in args.cases:
                bench.profile(case)
    except Failure as failure:
        sys.exit("\n%s" % failure)
    finally:
        server.stop()
        if lighttpd:
            lighttpd.stop()
        remove(cache.work)
    saved = report(args, cache, stamps, results, sync,
                   time.monotonic() - started, self_stamp, self_results,
                   packs.stamps, pack_results, mirror_results,
                   mirrors.stamp if mirrors else None)
    if args.chart:
        draw_chart(saved, args.chart)
