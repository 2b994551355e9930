"""The chart of the wall times (--chart), drawn with matplotlib from this
run's results or from a kept results.json (--chart-from)."""

import statistics
import sys

from .peers import BEFORE, BSDTAR, LAUNCHER, UNZIP, ZSYNC, is_launcher


TOOL_COLOURS = {LAUNCHER: "#d62728", BEFORE: "#ff9896", BSDTAR: "#1f77b4",
                UNZIP: "#7f7f7f",
                ZSYNC: "#2ca02c"}
CHART_PANEL_INCHES = (2.6, 3.4)
CHART_DPI = 110


def draw_chart(saved, path):
    """Draws one panel per case, the tools' median wall times as bars side by
    side, the launcher first, each with the spread of its rounds; the title
    names the machine. matplotlib is imported here, so that the benchmark
    runs without it when no chart is asked for."""
    try:
        import matplotlib
    except ImportError:
        sys.exit("Drawing the chart needs matplotlib in %s (Debian's "
                 "/usr/bin/python3: apt-get install python3-matplotlib)"
                 % sys.executable)
    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    cases = list(saved["cases"])
    figure, axes = plt.subplots(
        1, len(cases), squeeze=False,
        figsize=(CHART_PANEL_INCHES[0] * len(cases) + 0.4,
                 CHART_PANEL_INCHES[1]))
    for ax, case in zip(axes[0], cases):
        tools = list(saved["cases"][case])
        walls = [[run[0] for run in saved["cases"][case][t]] for t in tools]
        medians = [statistics.median(w) for w in walls]
        ax.bar(range(len(tools)), medians,
               color=[TOOL_COLOURS.get(t, "#999999") for t in tools],
               yerr=[[m - min(w) for m, w in zip(medians, walls)],
                     [max(w) - m for m, w in zip(medians, walls)]],
               capsize=3 if saved["rounds"] > 1 else 0,
               error_kw={"ecolor": "#555555", "elinewidth": 1})
        for x, m in enumerate(medians):
            # Beside the whisker, which runs through the bar's middle.
            ax.annotate("%.2f" % m, (x, m), xytext=(4, 2),
                        textcoords="offset points", ha="left", fontsize=8)
        ax.set_xticks(range(len(tools)))
        ax.set_xticklabels([t.replace("+", "\n+ ").replace(" before", "\nbefore")
                            for t in tools],
                           fontsize=8)
        best = min(m for t, m in zip(tools, medians) if not is_launcher(t))
        ax.set_title("%s\nLauncher %.2f\u00d7 the best other" % (
            case, medians[0] / best), fontsize=9)
        ax.set_ylim(0, max(max(w) for w in walls) * 1.18)
        ax.spines[["top", "right"]].set_visible(False)
        ax.tick_params(axis="y", labelsize=8)
    axes[0][0].set_ylabel("wall time (s), lower is better", fontsize=8)
    machine_of = dict(saved["machine"])
    figure.suptitle(
        "%s, %s, %s, Linux %s%s; launcher at %s\n"
        "median of %d round(s); whiskers: fastest and slowest round" % (
            machine_of.get("CPU", "?"), machine_of.get("RAM", "?"),
            machine_of.get("file system of the working folders",
                           "?").split(" ")[0],
            machine_of.get("kernel", "?").split("-")[0],
            ", every command on %d cores" % saved["pin"] if saved["pin"]
            else "", saved["source"], saved["rounds"]),
        fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=CHART_DPI)
    plt.close(figure)
    print("Chart written to %s" % path)
