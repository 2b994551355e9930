"""The cases: their names, the archive each installs, which of them update an
installed release, and the names of the folders and files every part of the
benchmark shares."""

import os


TOP_FOLDER = "client-1.0"
CLIENT_FOLDER = "Tarvon client"  # where the launcher unpacks to
CLIENT_PROGRAM = "client.exe"
CLIENT_SCRIPT = b"#!/bin/sh\nexit 0\n"
RELEASE_TEXT = "1.0\n"
INSTALLED_TEXT = "0.9\n"

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30

CASES = ["mixed", "many", "huge", "huge-seg", "update", "signed", "signed-seg",
         "delta",
         "resume", "append", "append-large"]
# The cases through the line proxy (tests/lineproxy.py), which the default
# run leaves out: they take minutes. line-whole runs at --line-rtt and at
# --line-far-rtt, as "line-whole@<rtt>".
LINE_CASES = ["line-delta", "line-many", "line-whole", "line-cap"]
# The same update from nginx on 127.0.0.1, which a line case, and the case
# served by lighttpd, pulls in beside it.
LOCAL_OF = {"line-delta": "delta", "line-many": "many-delta",
            "lighttpd-delta": "delta"}
# "delta" served by lighttpd (servers.Lighttpd) instead of nginx: it answers
# the first ten of several ranges only.
LIGHTTPD_DELTA = "lighttpd-delta"
OTHER_CASES = ["many-delta", LIGHTTPD_DELTA, "self-update"]  # in no default list
# A change inside one large pack file (packs.py, packruns.py), left out of
# the default run too: by the size of the pack (in GiB) and the change.
PACK_SCALE = {"pack": 1, "pack4": 4}
PACK_CHANGES = ("inplace", "longer", "ten")
PACK_CASES = ["%s-%s" % (prefix, change) for prefix in PACK_SCALE
              for change in PACK_CHANGES]
SELF_UPDATE = "self-update"  # run by SelfUpdateBench, not by Bench.rounds
# First installs from mirrors, healthy and not (mirrorruns.py), left out of
# the default run; each pulls in the anchor, one healthy mirror.
MIRROR_ANCHOR, MIRROR_OTHER, MIRROR_LINES = ("mirror-one", "mirror-other",
                                             "mirror-lines")
MIRROR_CASES = [MIRROR_ANCHOR, "mirror-refused", "mirror-stall", "mirror-503",
                MIRROR_OTHER, "mirror-damage", "mirror-runon", MIRROR_LINES]

ARCHIVE_OF = {"mixed": "mixed", "many": "many", "huge": "huge",
              "huge-seg": "huge-seg", "update": "mixed",
              "signed": "mixed-signed", "signed-seg": "huge-seg-signed",
              "delta": "mixed", "resume": "mixed", "append": "append",
              "append-large": "append-large", "many-delta": "many-next",
              "line-delta": "mixed", "line-many": "many-next",
              "line-whole": "mixed", "line-cap": "small",
              LIGHTTPD_DELTA: "mixed"}
# The updates over an installed tree, with the installed archive kept for
# the launcher and zsync (all but "update"): the archive whose Cache
# generation made the tree and the archive.
INSTALLED_OF = {"update": "mixed", "delta": "mixed", "line-delta": "mixed",
                "many-delta": "many-next", "line-many": "many-next",
                LIGHTTPD_DELTA: "mixed"}
# The appending updates: how many copies of mixed's files each release
# holds. Their releases are made by Publish, whose top folder is "client".
APPEND_SCALE = {"append": 1, "append-large": 8}
APPEND_TOP = "client"
INSTALLED_SUFFIX = "-installed"  # the served folder of the release installed
RANGED = ("delta", LIGHTTPD_DELTA, "many-delta", "resume", "append",
          "append-large")  # with bytes fetched


def kind_of(case):
    """The case without the round trip of a line-whole@<rtt>."""
    return case.split("@")[0]


def is_line(case):
    return case.startswith("line-")


def pack_case(case):
    """("pack4", "ten") for "pack4-ten"."""
    prefix, change = case.split("-", 1)
    return prefix, change


# This file is bench/launcher_bench/cases.py.
REPO = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))

# line-cap's archive: files of random bytes, about 30 MB in all, so that a
# download at LAUNCHER_MAX_SPEED takes about 15 s.
CAP_FILES, CAP_FILE_SIZE = 30, 10**6
CAP_SPEED = "2M"  # LAUNCHER_MAX_SPEED
CAP_BYTES = 2 * 10**6  # what each second should carry; curl's --limit-rate
CAP_TOLERANCE = 0.10
