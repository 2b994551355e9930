"""bench/bench.py's benchmark, by part:

  cases       the cases, the archive each installs, the shared names
  peers       the launcher and the tools timed beside it, per case
  contents    the files' bytes and the zip archives that hold them
  releases    each case's releases, the cache of them, Publish, signing
  servers     nginx on 127.0.0.1
  line        the line proxy (tests/lineproxy.py) and what its log shows
  runner      the timed runs and rounds: working folders, /usr/bin/time,
              I/O accounting, the space sampler, strace and perf
  selfupdate  the self-update case
  packs       the pack cases' releases: the pack, its changes, Publish's
              archives and the peers' files
  packruns    the pack cases' runs (the launcher's two paths, zsync,
              casync, zchunk, cp + sync) and their table
  mirrorruns  the mirror cases: tests/faultproxy.py and the line proxies in
              front of a second nginx, their runs and their table
  report      results.md and results.json
  chart       the chart (matplotlib)
  main        the command line and the order of a run
"""
