"""The PDF section of the benchmark: splitlayers-pdf (JBIG2 and Group 4
masks) against img2pdf, tiff2pdf
and DjVuLibre's two-layer file (cjb2 lossless text + c44 picture, from the
same layers) on the bench's A4 pages and on real pages of the shared corpus:
bytes, CPU time, text pixels not drawn black, PSNR outside the text; the
mask's share and what a JB2-class mask would weigh; a 200-page document's
peak memory; pages per second per core; several jobs against one; and
--black-below on the corpus's typed palette scan. Needs numpy for the pixel
figures (without it they are left out, saying so).
"""
import os
import json
import shutil
import statistics
import subprocess

try:
    import numpy
except ImportError:  # the figures that need pixels are left out
    numpy = None

MIB = 1024 * 1024
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus",
                      "files")
# Real pages: a form in red and black (old-style JPEG), an office scan with red
# text (JPEG, YCbCr), and a typed page scanned to a palette, whose ink is
# seldom exactly 0.
CORPUS_PAGES = [
    ("red form, 300 dpi RGB (old JPEG)",
     "twelvemonkeys__imageio-tiff_src_test_resources_tiff_old-style-jpeg-inconsistent-metadata.tif"),
    ("red-text office scan (YCbCr JPEG)",
     "twelvemonkeys__imageio-tiff_src_test_resources_tiff_xerox-jpeg-ycbcr-weird-coefficients.tif"),
    ("typed palette scan, 300 dpi",
     "twelvemonkeys__imageio-tiff_src_test_resources_tiff_scan-lzw-8bit-colormap.tiff"),
]
TYPED = CORPUS_PAGES[2][1]
BLACK_BELOW = [1, 16, 32, 64, 96, 128]
# Per worker: 1.2 x one decoded page + 16 MiB; plus the encoded document.
MEMORY_BOUND = (1.2, 16 * MIB)
# With the ink found by darkness (the default) a worker also holds the page's
# grey levels, the paper's brightness and the ink's planes: measured 78 MiB
# for an A4 300 dpi RGB page of 24.9 MiB, against 37 MiB with --text zero.
INK_MEMORY_BOUND = (2.5, 16 * MIB)
TARGETS = {300: 3.0, 600: 0.8}  # pages per second per core, page to PDF, RGB


def tool(name):
    return shutil.which(name, path="/usr/bin")


class Bench:
    def __init__(self, args, problems):
        self.args = args
        self.problems = problems
        b = lambda *p: os.path.join(args.build, *p)
        self.runner = b("bench", "bench_run")
        self.layers = b("bench", "bench_pdf_layers")
        self.program = b("cli", "splitlayers-pdf")
        self.splitlayers = b("cli", "splitlayers")
        self.repetitions = 1 if args.quick else 3

    def run(self, argv, cwd):
        out = subprocess.run([self.runner] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, check=True).stdout.split()
        return {"ok": out[3] == "0", "wall": float(out[0]), "cpu": float(out[1]),
                "rss": int(out[2]) * 1024}

    def timed(self, commands, cwd):
        """Median CPU and wall seconds of running `commands` in turn, summed; peak memory."""
        cpu, wall, rss, ok = [], [], 0, True
        for _ in range(self.repetitions):
            runs = [self.run(argv, cwd) for argv in commands]
            ok = ok and all(r["ok"] for r in runs)
            cpu.append(sum(r["cpu"] for r in runs))
            wall.append(sum(r["wall"] for r in runs))
            rss = max([rss] + [r["rss"] for r in runs])
        return {"ok": ok, "cpu": statistics.median(cpu), "wall": statistics.median(wall),
                "rss": rss, "cpu_spread": (min(cpu), max(cpu))}


# ---- pixels

def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < (3 if data[:2] == b"P4" else 4):
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    kind, width, height = fields[0], int(fields[1]), int(fields[2])
    if kind == b"P4":
        row = (width + 7) // 8
        bits = numpy.frombuffer(data, numpy.uint8, row * height, at).reshape(height, row)
        return numpy.unpackbits(bits, axis=1)[:, :width].astype(bool)
    channels = 3 if kind == b"P6" else 1
    pixels = numpy.frombuffer(data, numpy.uint8, width * height * channels, at)
    return pixels.reshape(height, width, channels)


