"""Times the split of generated A4 pages against the floor (the FreeImage calls
alone) and the peers, side by side, and prints the medians and ratios, the
program's peak memory as a multiple of the decoded page against its bound,
its CPU time against the floor's by target, and what the walled helper costs
against the program splitting in its own process (each from runs of the two
in turn, apart from the other contenders). Standard library only; with
numpy and PIL it also runs the Python peer and checks that every contender
wrote the program's pixels.

    bench.py --build DIR --work DIR [--quick] [--repetitions N] [--dpi 300] [--pdf-only | --no-pdf]

Then the PDF section (pdf_bench.py).
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys

import pdf_bench

MIMALLOC = next(iter(glob.glob("/usr/lib/*/libmimalloc.so.2")), "")
SYSTEM_PYTHON = "/usr/bin/python3"
CONVERT = "/usr/bin/convert"  # not a wrapper that may come first on PATH
HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024
PROBLEMS = []  # failures of the project's own contenders fail the run

# The program's bounds: peak memory against the decoded page (checked, a
# failure of the run), and CPU time against the floor's on A4 pages of 300
# and 600 dpi (reported: a loaded machine moves it).
MEMORY_BOUND = (1.1, 12 * MIB)
# JPEG pages in YCbCr, the usual JPEG-in-TIFF of scanners, reach FreeImage's
# decoder only through a 32-bit raster of the whole page (4 bytes a pixel)
# beside the 24-bit page it then makes of it.
YCBCR_MEMORY_BOUND = (2.4, 12 * MIB)
CPU_TARGET = {"rgb": 0.85, "grey": 0.90}
# What the walled helper may cost: the program against the same program
# splitting in its own process, on pages of 300 dpi (reported).
HELPER_TARGET = 1.05
IN_PROCESS = "splitlayers in process, no helper"


def has_numpy_and_pil(python):
    if not os.access(python, os.X_OK):
        return False
    return subprocess.run([python, "-c", "import numpy, PIL.Image"], capture_output=True).returncode == 0


def run(runner, argv, cwd, env):
    """Runs one process; returns wall seconds, CPU seconds and peak RSS bytes."""
    out = subprocess.run([runner] + argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, check=True).stdout.split()
    return {"ok": out[3] == "0", "wall": float(out[0]), "cpu": float(out[1]),
            "rss": int(out[2]) * 1024}


def imagemagick_argv(page, text, picture, colour):
    # One command line: a mask of the picture pixels, the text layer as the
    # page lightened by that mask, grey by the same weights, thresholded at 128.
    weights = "0.2126,1 0.7152,1 0.0722,1" if colour else "1,1"
    return [CONVERT, page, "-write", "mpr:page", "+delete",
            "(", "mpr:page", "-separate", "-evaluate-sequence", "min", "-threshold", "0",
            "-write", "mpr:picture", "+delete", ")",
            "(", "mpr:page", "mpr:picture", "-compose", "lighten", "-composite", "-separate",
            "-poly", weights, "-threshold", "50%", "-type", "bilevel", "-compress", "group4",
            "-write", text, "+delete", ")",
            "mpr:page", "(", "mpr:picture", "-negate", ")", "-compose", "lighten", "-composite",
            "-type", "TrueColor" if colour else "Grayscale", "-compress", "lzw", picture]


# Debian's default policy caps ImageMagick's pixel cache below what a 600 dpi
# page needs for this command line.
POLICY = """<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="disk" value="16GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
</policymap>
"""


def contenders(build, work, colour):
    """(name, argv maker, extra environment, compared with the program)."""
    b = lambda *p: os.path.join(build, *p)
    host = b("bench", "bench_layer_host")
    items = [
        ("floor: FreeImage calls only", lambda d: [b("bench", "bench_floor"), "page.tif",
                                                   "txt_page.tif", "pic_page.tif"], {}, False),
        ("splitlayers", lambda d: [b("cli", "splitlayers"), "page.tif"], {}, True),
        (IN_PROCESS, lambda d: [b("bench", "splitlayers_in_process"), "page.tif"], {}, True),
        ("layer", lambda d: [host, "page.tif", "txt_page.tif", "pic_page.tif"], {}, True),
        ("layer, host glibc hugetlb", lambda d: [host, "page.tif", "txt_page.tif", "pic_page.tif"],
         {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}, True),
    ]
    if os.path.exists(b("bench", "huge", "splitlayers")):
        items.insert(3, ("splitlayers on huge pages",
                         lambda d: [b("bench", "huge", "splitlayers"), "page.tif"], {}, True))
    if MIMALLOC:
        items.append(("layer, host mimalloc large",
                      lambda d: [host, "page.tif", "txt_page.tif", "pic_page.tif"],
                      {"LD_PRELOAD": MIMALLOC, "MIMALLOC_LARGE_OS_PAGES": "1"}, True))
    if os.path.exists(b("bench", "bench_peer_vips")):
        items.append(("peer: libvips", lambda d: [b("bench", "bench_peer_vips"), "page.tif",
                                                  "txt_page.tif", "pic_page.tif"], {}, True))
        items.append(("peer: libvips, one load",
                      lambda d: [b("bench", "bench_peer_vips"), "--one-load", "page.tif",
                                 "txt_page.tif", "pic_page.tif"], {}, True))
    if has_numpy_and_pil(SYSTEM_PYTHON):
        items.append(("peer: numpy + PIL",
                      lambda d: [SYSTEM_PYTHON, os.path.join(HERE, "peer_numpy.py"), "page.tif",
                                 "txt_page.tif", "pic_page.tif"], {}, True))
    if os.access(CONVERT, os.X_OK):
        policy = os.path.join(work, "imagemagick")
        os.makedirs(policy, exist_ok=True)
        with open(os.path.join(policy, "policy.xml"), "w") as f:
            f.write(POLICY)
        items.append(("peer: ImageMagick convert",
                      lambda d: imagemagick_argv("page.tif", "txt_page.tif", "pic_page.tif", colour),
                      {"MAGICK_CONFIGURE_PATH": policy}, True))
    return items


def same_pixels(a, b):
    try:
        import numpy
        from PIL import Image
    except ImportError:
        return None
    for name in ("txt_page.tif", "pic_page.tif"):
        try:
            x = numpy.asarray(Image.open(os.path.join(a, name)))
            y = numpy.asarray(Image.open(os.path.join(b, name)))
        except Exception:  # noqa: BLE001 - a missing or unreadable layer is a difference
            return False
        if x.shape != y.shape or not (x == y).all():
            return False
    return True


def median(values):
    return statistics.median(values) if values else float("nan")


def bench_kind(args, dpi, kind):
    work = os.path.join(args.work, f"{dpi}-{kind}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    page = os.path.join(work, "page.tif")
    made = subprocess.run([os.path.join(args.build, "bench", "bench_make_page"), page, str(dpi),
                           kind], check=True, capture_output=True, text=True).stdout.split()
    width, height, share = int(made[0]), int(made[1]), float(made[2])
    decoded = width * height * (3 if kind == "rgb" else 1)
    items = contenders(args.build, work, kind == "rgb")
    folders = []
    for i, _ in enumerate(items):
        folder = os.path.join(work, f"c{i}")
        os.makedirs(folder)
        os.symlink(page, os.path.join(folder, "page.tif"))
        folders.append(folder)
    results = [[] for _ in items]
    runner = os.path.join(args.build, "bench", "bench_run")
    for r in range(args.repetitions):
        order = list(range(len(items)))
        order = order[r % len(order):] + order[:r % len(order)]  # spread drift over all
        for i in order:
            name, argv, extra, _ = items[i]
            env = dict(os.environ, **extra)
            results[i].append(run(runner, argv(folders[i]), folders[i], env))

    # The target's own series: the floor and the program in turn, nothing in
    # between, so that whatever the peers leave behind (a gigabyte freed, a
    # busy host) weighs on both alike.
    # The helper's cost is judged the same way, against the program that
    # splits in its own process.
    paired = {"floor": [], "program": [], "in process": [], "walled": []}
    for r in range(2 * args.repetitions):
        for pair in ([(0, "floor"), (1, "program")], [(2, "in process"), (1, "walled")]):
            for i, key in (pair if r % 2 == 0 else pair[::-1]):
                name, argv, extra, _ = items[i]
                paired[key].append(run(runner, argv(folders[i]), folders[i],
                                       dict(os.environ, **extra))["cpu"])

    steps = {}
    if not args.no_steps:
        out = subprocess.run([os.path.join(args.build, "bench", "bench_steps"), page,
                              os.path.join(work, "steps_txt.tif"),
                              os.path.join(work, "steps_pic.tif"), str(args.repetitions)],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            step, ms = line.rsplit(" ", 1)
            steps[step] = float(ms)

    title = (f"A4 {dpi} dpi {kind}: {width} x {height}, {decoded / MIB:.1f} MiB decoded, "
             f"{share:.1f} % text pixels, medians of {args.repetitions}")
    print(title)
    header = (f"  {'':30} {'cpu s':>7} {'x floor':>8} {'wall s':>7} {'x floor':>8} "
              f"{'peak MiB':>9} {'x page':>7} {'pixels':>7}")
    print(header)
    floor_cpu = median([x["cpu"] for x in results[0]])
    floor_wall = median([x["wall"] for x in results[0]])
    summary = {"kind": f"{dpi} {kind}", "decoded": decoded}
    for i, (name, _, _, compared) in enumerate(items):
        runs = results[i]
        ok = all(x["ok"] for x in runs)
        cpu = median([x["cpu"] for x in runs])
        wall = median([x["wall"] for x in runs])
        rss = max(x["rss"] for x in runs)
        same = same_pixels(folders[1], folders[i]) if compared and i != 1 else None
        mark = "" if same is None else ("same" if same else "DIFFER")
        if not ok:
            mark = "FAILED"
        if (not ok or same is False) and not name.startswith("peer"):
            PROBLEMS.append(f"{dpi} dpi {kind}: {name}: {mark}")
        print(f"  {name:30} {cpu:7.3f} {cpu / floor_cpu:8.2f} {wall:7.3f} {wall / floor_wall:8.2f} "
              f"{rss / MIB:9.1f} {rss / decoded:7.2f} {mark:>7}")
        summary[name] = {"cpu": cpu, "wall": wall, "rss": rss}
    factor, slack = MEMORY_BOUND
    limit = factor * decoded + slack
    program_rss = summary["splitlayers"]["rss"]
    within = program_rss <= limit
    print(f"  splitlayers peak memory {program_rss / MIB:.1f} MiB = {program_rss / decoded:.2f} x "
          f"decoded; bound {factor} x decoded + {slack // MIB} MiB = {limit / MIB:.1f} MiB: "
          f"{'within' if within else 'OVER'}")
    if not within:
        PROBLEMS.append(f"{dpi} dpi {kind}: peak memory {program_rss / MIB:.1f} MiB over "
                        f"{limit / MIB:.1f} MiB")
    ratio = summary["splitlayers"]["cpu"] / floor_cpu
    paired_ratio = median(paired["program"]) / median(paired["floor"])
    summary["paired"] = paired_ratio
    print(f"  splitlayers cpu {ratio:.2f} x floor among all contenders; {paired_ratio:.2f} x in "
          f"{len(paired['floor'])} runs of each in turn (floor {median(paired['floor']):.3f} s, "
          f"program {median(paired['program']):.3f} s)")
    if dpi >= 300:
        target = CPU_TARGET[kind]
        summary["target"] = target
        print(f"  splitlayers cpu against the target {target:.2f} (runs in turn): "
              f"{'met' if paired_ratio <= target else 'MISSED'}")
    helper_ratio = median(paired["walled"]) / median(paired["in process"])
    spread = sorted(paired["walled"])
    summary["helper"] = helper_ratio
    print(f"  the walled helper: splitlayers cpu {helper_ratio:.3f} x the program splitting in its "
          f"own process, in {len(paired['walled'])} runs of each in turn (in process "
          f"{median(paired['in process']):.3f} s, walled {median(paired['walled']):.3f} s, "
          f"walled from {spread[0]:.3f} to {spread[-1]:.3f} s)"
          + (f"; target {HELPER_TARGET:.2f}: {'met' if helper_ratio <= HELPER_TARGET else 'MISSED'}"
             if dpi == 300 else ""))
    if steps:
        main = ["load", "one pass", "save text", "save picture"]
        total = sum(steps.get(s, 0) for s in main)
        print("  steps in process, cpu ms (share): " + ", ".join(
            f"{s} {steps[s]:.1f} ({100 * steps[s] / total:.1f} %)" for s in main if s in steps))
        former = "former: clone + pass + threshold"
        if former in steps:
            print(f"  the former split's clone + pass + threshold instead of the one pass: "
                  f"{steps[former]:.1f} ms")
        print("  pixel pass by variant, cpu ms: " + ", ".join(
            f"{s[5:]} {v:.1f}" for s, v in steps.items() if s.startswith("pass ")))
    print(flush=True)
    return summary


def bench_jpeg(args):
    """The program's peak memory on an A3 RGB page at 600 dpi (100 dpi with
    --quick) as LZW, as JPEG in RGB and as JPEG in YCbCr, against the bound
    each is held to."""
    dpi = 100 if args.quick else 600
    work = os.path.join(args.work, f"jpeg-{dpi}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    lzw = os.path.join(work, "lzw.tif")
    made = subprocess.run([os.path.join(args.build, "bench", "bench_make_page"), lzw, str(dpi),
                           "rgb", "a3"], check=True, capture_output=True, text=True).stdout.split()
    width, height = int(made[0]), int(made[1])
    decoded = width * height * 3
    pages = {"LZW": (lzw, MEMORY_BOUND)}
    for name, scheme, bound in (("JPEG, RGB", "jpeg:90:r", MEMORY_BOUND),
                                ("JPEG, YCbCr", "jpeg:90", YCBCR_MEMORY_BOUND)):
        page = os.path.join(work, name.replace(", ", "-").lower() + ".tif")
        subprocess.run(["tiffcp", "-c", scheme, "-r", "16", lzw, page], check=True)
        pages[name] = (page, bound)
    print(f"A3 {dpi} dpi rgb: {width} x {height}, {decoded / MIB:.1f} MiB decoded, "
          f"splitlayers peak memory, most of {args.repetitions}")
    runner = os.path.join(args.build, "bench", "bench_run")
    program = os.path.join(args.build, "cli", "splitlayers")
    for name, (page, (factor, slack)) in pages.items():
        runs = [run(runner, [program, os.path.basename(page)], work, os.environ)
                for _ in range(args.repetitions)]
        rss = max(x["rss"] for x in runs)
        limit = factor * decoded + slack
        within = rss <= limit and all(x["ok"] for x in runs)
        print(f"  {name:12} {rss / MIB:7.1f} MiB = {rss / decoded:.2f} x decoded; bound {factor} x "
              f"decoded + {slack // MIB} MiB = {limit / MIB:.1f} MiB: {'within' if within else 'OVER'}")
        if not within:
            PROBLEMS.append(f"A3 {dpi} dpi {name}: peak memory {rss / MIB:.1f} MiB over "
                            f"{limit / MIB:.1f} MiB (or a run failed)")
    print(flush=True)


def print_summary(summaries):
    print("Ratios of cpu time (wall time in brackets); memory: peak resident set")
    print(f"  {'page':10} {'program/floor':>14} {'in turn':>8} {'helper':>7} {'peak/decoded':>13} "
          f"{'huge pages':>14} "
          f"{'layer/floor':>14} {'libvips/prog':>14} {'1 load/prog':>14} {'numpy+PIL/prog':>15} "
          f"{'convert/prog':>14}   memory: {'libvips':>7} {'one load':>8} {'numpy+PIL':>9} "
          f"{'convert':>7}")
    for s in summaries:
        def ratio(a, b, key):
            if a not in s or b not in s:
                return "-"
            return f"{s[a][key] / s[b][key]:.2f}"

        def pair(a, b):
            return f"{ratio(a, b, 'cpu')} ({ratio(a, b, 'wall')})"
        floor = "floor: FreeImage calls only"
        program = "splitlayers"
        peak = f"{s[program]['rss'] / s['decoded']:.2f}"
        print(f"  {s['kind']:10} {pair(program, floor):>14} {s['paired']:8.2f} {s['helper']:7.3f} "
              f"{peak:>13} "
              f"{pair('splitlayers on huge pages', floor):>14} {pair('layer', floor):>14} "
              f"{pair('peer: libvips', program):>14} {pair('peer: libvips, one load', program):>14} "
              f"{pair('peer: numpy + PIL', program):>15} "
              f"{pair('peer: ImageMagick convert', program):>14}   "
              f"        {ratio('peer: libvips', program, 'rss'):>7} "
              f"{ratio('peer: libvips, one load', program, 'rss'):>8} "
              f"{ratio('peer: numpy + PIL', program, 'rss'):>9} "
              f"{ratio('peer: ImageMagick convert', program, 'rss'):>7}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--quick", action="store_true", help="small pages, two repetitions")
    parser.add_argument("--repetitions", type=int)
    parser.add_argument("--no-steps", action="store_true")
    parser.add_argument("--pdf-only", action="store_true", help="the PDF section alone")
    parser.add_argument("--no-pdf", action="store_true", help="leave the PDF section out")
    parser.add_argument("--dpi", type=int, action="append",
                        help="only pages of this resolution (300 or 600; may be repeated)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work)
    if args.repetitions is None:
        args.repetitions = 2 if args.quick else 7
    kinds = ([(100, "grey"), (100, "rgb")] if args.quick
             else [(300, "grey"), (300, "rgb"), (600, "grey"), (600, "rgb")])
    if args.dpi:
        kinds = [(dpi, kind) for dpi, kind in kinds if dpi in args.dpi]
    print(f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.2f}; "
          "cpu = user + system time of the process\n")
    if not args.pdf_only:
        summaries = [bench_kind(args, dpi, kind) for dpi, kind in kinds]
        print_summary(summaries)
        print()
        bench_jpeg(args)
    if not args.no_pdf:
        pdf_bench.run(args, PROBLEMS)
    for problem in PROBLEMS:
        print("problem: " + problem, file=sys.stderr)
    return 1 if PROBLEMS else 0


if __name__ == "__main__":
    sys.exit(main())
