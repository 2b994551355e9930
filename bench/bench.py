#!/usr/bin/env python3
"""Times the launcher against the tools a user would pick instead.

Each round installs a client release with the launcher, with curl and bsdtar,
and with curl and unzip, from a local HTTP server on 127.0.0.1, and prints the
medians side by side:

  mixed   1,200 files of 1 KiB to 2 MiB, half text, half random, ~330 MB
  many    20,000 files of 1 KiB
  huge    one 1 GiB text file
  huge-seg  the same, with the table of its 16 MiB segments that Publish
          writes for files over 32 MiB (see the README), so that the
          launcher inflates them side by side
  update  the "mixed" release over an installed one in which 5% of the files
          differ
  signed  the "mixed" release signed (Ed25519, by OpenSSL, in the archive
          comment), installed by a launcher that trusts the key
  signed-seg  the "huge-seg" release signed alike
  delta   "update" with the installed release's archive kept: the launcher
          fetches only what changed by ranges; peers curl + bsdtar (the whole
          archive) and zsync (the old archive as its seed) + bsdtar
  resume  "mixed" installed from a download that stopped at 50%: the
          launcher's kept partial download, curl -C - for the peers
  append  the "mixed" release installed by the launcher (its tree, kept
          "client.zip" and record), then the next one, with 5% of its files
          changed, published by the project's own Publish into the folder
          that holds the installed release's signed archive, so that
          Publish appends to it; peers curl + bsdtar and zsync + bsdtar
  append-large  the same with 8 times the files (about 2.6 GB) and the
          same 60 files changed, so that the cost of one change shows
          beside the weight of the release
  many-delta  "delta" for "many": the next release with 5% of its 20,000
          files changed, over "many" installed with its archive kept
  lighttpd-delta  "delta" served by lighttpd (Debian's) instead of nginx,
          which answers the first ten of several ranges only; left out of
          the default run, it pulls "delta" in, so that the bytes fetched
          from either server show side by side. Beside curl + bsdtar only:
          zsync asks lighttpd for the ranges it leaves out without end

Through the line proxy (tests/lineproxy.py, in front of the same nginx: a
far player's line of --line-rtt ms, 80 by default, and --line-rate Mbit/s,
100 by default), left out of the default run, --line-rounds rounds (2):

  line-delta  "delta" through the line, beside the line's bound (the changed
          bytes over the bandwidth and 4 round trips); pulls "delta" in
  line-many   "many-delta" through the line; pulls "many-delta" in
  line-whole  a first install of "mixed", at --line-rtt and at
          --line-far-rtt (200 ms): the download's throughput, beside curl's
  line-cap  a first install of a 30 MB archive with LAUNCHER_MAX_SPEED=2M:
          the bytes of every second of the download, beside curl
          --limit-rate 2000000

    bench/bench.py --cases line-delta,line-many,line-whole,line-cap

Left out of the default run too, the launcher's update of itself:

  self-update  "update" signed, over append's installed tree: the next
          release published by Publish (append's key) once alone and once
          carrying, for linux, a copy of the timed launcher with a few bytes
          appended; the difference is the cost of the launcher's update
          (its self-test and swap). Each launcher runs from a copy of itself
          in the working folder, which it replaces. Then, in the same
          folder, --self-starts starts in a row with nothing to update: of
          the launcher under a release without a launcher, of the new
          launcher under the release that carries it (settled), and of
          --baseline under the release without one

    bench/bench.py --cases self-update --baseline <old build>/Launcher

Left out of the default run as well, a change inside one large pack file:
a release of 300 small files and data/assets.pak, a pack of 1 GiB (pack-*)
or 4 GiB (pack4-*) of assets of 4 KiB to 4 MiB, random and text-like,
concatenated; each change from the same installed release:

  pack-inplace  one 2 MiB asset replaced, the same length
  pack-longer   the same asset 100 KiB longer: every later byte moves
  pack-ten      ten assets replaced, 16 MiB in all

Each by both of the launcher's update paths, by ranges (the installed
archive and the new one full: Publish --full into a fresh folder) and
appended (Publish --key into the folder of the installed signed release),
after a first install of its own; beside zsync, casync and zchunk updating
the pack alone (the installed pack as the seed; zchunk's, its .zck), and
cp + sync of the new pack, the time to write it once. Each case's bytes
fetched (nginx's log) beside the bound 1.25 x (changed + 2 MiB) + the
version text and the archive's end. They run one case after another after
the other cases, and a pack4 case's releases (about 16 GB) are removed
after its rounds:

    bench/bench.py --cases pack-inplace,pack-longer,pack-ten --rounds 3
    bench/bench.py --cases pack4-inplace,pack4-longer,pack4-ten --rounds 3

Left out of the default run too, first installs from mirrors
(LAUNCHER_UPDATE_BASE_URL holding several addresses) of a signed release
that Publish makes (--publish, as for the append cases) from append's next
tree, mixed's files, each beside mirror-one, one healthy nginx mirror,
which any of them pulls in; the misbehaving mirrors are
tests/faultproxy.py in front of a second nginx:

  mirror-refused  the first mirror a port nothing listens on
  mirror-stall    the first stalls for good after 10 MB of the archive
          (LAUNCHER_STALL_SECONDS=5)
  mirror-503      the first answers every request with 503
  mirror-other    the first serves another release's archive (append's
          installed tree, published with the same key for version 0.9)
          beside this release's version text
  mirror-damage   one mirror that flips the archive's byte at 40 %
  mirror-runon    one mirror whose range answers run on 50 MB past their
          end, without a Content-Length, until it closes
  mirror-lines    two mirrors, each behind a line proxy at --line-rtt and
          half of --line-rate, beside one behind a line at --line-rate
          (--line-rounds rounds)

Each run's outcome (installed or not, and why), wall time and the time it
adds to mirror-one's, the bytes that reached the launcher, what of the first
mirror was kept and what the launcher said of its mirrors, beside the goals:

    bench/bench.py --cases mirror-refused,mirror-stall,mirror-503,\
        mirror-other,mirror-damage,mirror-runon,mirror-lines --rounds 5

Every command's disk traffic comes from its own I/O accounting
(/proc/<pid>/io, read while it is a zombie, so that it covers its threads
and the children it reaped), and a thread samples the space the working
folder takes every 10 ms for its peak.

Everything is served by nginx on 127.0.0.1 (Debian's nginx-light), whose
access log gives the bytes each command fetched.

The archives are generated once into a cache folder (by default
${XDG_CACHE_HOME:-~/.cache}/launcher-bench) and again only when the generator
(launcher_bench/contents.py and releases.py) changes. The working folders
are made there too, so that every tool writes to the same file system, and
each is created, synced and removed outside the timed part.

    bench/bench.py                        # every case, 5 rounds
    bench/bench.py --rounds 1 --cases mixed
    bench/bench.py --perf --cases mixed,many --rounds 1
    bench/bench.py --pin 2                # every command on 2 cores (taskset)
    bench/bench.py --rounds 1 --cases mixed,many --chart chart.png
    bench/bench.py --chart chart.png --chart-from <cache>/results.json
    bench/bench.py --rounds 1 --cases append,append-large

The append cases' releases are made by the Publish built beside the
launcher (--publish names another), again whenever its binary changes.
--no-space skips sampling the working folder's space.

By default the launcher is built first in build-bench (RelWithDebInfo, so
that perf sees its symbols); --launcher times another one as it is. --perf
records one more launcher run per case (perf record, call graphs by DWARF)
and prints where its CPU time goes: by library, by symbol, by the launcher's
functions and by step (download, inflate, CRC, create, rename, ...). perf
counts time on the CPU only; the time spent waiting in fsync and syncfs comes
from the run under strace.

Beside its report (results.md) it keeps every run in results.json. --chart
draws the wall times as bars, one panel per case, the launcher beside its
peers, with matplotlib (Debian's python3-matplotlib), which nothing else
needs; --chart-from draws them again from a kept results.json.
"""

import os
import sys

# The parts are the package beside this file (launcher_bench/), found from
# here wherever the benchmark is started from, and whether or not Python
# puts the script's folder on the path itself (it does not under -P).
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from launcher_bench.main import main  # noqa: E402 (after the path is set)

if __name__ == "__main__":
    main()