def as_rgb(image):
    return numpy.repeat(image, 3, axis=2) if image.shape[2] == 1 else image


def render_pdf(reader, pdf, dpi, width, height, out):
    """The first page drawn in colour at `dpi`, cut to the page's pixels (a
    reader may round a size in points up by one pixel)."""
    if reader == "poppler":
        subprocess.run([tool("pdftoppm"), "-r", str(dpi), "-f", "1", "-l", "1", "-singlefile",
                        pdf, out], check=True, capture_output=True)
        path = out + ".ppm"
    elif reader == "mupdf":
        path = out + ".ppm"
        subprocess.run([tool("mutool"), "draw", "-q", "-r", str(dpi), "-c", "rgb", "-o", path,
                        pdf, "1"], check=True, capture_output=True)
    else:
        path = out + ".ppm"
        subprocess.run([tool("gs"), "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw",
                        f"-r{dpi}", "-dFirstPage=1", "-dLastPage=1", "-o", path, pdf],
                       check=True, capture_output=True)
    image = read_pnm(path)
    os.remove(path)
    if image.shape[0] < height or image.shape[1] < width:
        return None
    return as_rgb(image[:height, :width])


def render_djvu(djvu, width, height, out):
    path = out + ".ppm"
    subprocess.run([tool("ddjvu"), "-format=ppm", f"-size={width}x{height}", djvu, path],
                   check=True, capture_output=True)
    image = read_pnm(path)
    os.remove(path)
    return as_rgb(image) if image.shape[:2] == (height, width) else None


def psnr(a, b, where):
    if not where.any():
        return float("nan")
    d = a[where].astype(numpy.float64) - b[where].astype(numpy.float64)
    mse = float(numpy.mean(d * d))
    return float("inf") if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


def not_black(drawn, text):
    return int(numpy.count_nonzero(text & (drawn.max(axis=2) != 0)))


# ---- the PDF's parts

def pdf_streams(pdf):
    """Bytes of the text masks (with the JBIG2 globals they share) and of the
    images coded as JPEG and as JPEG 2000."""
    out = subprocess.run([tool("qpdf"), "--json=2", "--json-key=qpdf", pdf], check=True,
                         capture_output=True, text=True).stdout
    objects = json.loads(out)["qpdf"][1]
    streams = {key: value["stream"]["dict"] for key, value in objects.items()
               if isinstance(value, dict) and isinstance(value.get("stream"), dict)}
    globals_streams = set()
    for d in streams.values():
        parameters = d.get("/DecodeParms")
        if isinstance(parameters, dict) and "/JBIG2Globals" in parameters:
            globals_streams.add("obj:" + parameters["/JBIG2Globals"])
    parts = {"mask": 0, "jpeg": 0, "jpx": 0}
    for key, d in streams.items():
        if d.get("/ImageMask") is True or key in globals_streams:
            parts["mask"] += d.get("/Length", 0)
        elif d.get("/Filter") == "/DCTDecode":
            parts["jpeg"] += d.get("/Length", 0)
        elif d.get("/Filter") == "/JPXDecode":
            parts["jpx"] += d.get("/Length", 0)
    return parts


# ---- one page

def contenders(bench, work, page, width, height, dpi):
    """(name, commands, output, kind): each makes a document of the page."""
    layers = os.path.join(work, "layers")
    # The zero byte's mask, as the page is made and as DjVu's contenders code it.
    zero = ["--jobs", "1", "--text", "zero"]
    items = [
        ("splitlayers-pdf", [[bench.program] + zero + ["-o", "program.pdf", page]],
         "program.pdf", "pdf"),
        ("splitlayers-pdf --mask g4",
         [[bench.program] + zero + ["--mask", "g4", "-o", "g4.pdf", page]], "g4.pdf", "pdf"),
        ("splitlayers-pdf --picture jpeg",
         [[bench.program] + zero + ["--picture", "jpeg", "-o", "jpeg.pdf", page]], "jpeg.pdf",
         "pdf"),
        ("splitlayers-pdf --text-colour",
         [[bench.program] + zero + ["--text-colour", "-o", "colour.pdf", page]],
         "colour.pdf", "pdf"),
    ]
    if tool("img2pdf"):
        items.append(("img2pdf", [[tool("img2pdf"), page, "-o", "img2pdf.pdf"]], "img2pdf.pdf",
                      "pdf"))
    if tool("tiff2pdf"):
        items.append(("tiff2pdf", [[tool("tiff2pdf"), "-o", "tiff2pdf.pdf", page]],
                      "tiff2pdf.pdf", "pdf"))
    if tool("cjb2") and tool("c44") and tool("djvumake") and tool("djvuextract"):
        reduced = os.path.join(layers, "background.pnm")
        items.append(("DjVu 2-layer (cjb2 + c44)", [
            [tool("cjb2"), "-dpi", str(int(dpi)), os.path.join(layers, "text.pbm"), "mask.djvu"],
            [tool("c44"), "-dpi", str(max(1, int(dpi) // 3)), reduced, "picture.djvu"],
            [tool("djvuextract"), "picture.djvu", "BG44=picture.iw44"],
            [tool("djvumake"), "page.djvu", f"INFO={width},{height},{int(dpi)}",
             "Sjbz=mask.djvu", "BG44=picture.iw44"],
        ], "page.djvu", "djvu"))
    return items


def bench_page(bench, title, page, work):
    shutil.rmtree(work, ignore_errors=True)
    layers = os.path.join(work, "layers")
    os.makedirs(layers)
    made = subprocess.run([bench.layers, page, layers], capture_output=True, text=True)
    if made.returncode != 0:
        print(f"{title}: not split ({made.stderr.strip()}); left out\n")
        return None
    width, height, dpi, channels = made.stdout.split()
    width, height, dpi = int(width), int(height), float(dpi)
    original_bytes = os.path.getsize(page)
    pixels = numpy is not None
    if pixels:
        original = as_rgb(read_pnm(os.path.join(layers, "page.pnm")))
        text = read_pnm(os.path.join(layers, "text.pbm"))
        outside = ~read_pnm(os.path.join(layers, "text_pixels.pbm"))
    print(f"PDF: {title}: {width} x {height} at {dpi:g} dpi, {original_bytes / 1e6:.2f} MB as "
          f"TIFF; medians of {bench.repetitions}")
    print(f"  {'':30} {'bytes':>9} {'% TIFF':>7} {'cpu s':>6} {'peak MiB':>8} "
          f"{'text px off m/p/g':>18} {'PSNR out':>9} {'PSNR text':>9}")
    rows = {}
    for name, commands, output, kind in contenders(bench, work, page, width, height, dpi):
        result = bench.timed(commands, work)
        path = os.path.join(work, output)
        size = os.path.getsize(path) if result["ok"] and os.path.exists(path) else 0
        row = {"bytes": size, "cpu": result["cpu"], "rss": result["rss"],
               "spread": result["cpu_spread"], "ok": size > 0}
        off, out_psnr, text_psnr = "-", "-", "-"
        if size and pixels:
            # PSNR from mupdf, which draws an image at its own resolution as it
            # is; poppler smooths images drawn below four times their size.
            readers = ["djvu"] if kind == "djvu" else ["mupdf", "poppler", "ghostscript"]
            counts, drawn_first = [], None
            for reader in readers:
                scratch = os.path.join(work, "drawn")
                drawn = (render_pdf(reader, path, int(round(dpi)), width, height, scratch)
                         if kind == "pdf" else render_djvu(path, width, height, scratch))
                if drawn is None:
                    counts.append("size?")
                    continue
                if drawn_first is None:
                    drawn_first = drawn
                counts.append(str(not_black(drawn, text)))
            off = "/".join(counts)
            if drawn_first is not None:
                row["psnr_out"] = psnr(original, drawn_first, outside)
                row["psnr_text"] = psnr(original, drawn_first, text)
                out_psnr = f"{row['psnr_out']:.1f}"
                text_psnr = f"{row['psnr_text']:.1f}"
            row["off"] = off
            # Coloured text is not black, by design.
            if name in ("splitlayers-pdf", "splitlayers-pdf --mask g4",
                        "splitlayers-pdf --picture jpeg") and any(
                    c != "0" for c in counts):
                bench.problems.append(f"{title}: {name}: text pixels not black: {off}")
        if kind == "pdf" and name.startswith("splitlayers") and size:
            check = subprocess.run([tool("qpdf"), "--check", path], capture_output=True)
            if check.returncode != 0:
                bench.problems.append(f"{title}: {name}: qpdf --check failed")
            row["parts"] = pdf_streams(path)
        if not row["ok"]:
            off = "FAILED"
        print(f"  {name:30} {size:9d} {100 * size / original_bytes:7.2f} {row['cpu']:6.2f} "
              f"{row['rss'] / MIB:8.1f} {off:>18} {out_psnr:>9} {text_psnr:>9}")
        rows[name] = row
    program = rows.get("splitlayers-pdf", {})
    if "parts" in program:
        mask = program["parts"]["mask"]
        line = (f"  the JBIG2 mask: {mask} bytes, {100 * mask / program['bytes']:.0f} % of the "
                f"document")
        g4 = rows.get("splitlayers-pdf --mask g4", {}).get("parts", {}).get("mask")
        if g4 and mask:
            line += f"; Group 4: {g4} bytes, JBIG2 / G4 {mask / g4:.2f}"
        jb2 = os.path.join(work, "mask.djvu")
        if os.path.exists(jb2) and mask:
            j = os.path.getsize(jb2)
            line += f"; cjb2 (JB2, lossless): {j} bytes, JBIG2 / cjb2 {mask / j:.2f}"
        print(line)
    jpeg = rows.get("splitlayers-pdf --picture jpeg", {})
    if "parts" in program and "parts" in jpeg:
        picture_line(bench, work, program, jpeg, int(round(dpi)))
    dj = rows.get("DjVu 2-layer (cjb2 + c44)")
    if dj and dj["ok"] and program.get("ok"):
        print(f"  splitlayers-pdf / DjVu 2-layer: {program['bytes'] / dj['bytes']:.2f} x the bytes"
              + (f", PSNR outside the text {program['psnr_out']:.1f} against "
                 f"{dj['psnr_out']:.1f} dB" if "psnr_out" in program and "psnr_out" in dj else ""))
    print(flush=True)
    return {"title": title, "rows": rows, "original": original_bytes,
            "decoded": width * height * (3 if channels == "3" else 1)}


def picture_line(bench, work, jpx, jpeg, dpi):
    """The picture as JPEG 2000 (the default) against JPEG: bytes, PSNR, and
    the CPU time mupdf and poppler take to draw each whole document."""
    a, b = jpx["parts"], jpeg["parts"]
    pictures = (a["jpx"] + a["jpeg"], b["jpeg"])
    line = (f"  the picture: {pictures[0]} bytes ({a['jpx']} of them JPEG 2000) against "
            f"{pictures[1]} as JPEG")
    if pictures[1]:
        line += f", {pictures[0] / pictures[1]:.2f} x"
    if "psnr_out" in jpx and "psnr_out" in jpeg:
        line += f"; PSNR outside the text {jpx['psnr_out']:.1f} against {jpeg['psnr_out']:.1f} dB"
    print(line)
    draws = []
    for reader, program, command in (
            ("mupdf", "mutool", lambda doc: [tool("mutool"), "draw", "-q", "-r", str(dpi), "-o",
                                             "/dev/null", doc]),
            ("poppler", "pdftoppm", lambda doc: [tool("pdftoppm"), "-r", str(dpi), doc,
                                                 os.path.join(work, "drawn-time")])):
        if not tool(program):
            continue
        times = [bench.timed([command(os.path.join(work, doc))], work)
                 for doc in ("program.pdf", "jpeg.pdf")]
        draws.append(f"{reader} {times[0]['cpu']:.3f} / {times[1]['cpu']:.3f} s "
                     f"({times[0]['cpu'] / max(times[1]['cpu'], 1e-3):.2f} x)")
    if draws:
        print("  drawn at the page's resolution, JPEG 2000 / JPEG document (CPU): "
              + ", ".join(draws))


# ---- documents

# What a run of JBIG2 pages may hold of their shapes, and what collecting one
# page's components may hold (pdf/mask_coding.h).
RUN_SYMBOL_BYTES = 24 * MIB
PAGE_COLLECT_BYTES = 16 * MIB
# What the JPEG 2000 coder holds per job whatever the page's size (its
# tile's buffers and the codestream's): measured 7.5 MiB a job on the 100 dpi
# pages, where the page's share of the bound is small.
JPX_CODER_BYTES = 12 * MIB


def document_memory(bench, page, decoded, copies, work):
    """Peak memory, bytes and CPU of a document of `copies` pages of `page`,
    on two jobs, with each kind of mask."""
    for mask in ("jbig2", "g4"):
        out = os.path.join(work, f"many-{mask}.pdf")
        r = bench.run([bench.program, "--jobs", "2", "--mask", mask, "-o", out] + [page] * copies,
                      work)
        size = os.path.getsize(out) if r["ok"] else 0
        factor, slack = INK_MEMORY_BOUND
        bound = (2 * (factor * decoded + slack + JPX_CODER_BYTES) + size +
                 (RUN_SYMBOL_BYTES if mask == "jbig2" else 0))
        within = r["ok"] and r["rss"] <= bound
        masks = pdf_streams(out)["mask"] if size else 0
        print(f"  {copies}-page document of that page on 2 jobs, --mask {mask}: "
              f"{size / 1e6:.2f} MB written ({masks / copies / 1000:.1f} KB of mask a page), "
              f"peak {r['rss'] / MIB:.1f} MiB; bound 2 x ({factor} x {decoded / MIB:.1f} MiB + "
              f"{slack // MIB} MiB + {JPX_CODER_BYTES // MIB} MiB of JPEG 2000 coding) + the document"
              f"{' + a run of shapes' if mask == 'jbig2' else ''} = {bound / MIB:.1f} MiB: "
              f"{'within' if within else 'OVER' if r['ok'] else 'FAILED'}; cpu {r['cpu']:.1f} s "
              f"({copies / r['cpu'] if r['cpu'] else 0:.2f} pages/s per core), "
              f"wall {r['wall']:.1f} s")
        if not within:
            bench.problems.append(f"{copies}-page document, --mask {mask}: peak "
                                  f"{r['rss'] / MIB:.1f} MiB over {bound / MIB:.1f} MiB")


def budget_decoded(page_bytes):
    """What a page of this many bytes may decode to (walls/budget.h)."""
    most = 3_000_000_000 * 4
    return most if page_bytes > most // 4096 else max(64 * MIB, page_bytes * 4096)


def claiming_pixels(page_bytes):
    """The pixels bench/claiming_helper.cpp sends: a grey page of as many pixels
    as the file may decode to (its text layer's bits), and its picture at a
    third of its resolution, all noise."""
    width = 10000
    height = budget_decoded(page_bytes) // width
    picture = -(-width // 3) * -(-height // 3)
    return height * ((width + 7) // 8), picture


def claiming_helper_memory(bench, work, copies=4):
    """The program's peak with a helper that claims the most it may, per page:
    the program keeps every page's coded parts, as large as the document they
    make; each job holds one page's pixels, its picture's JPEG decoded and the
    parts it codes from them;
    while writing, qpdf holds one image twice. One byte more, and the page is
    refused before anything is kept for it."""
    program = os.path.join(bench.args.build, "bench", "claiming", "splitlayers-pdf")
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "page.tif")
    if not os.path.exists(program) or not os.path.exists(sample):
        print("  a helper that claims the most: left out (no bench/claiming build)")
        return
    os.makedirs(work, exist_ok=True)
    page = os.path.join(work, "claimed.tif")
    over = os.path.join(work, "claimed-over.tif")
    shutil.copyfile(sample, page)
    shutil.copyfile(sample, over)
    mask_bytes, picture = claiming_pixels(os.path.getsize(page))
    print(f"  a helper that claims the most for a {os.path.getsize(page) / 1000:.1f} KB page: "
          f"text bits {mask_bytes / MIB:.1f} MiB, picture {picture / MIB:.1f} MiB a page, all noise")
    for mask, jobs in [("jbig2", j) for j in (1, 2, 4)] + [("g4", j) for j in (1, 2, 4)]:
        out = os.path.join(work, f"claimed-{mask}{jobs}.pdf")
        # The helper's pixels are the zero byte's: one mask, no colour of ink.
        # The JBIG2 mask of noise has millions of components: collecting them
        # stops at its bound, and the page's mask is one generic region.
        r = bench.run([program, "--text", "zero", "--mask", mask, "--jobs", str(jobs), "-o", out] +
                      [page] * copies, work)
        size = os.path.getsize(out) if r["ok"] else 0
        parts = size / copies
        collect = PAGE_COLLECT_BYTES if mask == "jbig2" else 0
        # A job holds the picture twice while it measures its JPEG's PSNR,
        # for the JPEG 2000 (the JPEG decoded whole).
        bound = (size + jobs * (mask_bytes + 2 * picture + parts + collect) + 2 * parts
                 + 16 * MIB)
        within = r["ok"] and r["rss"] <= bound
        print(f"    {copies} pages, --mask {mask}, {jobs} job(s): {size / MIB:.1f} MiB written, peak "
              f"{r['rss'] / MIB:.1f} MiB, cpu {r['cpu']:.1f} s; bound the document + {jobs} x "
              f"(a page's pixels, its picture again and parts"
              f"{' and its components while collected' if collect else ''}) + 2 x a page's parts "
              f"+ 16 MiB = {bound / MIB:.0f} MiB: "
              f"{'within' if within else 'OVER' if r['ok'] else 'FAILED'}")
        if not within:
            bench.problems.append(f"claiming helper, --mask {mask}, {jobs} jobs: peak "
                                  f"{r['rss'] / MIB:.0f} MiB over {bound / MIB:.0f} MiB")
        if os.path.exists(out):
            os.remove(out)
    r = bench.run([program, "--text", "zero", "--jobs", "2", "-o",
                   os.path.join(work, "over.pdf")] + [over] * copies,
                  work)
    refused = not r["ok"] and not os.path.exists(os.path.join(work, "over.pdf"))
    print(f"    one byte over, {copies} pages, 2 jobs: {'refused' if refused else 'NOT REFUSED'}, "
          f"peak {r['rss'] / MIB:.1f} MiB")
    if not refused or r["rss"] > 64 * MIB:
        bench.problems.append("claiming helper one byte over: not refused within 64 MiB")


def jobs_speedup(bench, page, copies, work):
    walls = {}
    for jobs in (1, 2):
        runs = [bench.run([bench.program, "--jobs", str(jobs), "-o",
                           os.path.join(work, f"jobs{jobs}.pdf")] + [page] * copies, work)
                for _ in range(bench.repetitions)]
        walls[jobs] = statistics.median(r["wall"] for r in runs)
    print(f"  {copies} pages, wall time: 1 job {walls[1]:.2f} s, 2 jobs {walls[2]:.2f} s: "
          f"{walls[1] / walls[2]:.2f} x faster on {os.cpu_count()} processors")


def black_below(bench, page, work):
    print("--black-below on the typed palette scan: " + os.path.basename(page))
    print(f"  {'N':>4} {'bytes':>8} {'mask':>8} {'text px %':>9} {'PSNR all':>9} "
          f"{'PSNR out':>9}")
    for n in BLACK_BELOW:
        folder = os.path.join(work, f"below{n}")
        os.makedirs(folder, exist_ok=True)
        made = subprocess.run([bench.layers, page, folder, str(n)], capture_output=True,
                              text=True, check=True).stdout.split()
        width, height, dpi = int(made[0]), int(made[1]), float(made[2])
        pdf = os.path.join(folder, "doc.pdf")
        subprocess.run([bench.program, "--black-below", str(n), "-o", pdf, page], check=True)
        size = os.path.getsize(pdf)
        mask = pdf_streams(pdf)["mask"]
        line = f"  {n:4d} {size:8d} {mask:8d}"
        if numpy is not None:
            original = as_rgb(read_pnm(os.path.join(folder, "page.pnm")))
            text_pixels = read_pnm(os.path.join(folder, "text_pixels.pbm"))
            drawn = render_pdf("poppler", pdf, int(round(dpi)), width, height,
                               os.path.join(folder, "drawn"))
            everywhere = numpy.ones(text_pixels.shape, bool)
            line += (f" {100 * text_pixels.mean():9.2f} {psnr(original, drawn, everywhere):9.1f}"
                     f" {psnr(original, drawn, ~text_pixels):9.1f}")
        print(line)
    print(flush=True)


def run(args, problems):
    bench = Bench(args, problems)
    if not os.path.exists(bench.program) or not tool("qpdf") or not tool("pdftoppm"):
        print("PDF section left out: splitlayers-pdf, qpdf or pdftoppm is missing\n")
        return
    if numpy is None:
        print("PDF section without pixel figures: numpy is missing\n")
    base = os.path.join(args.work, "pdf")
    kinds = ([(100, "grey"), (100, "rgb")] if args.quick
             else [(300, "grey"), (300, "rgb"), (600, "grey"), (600, "rgb")])
    results = []
    for dpi, kind in kinds:
        work = os.path.join(base, f"{dpi}-{kind}")
        page = os.path.join(base, f"page-{dpi}-{kind}.tif")
        os.makedirs(base, exist_ok=True)
        subprocess.run([os.path.join(args.build, "bench", "bench_make_page"), page, str(dpi),
                        kind], check=True, capture_output=True)
        r = bench_page(bench, f"A4 {dpi} dpi {kind}", page, work)
        if r:
            r["page"], r["dpi"], r["kind"] = page, dpi, kind
            results.append(r)
    if not args.quick:
        if os.path.isdir(CORPUS):
            for i, (title, name) in enumerate(CORPUS_PAGES):
                path = os.path.join(CORPUS, name)
                if os.path.exists(path):
                    bench_page(bench, title, path, os.path.join(base, f"corpus{i}"))
        else:
            print(f"the corpus pages are left out: no {os.path.normpath(CORPUS)}\n")

    print("splitlayers-pdf, page to PDF, one job (CPU time, user + system):")
    for r in results:
        row = r["rows"]["splitlayers-pdf"]
        rate = 1 / row["cpu"] if row["cpu"] else float("inf")
        low, high = row["spread"]
        target = TARGETS.get(r["dpi"]) if r["kind"] == "rgb" else None
        verdict = (f"; target {target} pages/s: {'met' if rate >= target else 'MISSED'}"
                   if target else "")
        print(f"  {r['title']}: {row['cpu']:.3f} s per page ({low:.3f}-{high:.3f}), "
              f"{rate:.2f} pages/s per core{verdict}")
    largest = results[-1]
    copies = 200
    document_memory(bench, largest["page"] if args.quick else results[1]["page"],
                    largest["decoded"] if args.quick else results[1]["decoded"], copies, base)
    jobs_speedup(bench, results[1]["page"], 10 if args.quick else 20, base)
    claiming_helper_memory(bench, os.path.join(base, "claiming"))
    print(flush=True)
    if not args.quick and os.path.exists(os.path.join(CORPUS, TYPED)):
        black_below(bench, os.path.join(CORPUS, TYPED), os.path.join(base, "typed"))
