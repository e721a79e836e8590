"""The Python package (with its extension) against the program: the same
layers byte for byte, the same words for what went wrong.

Environment: PYTHONPATH (the build's python/ folder), SPLITLAYERS (the built
program), BRELLUM_SAMPLE (samples/page.tif).
"""

import errno
import os
import pathlib
import pickle
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from PIL import Image

import brellum
from brellum import _core

PROGRAM = os.environ["SPLITLAYERS"]
SAMPLE = os.environ["BRELLUM_SAMPLE"]
HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "lib", "brellum.h")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def grey_tiff(width, height, data):
    """An uncompressed 8-bit grey TIFF in one strip, as its header says,
    whatever `data` holds."""
    entries = [
        (256, 4, width),  # ImageWidth, LONG
        (257, 4, height),  # ImageLength
        (258, 3, 8),  # BitsPerSample, SHORT
        (259, 3, 1),  # Compression: none
        (262, 3, 1),  # PhotometricInterpretation: black is zero
        (273, 4, 0),  # StripOffsets, filled in below
        (277, 3, 1),  # SamplesPerPixel
        (278, 4, height),  # RowsPerStrip
        (279, 4, len(data)),  # StripByteCounts
    ]
    ifd_size = 2 + 12 * len(entries) + 4
    data_offset = 8 + ifd_size
    ifd = struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        value = data_offset if tag == 273 else value
        packed = struct.pack("<HI", value, 0)[:4] if kind == 3 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, 1) + packed
    return b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + data


def make_pages(folder):
    """A page of each kind the split meets, by kind."""
    sample = Image.open(SAMPLE)
    pages = {kind: os.path.join(folder, kind + ".tif") for kind in KINDS}
    shutil.copy(SAMPLE, pages["rgb"])
    sample.convert("L").save(pages["grey"])
    sample.convert("P", palette=Image.ADAPTIVE, colors=16).save(pages["palette"])
    sample.convert("1").save(pages["bilevel"])
    sample.convert("L").convert("I;16").save(pages["sixteen"])
    with open(pages["cut"], "wb") as f:
        f.write(read(SAMPLE)[:3000])
    with open(pages["garbage"], "wb") as f:
        f.write(b"not a TIFF at all")
    return pages


# kind: (outcome, depth). Split pages have their depth; the program leaves the
# others alone or cannot read them.
KINDS = {
    "rgb": ("split", 24),
    "grey": ("split", 8),
    "palette": ("split", 8),
    "bilevel": ("left alone", 1),
    "sixteen": ("left alone", 16),
    "cut": ("unreadable", None),
    "garbage": ("unreadable", None),
}


def program_run(folder, argument):
    """The program's messages (its standard error lines) for `argument`, run in `folder`."""
    run = subprocess.run([PROGRAM, argument], cwd=folder, capture_output=True, text=True)
    return run.stderr.splitlines()


def program_layers(page):
    """(text bytes, picture bytes) the program writes for `page`, or None."""
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(page, os.path.join(scratch, "page.tif"))
        program_run(scratch, "page.tif")
        text, picture = (os.path.join(scratch, p + "page.tif") for p in ("txt_", "pic_"))
        if not os.path.exists(text) and not os.path.exists(picture):
            return None
        return read(text), read(picture)


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.pages = make_pages(cls.folder)
        cls.expected = {kind: program_layers(page) for kind, page in cls.pages.items()}
        # The fixtures cover every outcome, or the comparisons below prove little.
        for kind, (outcome, _) in KINDS.items():
            assert (cls.expected[kind] is not None) == (outcome == "split"), kind

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def copy(self, kind, name=None, folder=""):
        target = os.path.join(self.work, folder)
        os.makedirs(target, exist_ok=True)
        return shutil.copy(self.pages[kind], os.path.join(target, name or kind + ".tif"))

    def in_work(self):
        """Runs the rest of the test in the work folder, as the program is run."""
        cwd = os.getcwd()
        os.chdir(self.work)
        self.addCleanup(os.chdir, cwd)


class LayersTest(Fixture):
    def test_every_kind_of_page_split_left_alone_or_refused_as_by_the_program(self):
        for kind, (outcome, depth) in KINDS.items():
            with self.subTest(kind=kind):
                page = self.pages[kind]
                text = os.path.join(self.work, kind + "-text.tif")
                picture = os.path.join(self.work, kind + "-picture.tif")
                if outcome == "unreadable":
                    with self.assertRaises(brellum.UnreadablePage):
                        brellum.layer(page, text, picture)
                else:
                    result = brellum.layer(page, text, picture)
                    if outcome == "split":
                        self.assertEqual(result, brellum.Layers(page, text, picture, depth))
                        self.assertEqual((read(text), read(picture)), self.expected[kind])
                    else:
                        self.assertEqual(
                            result, brellum.Layers(page, None, None, depth, 0, left_alone=True)
                        )
                        self.assertFalse(result.both)
                if outcome != "split":
                    self.assertFalse(os.path.exists(text) or os.path.exists(picture))

    def test_paths_are_str_bytes_or_path_like_in_any_encoding(self):
        names = ["plain.tif", "Seite ü €.tif", os.fsdecode(b"raw \xff\xfe.tif")]
        for name in names:
            for convert in (str, os.fsencode, pathlib.Path):
                with self.subTest(name=name, type=convert.__name__):
                    page = self.copy("rgb", name)
                    text = os.path.join(self.work, "t " + name)
                    picture = os.path.join(self.work, "p " + name)
                    result = brellum.layer(convert(page), convert(text), convert(picture))
                    self.assertTrue(result.both)
                    self.assertEqual((read(text), read(picture)), self.expected["rgb"])
                    self.assertEqual(brellum.split(convert(page)).text, os.fspath(
                        convert(os.path.join(self.work, "txt_" + name))))
                    for layer in os.listdir(self.work):
                        if layer != name:
                            os.remove(os.path.join(self.work, layer))
                    os.remove(page)

    def test_a_path_with_a_nul_is_refused_not_cut_short(self):
        page = self.copy("rgb", "page.tif")
        text = os.path.join(self.work, "text.tif")
        picture = os.path.join(self.work, "picture.tif")
        for paths in [(page, text + "\0.ignored", picture), (page + "\0x", text, picture)]:
            with self.subTest(paths=paths), self.assertRaises(ValueError):
                brellum.layer(*paths)
        with self.assertRaises(ValueError):
            brellum.split(os.fsencode(page) + b"\0")
        self.assertEqual(os.listdir(self.work), ["page.tif"])

    def test_split_puts_the_layers_beside_the_page_whatever_the_current_folder(self):
        page = self.copy("grey", "page one.tif", folder="scans/day 2")
        elsewhere = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, elsewhere)
        cwd = os.getcwd()
        os.chdir(elsewhere)
        self.addCleanup(os.chdir, cwd)
        relative = os.path.relpath(page, elsewhere)
        result = brellum.split(relative)
        folder = os.path.dirname(relative)
        self.assertEqual(
            result,
            brellum.Layers(
                relative,
                os.path.join(folder, "txt_page one.tif"),
                os.path.join(folder, "pic_page one.tif"),
                8,
            ),
        )
        self.assertEqual((read(result.text), read(result.picture)), self.expected["grey"])
        self.assertEqual(os.listdir(elsewhere), [])

    def test_a_multi_page_file_counts_the_pages_left_out(self):
        page = os.path.join(self.work, "three.tif")
        first = Image.open(SAMPLE)
        first.save(page, save_all=True, append_images=[first.convert("L"), first])
        result = brellum.split(page)
        self.assertEqual((result.depth, result.pages_left_out, result.left_alone), (24, 2, False))
        self.assertEqual((read(result.text), read(result.picture)), self.expected["rgb"])

    def test_the_version_is_the_headers(self):
        with open(HEADER) as f:
            line = next(l for l in f if l.startswith("#define BRELLUM_VERSION_STRING"))
        self.assertEqual(brellum.__version__, line.split('"')[1])

    def test_the_extension_carries_the_core_rather_than_loading_the_library(self):
        brellum.split(self.copy("rgb"))
        with open("/proc/self/maps") as f:
            maps = f.read()
        self.assertIn("_core", maps)
        self.assertNotIn("libbrellum", maps)


class WalledTest(Fixture):
    """The extension's way to the walled helper, which the package builds on."""

    def test_the_helper_splits_as_the_extension_does_in_process(self):
        self.assertIsNotNone(_core.helper_path())
        for kind in KINDS:
            with self.subTest(kind=kind):
                page = os.fsencode(self.pages[kind])
                got = {}
                for way, split in (("in", _core.split_layers), ("walled", _core.layer_walled)):
                    text = os.fsencode(os.path.join(self.work, f"{kind}-{way}-text.tif"))
                    picture = os.fsencode(os.path.join(self.work, f"{kind}-{way}-picture.tif"))
                    report = split(page, text, picture)
                    layers = [read(p) if os.path.exists(p) else None for p in (text, picture)]
                    got[way] = (report.outcome, report.message, report.depth,
                                report.pages_left_out, report.text.written,
                                report.picture.written, layers)
                self.assertEqual(got["walled"], got["in"])

    def test_a_missing_helper_leaves_the_page_unread_and_says_so(self):
        page = os.fsencode(self.pages["grey"])
        text, picture = (os.fsencode(os.path.join(self.work, n)) for n in ("t.tif", "p.tif"))
        report = _core.layer_walled(page, text, picture, b"/nonexistent/splitlayers-walled")
        self.assertEqual(report.outcome, "unreadable")
        self.assertIn("/nonexistent/splitlayers-walled", report.message)
        self.assertEqual(os.listdir(self.work), [])


class ConfineTest(Fixture):
    """brellum's own calls with confine=True (the default) and False: the same
    layers, the helper really in the way of the first, and no helper."""

    def helper(self, path):
        saved = brellum.helper_path
        brellum.helper_path = lambda: path
        self.addCleanup(setattr, brellum, "helper_path", saved)

    def failing_helper(self):
        """A helper that dies at once, so a confined split cannot succeed."""
        path = os.path.join(self.work, "fake-helper")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nkill -SEGV $$\n")
        os.chmod(path, 0o755)
        return path

    def test_layer_and_split_many_write_the_same_layers_either_way(self):
        got = {}
        for confine in (True, False):
            folder = os.path.join(self.work, str(confine))
            pages = [self.copy(kind, folder=str(confine)) for kind in KINDS]
            one = os.path.join(folder, "one-")
            results = brellum.split_many(pages, jobs=2, confine=confine)
            layered = brellum.layer(pages[0], one + "t.tif", one + "p.tif", confine=confine)
            self.assertEqual(layered.depth, 24)
            got[confine] = (
                [type(r).__name__ if isinstance(r, Exception) else r[3:] for r in results],
                {n: read(os.path.join(folder, n)) for n in sorted(os.listdir(folder))},
            )
        self.assertEqual(got[True][0], got[False][0])
        self.assertEqual(sorted(got[True][1]), sorted(got[False][1]))
        for name, data in got[True][1].items():
            self.assertEqual(data, got[False][1][name], name)
        # The layers themselves, read back: 1-bit text, the picture at the page's depth.
        for name in ("txt_grey.tif", "pic_grey.tif", "one-t.tif"):
            check = subprocess.run(["tiffinfo", os.path.join(self.work, "True", name)],
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stderr)
            bits = "Bits/Sample: 8" if name.startswith("pic_") else "Bits/Sample: 1"
            self.assertIn(bits, check.stdout)
        self.assertEqual(read(os.path.join(self.work, "True", "txt_rgb.tif")),
                         self.expected["rgb"][0])

    def test_confine_goes_through_the_helper_and_only_then(self):
        self.helper(self.failing_helper())
        page = self.copy("grey")
        with self.assertRaises(brellum.UnreadablePage) as caught:
            brellum.split(page)
        self.assertEqual(caught.exception.filename, page)
        # What the fake helper did, which the real one never does to this page.
        self.assertIn("killed by signal 11", str(caught.exception))
        self.assertIsInstance(brellum.split_many([page], confine=True)[0], brellum.UnreadablePage)
        self.assertFalse(os.path.exists(brellum.layer_paths(page)[0]))
        self.assertTrue(brellum.split(page, confine=False).both)
        self.assertTrue(brellum.split_many([page], confine=False)[0].both)

    @unittest.skipUnless(hasattr(_core, "make_document"), "built without the PDF writer")
    def test_to_pdf_goes_through_the_helper_and_only_then(self):
        page = self.copy("grey")
        # The real helper makes the document this process makes, dated alike
        # whichever second each call falls in.
        previous = os.environ.get("SOURCE_DATE_EPOCH")
        os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
        self.addCleanup(lambda: os.environ.pop("SOURCE_DATE_EPOCH") if previous is None
                        else os.environ.__setitem__("SOURCE_DATE_EPOCH", previous))
        made = {}
        for confine in (True, False):
            document = os.path.join(self.work, "%s.pdf" % confine)
            self.assertEqual(brellum.to_pdf([page], document, confine=confine), 1)
            made[confine] = read(document)
        self.assertEqual(made[True], made[False])
        self.helper(self.failing_helper())
        document = os.path.join(self.work, "page.pdf")
        with self.assertRaises(brellum.DocumentNotWritten) as caught:
            brellum.to_pdf([page], document)
        self.assertEqual([f[:2] for f in caught.exception.failures], [(page, 1)])
        self.assertIn("killed by signal 11", str(caught.exception))
        self.assertFalse(os.path.exists(document))
        self.assertEqual(brellum.to_pdf([page], document, confine=False), 1)

    def test_no_helper_installed(self):
        self.helper(None)
        page = self.copy("grey")
        calls = [lambda: brellum.split(page),
                 lambda: brellum.layer(page, page + ".t", page + ".p"),
                 lambda: brellum.split_many([page])]
        if hasattr(_core, "make_document"):
            calls.append(lambda: brellum.to_pdf([page], page + ".pdf"))
        for call in calls:
            with self.assertRaises(brellum.Error) as caught:
                call()
            self.assertIn("helper splitlayers-walled is not installed", str(caught.exception))
            self.assertIn("confine=False", str(caught.exception))
        self.assertEqual(os.listdir(self.work), ["grey.tif"])
        self.assertTrue(brellum.split(page, confine=False).both)


@unittest.skipUnless(hasattr(_core, "make_document"), "built without the PDF writer")
class ToPdfTest(Fixture):
    """brellum.to_pdf, seen through another program's rendering."""

    def render(self, document, page, dpi):
        """The page of `document` in grey at `dpi`, unsmoothed."""
        root = os.path.join(self.work, "render-%d" % page)
        subprocess.run(["pdftoppm", "-r", str(dpi), "-f", str(page), "-l", str(page),
                        "-singlefile", "-gray", "-aa", "no", "-aaVector", "no", document, root],
                       check=True)
        return Image.open(root + ".pgm")

    def test_every_text_pixel_is_black_on_each_page(self):
        # The zero byte's text, as `split` takes it, black; both at the
        # sample's 150 dpi, so that a rendering there is pixel for pixel.
        grey = os.path.join(self.work, "grey.tif")
        Image.open(SAMPLE).convert("L").save(grey, dpi=(150, 150))
        pages = [grey, self.pages["rgb"]]
        document = os.path.join(self.work, "two.pdf")
        self.assertEqual(brellum.to_pdf(pages, document, jobs=2, text="zero"), 2)
        info = subprocess.run(["pdfinfo", document], capture_output=True, text=True, check=True)
        self.assertRegex(info.stdout, r"Pages:\s+2\n")
        for number, page in enumerate(pages, start=1):
            source = Image.open(page)
            rendered = self.render(document, number, 150)
            self.assertEqual(rendered.size, source.size)
            bands = source.split()
            text = [i for i, values in enumerate(zip(*(b.getdata() for b in bands)))
                    if 0 in values]
            self.assertGreater(len(text), 100, page)  # the sample has text to see
            shades = rendered.getdata()
            self.assertEqual({shades[i] for i in text}, {0}, page)
            # and the picture is there too: not every pixel is black
            self.assertGreater(max(shades), 128)
        # The same pages with Group 4 masks draw the same.
        g4 = os.path.join(self.work, "two-g4.pdf")
        self.assertEqual(brellum.to_pdf(pages, g4, jobs=2, text="zero", mask="g4"), 2)
        for number in (1, 2):
            self.assertEqual(self.render(g4, number, 150).tobytes(),
                             self.render(document, number, 150).tobytes())
        for name, encoding in ((document, b" jbig2 "), (g4, b" ccitt ")):
            listed = subprocess.run(["pdfimages", "-list", name], capture_output=True,
                                    check=True).stdout
            self.assertIn(encoding, listed)

    def test_a_bad_page_raises_and_skip_bad_pages_writes_the_rest(self):
        pages = [self.pages["grey"], self.pages["garbage"], self.pages["rgb"]]
        for skip in (False, True):
            with self.subTest(skip_bad_pages=skip):
                document = os.path.join(self.work, "skip.pdf" if skip else "all.pdf")
                with self.assertRaises(brellum.DocumentNotWritten) as caught:
                    brellum.to_pdf(pages, document, skip_bad_pages=skip)
                error = caught.exception
                self.assertIsInstance(error, brellum.Error)
                self.assertEqual(error.filename, self.pages["garbage"])
                self.assertEqual([f[:2] for f in error.failures], [(self.pages["garbage"], 1)])
                self.assertTrue(str(error).startswith(self.pages["garbage"] + ": page 1: "))
                self.assertEqual((error.written, error.pages), (skip, 2 if skip else 0))
                self.assertEqual(os.path.exists(document), skip)
                if skip:
                    info = subprocess.run(["pdfinfo", document], capture_output=True,
                                          text=True, check=True)
                    self.assertRegex(info.stdout, r"Pages:\s+2\n")
                else:
                    self.assertIn("not written: a page failed", str(error))
                copy = pickle.loads(pickle.dumps(error))
                self.assertEqual((type(copy), str(copy), copy.failures, copy.pages),
                                 (type(error), str(error), error.failures, error.pages))

    def test_ink_that_is_not_black_is_found_by_default(self):
        # A grey scan's ink seldom reaches 0: strokes of grey 60 on paper of
        # 200 are drawn as strokes by default, and not at all by "zero".
        page = os.path.join(self.work, "scan.tif")
        image = Image.new("L", (300, 150), 200)
        for x0 in range(20, 280, 24):
            image.paste(60, (x0, 30, x0 + 2, 120))
        image.save(page, dpi=(150, 150))
        strokes = [(x0 + dx, y) for x0 in range(20, 280, 24) for dx in (0, 1)
                   for y in range(40, 110, 7)]
        # The picture at a third of the page's resolution, below the default's
        # least of 100 dpi: the strokes in it only blurred.
        for options, dark in (({}, True), ({"text": "zero", "picture_dpi": 50}, False)):
            with self.subTest(options=options):
                document = os.path.join(self.work, "scan.pdf")
                brellum.to_pdf([page], document, **options)
                rendered = self.render(document, 1, 150)
                drawn = [rendered.getpixel(p) for p in strokes]
                if dark:
                    self.assertLess(max(drawn), 90)
                else:
                    self.assertGreater(sum(drawn) / len(drawn), 100)  # a blurred picture only

    def test_wrong_arguments_are_refused_before_anything_is_read(self):
        page = self.pages["grey"]
        document = os.path.join(self.work, "never.pdf")
        for pages, options, error in (
            (page, {}, TypeError),
            ([], {}, ValueError),
            ([page], {"quality": 0}, ValueError),
            ([page], {"quality": 50.0}, TypeError),
            ([page], {"black_below": 256}, ValueError),
            ([page], {"black_below": 0}, ValueError),
            ([page], {"text": "some"}, ValueError),
            ([page], {"text": "zero", "black_below": 96}, ValueError),
            ([page], {"black_text": True, "text_colour": True}, ValueError),
            ([page], {"picture_dpi": 0}, ValueError),
            ([page], {"jobs": 0}, ValueError),
            ([page], {"mask": "jpeg"}, ValueError),
            ([page], {"picture": "jp2"}, ValueError),
            ([page], {"picture": None}, TypeError),
            ([page], {"mask": b"g4"}, TypeError),
        ):
            with self.subTest(pages=pages, options=options):
                with self.assertRaises(error):
                    brellum.to_pdf(pages, document, **options)
        self.assertFalse(os.path.exists(document))


    def test_the_document_describes_itself(self):
        page = self.copy("grey", "Brief an Anna.tif")
        document = os.path.join(self.work, "doc.pdf")
        os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
        self.addCleanup(os.environ.pop, "SOURCE_DATE_EPOCH")
        for options, shown, making in (
            ({}, ["Title:           Brief an Anna", "CreationDate:    2023-11-14T22:13:20Z",
                  "Producer:        brellum %s (Python)" % brellum.__version__],
             "picture-dpi=auto quality=50 text=auto black-below=page black-text=no mask=jbig2 picture=jpx"),
            ({"title": "Für Anna", "author": "Zoë", "subject": "Letters", "quality": 70,
              "picture_dpi": 100, "black_below": 96, "black_text": True, "mask": "g4",
              "picture": "jpeg"},
             ["Title:           Für Anna", "Author:          Zoë", "Subject:         Letters"],
             "picture-dpi=100 quality=70 text=auto black-below=96 black-text=yes"),
            ({"text": "zero", "text_colour": True}, [],
             "picture-dpi=auto quality=50 black-below=1 text-colour=yes mask=jbig2 picture=jpx"),
        ):
            with self.subTest(options=options):
                brellum.to_pdf([page], document, **options)
                info = subprocess.run(["pdfinfo", "-isodates", document], capture_output=True,
                                      text=True, check=True).stdout.splitlines()
                for line in shown:
                    self.assertIn(line, info)
                self.assertEqual(_core.recorded_making(os.fsencode(document)), making)
                self.assertIn(b"<brellum:Making>" + making.encode() + b"<", read(document))
        with self.assertRaises(TypeError):
            brellum.to_pdf([page], document, title=b"bytes")

    def test_a_scan_is_never_replaced_by_its_document(self):
        page = self.copy("grey")
        before = read(page)
        link = os.path.join(self.work, "link.pdf")
        os.symlink(page, link)
        tiff = os.path.join(self.work, "tiff.pdf")
        shutil.copy(page, tiff)
        new_tiff = os.path.join(self.work, "new.tiff")
        for output, force, said in (
            (page, False, ": is one of the pages"),
            (page, True, ": is one of the pages"),
            (pathlib.Path(link), True, ": is one of the pages"),
            (tiff, False, ": is a TIFF file: not written over by a PDF (force=True"),
            (new_tiff, False, ": has a TIFF name"),
        ):
            with self.subTest(output=output, force=force):
                with self.assertRaises(ValueError) as caught:
                    brellum.to_pdf([page], output, force=force)
                self.assertTrue(str(caught.exception).startswith(os.fspath(output) + said),
                                str(caught.exception))
                self.assertEqual(read(page), before)
                self.assertEqual(read(tiff), before)
                self.assertFalse(os.path.exists(new_tiff))
        for output in (tiff, new_tiff):
            self.assertEqual(brellum.to_pdf([page], output, force=True), 1)
            self.assertEqual(read(output)[:5], b"%PDF-")
        self.assertEqual(read(page), before)


class ErrorsTest(Fixture):
    def unreadable_pages(self):
        """name -> (errno, the end of the reason), for pages made in the work folder."""
        os.mkdir(os.path.join(self.work, "folder.tif"))
        for kind in ("cut", "garbage"):
            self.copy(kind)
        with open(os.path.join(self.work, "huge.tif"), "wb") as f:
            f.write(grey_tiff(70000, 50000, bytes(64)))
        with open(os.path.join(self.work, "jpeg.tif"), "wb") as f:
            Image.open(SAMPLE).save(f, "JPEG")
        return {
            "missing.tif": (errno.ENOENT, "No such file or directory"),
            "folder.tif": (errno.EISDIR, "Is a directory"),
            "garbage.tif": (None, ""),
            "jpeg.tif": (None, ""),
            "cut.tif": (None, ""),
            "huge.tif": (None, "more than any scanned page"),
        }

    def test_unreadable_pages_raise_with_errno_and_the_programs_words(self):
        for name, (number, reason) in self.unreadable_pages().items():
            page = os.path.join(self.work, name)
            with self.subTest(page=name):
                with self.assertRaises(brellum.UnreadablePage) as caught:
                    brellum.split(page)
                error = caught.exception
                self.assertIsInstance(error, brellum.Error)
                self.assertIsInstance(error, OSError)
                self.assertEqual(error.errno, number)
                self.assertEqual(error.filename, page)
                self.assertTrue(str(error).endswith(reason), str(error))
                self.assertEqual(program_run(self.work, page), ["splitlayers: " + str(error)])
                self.assertFalse(any(n.startswith(("txt_", "pic_")) for n in os.listdir(self.work)))

    def test_a_failed_split_keeps_earlier_layer_files(self):
        for kind in ("bilevel", "cut", "garbage"):
            with self.subTest(kind=kind):
                page = self.copy(kind)
                text, picture = brellum.layer_paths(page)
                for stale in (text, picture):
                    with open(stale, "wb") as f:
                        f.write(b"from an earlier run")
                if KINDS[kind][0] == "left alone":
                    self.assertTrue(brellum.split(page).left_alone)
                else:
                    self.assertRaises(brellum.UnreadablePage, brellum.split, page)
                for stale in (text, picture):
                    self.assertEqual(read(stale), b"from an earlier run")

    def test_a_layer_not_written_raises_after_the_other_was_written(self):
        self.in_work()
        self.copy("rgb", "page.tif")
        os.mkdir("txt_page.tif")  # a folder where the text layer would go
        os.mkdir("picture-folder")
        cases = [
            # (text target, picture target, layer, errno, what was written)
            ("txt_page.tif", "pic_page.tif", "text", errno.EISDIR, (None, "pic_page.tif")),
            ("gone/text.tif", "picture.tif", "text", errno.ENOENT, (None, "picture.tif")),
            ("text.tif", "gone/picture.tif", "picture", errno.ENOENT, ("text.tif", None)),
            ("text.tif", "picture-folder", "picture", errno.EISDIR, ("text.tif", None)),
        ]
        for text, picture, layer, number, written in cases:
            with self.subTest(text=text, picture=picture):
                with self.assertRaises(brellum.LayerNotWritten) as caught:
                    brellum.layer("page.tif", text, picture)
                error = caught.exception
                self.assertIsInstance(error, brellum.Error)
                self.assertIsInstance(error, OSError)
                self.assertEqual((error.layer, error.errno), (layer, number))
                self.assertEqual(error.filename, text if layer == "text" else picture)
                self.assertEqual(error.layers, brellum.Layers("page.tif", *written, 24))
                self.assertTrue(str(error).endswith(os.strerror(number)), str(error))
                for path, expected in zip(written, self.expected["rgb"]):
                    if path:
                        self.assertEqual(read(path), expected)
                        os.remove(path)
        # The program words it alike, for its own targets.
        with self.assertRaises(brellum.LayerNotWritten) as caught:
            brellum.split("page.tif")
        self.assertEqual(program_run(self.work, "page.tif"), ["splitlayers: " + str(caught.exception)])

    def test_when_neither_layer_is_written_the_message_has_both_as_the_program_says_them(self):
        self.in_work()
        self.copy("grey", "page.tif", folder="scans")
        # The program run on scans/page.tif writes into txt_scans/ and pic_scans/.
        with self.assertRaises(brellum.LayerNotWritten) as caught:
            brellum.layer("scans/page.tif", "txt_scans/page.tif", "pic_scans/page.tif")
        error = caught.exception
        self.assertEqual((error.layer, error.errno), ("text", errno.ENOENT))
        self.assertEqual(error.layers, brellum.Layers("scans/page.tif", None, None, 8))
        said = ["splitlayers: " + line for line in str(error).splitlines()]
        self.assertEqual(len(said), 2)
        # The program adds why its own names need those folders; the paths here
        # were the caller's, so the rest of each line is all there is to say.
        program = program_run(self.work, "scans/page.tif")
        self.assertEqual(len(program), 2, program)
        for line, program_line in zip(said, program):
            self.assertTrue(program_line.startswith(line + " (no folder "), program_line)

    def test_errors_survive_pickling_as_process_pools_and_dask_send_them(self):
        page = self.copy("rgb")
        os.mkdir(brellum.layer_paths(page)[0])
        errors = []
        for call in (lambda: brellum.split("missing.tif"), lambda: brellum.split(page)):
            try:
                call()
            except brellum.Error as error:
                errors.append(error)
        self.assertEqual(len(errors), 2)
        for error in errors:
            with self.subTest(error=type(error).__name__):
                copy = pickle.loads(pickle.dumps(error))
                self.assertIs(type(copy), type(error))
                self.assertEqual(
                    (str(copy), copy.errno, copy.filename, copy.strerror, copy.__dict__),
                    (str(error), error.errno, error.filename, error.strerror, error.__dict__),
                )


class SplitManyTest(Fixture):
    def test_results_in_order_with_exceptions_in_place(self):
        kinds = ["rgb", "bilevel", "grey", "cut", "palette", "garbage", "sixteen", "rgb", "grey"]
        pages = [self.copy(kind, folder="f%d" % i) for i, kind in enumerate(kinds)]
        pages.append(os.path.join(self.work, "missing.tif"))
        kinds.append("missing")
        calls = []
        results = brellum.split_many(pages, jobs=3, progress=lambda *a: calls.append(a))
        self.assertEqual([c[:2] for c in calls], [(d, len(pages)) for d in range(1, len(pages) + 1)])
        self.assertEqual(sorted(c[2] for c in calls), sorted(pages))
        self.assertEqual(len(results), len(pages))
        for kind, page, result in zip(kinds, pages, results):
            with self.subTest(page=page):
                outcome = KINDS.get(kind, ("unreadable",))[0]
                if outcome == "unreadable":
                    self.assertIsInstance(result, brellum.UnreadablePage)
                    self.assertEqual(result.filename, page)
                else:
                    self.assertEqual(result.page, page)
                    self.assertEqual(result.left_alone, outcome == "left alone")
                if outcome == "split":
                    self.assertEqual((read(result.text), read(result.picture)), self.expected[kind])

    def test_a_two_argument_progress_callback_still_works(self):
        pages = [self.copy("grey", folder=str(i)) for i in range(3)]
        calls = []
        results = brellum.split_many(pages, progress=lambda done, total: calls.append((done, total)))
        self.assertEqual(calls, [(1, 3), (2, 3), (3, 3)])
        self.assertTrue(all(r.both for r in results))

    def test_a_bad_path_is_one_pages_result_too(self):
        good = self.copy("grey")
        results = brellum.split_many([good, "bad\0.tif", good], jobs=2)
        self.assertIsInstance(results[1], ValueError)
        self.assertTrue(results[0].both and results[2].both)

    def test_nothing_to_split(self):
        self.assertEqual(brellum.split_many([], progress=lambda *a: self.fail("called")), [])


def count_layers(folder):
    """(pages with both layers, hidden files) under `folder`."""
    pairs = hidden = 0
    for root, _, names in os.walk(folder):
        hidden += sum(1 for n in names if n.startswith("."))
        pairs += sum(1 for n in names if n.startswith("txt_") and "pic_" + n[4:] in names)
    return pairs, hidden


class StoppingTest(Fixture):
    """A run of split_many stops when its callback raises or Ctrl-C is
    pressed: no page is started after that, the pages under way are finished
    and no temporary file stays."""

    def pages(self, count, kind="grey"):
        return [self.copy(kind, folder="f%02d" % i) for i in range(count)]

    def test_a_single_path_or_a_wrong_jobs_is_refused_before_anything_is_split(self):
        page = self.copy("grey")
        cases = [
            # (pages, jobs, exception)
            (page, None, TypeError),
            (os.fsencode(page), None, TypeError),
            (pathlib.Path(page), None, TypeError),
            ([page], 0, ValueError),
            ([page], -2, ValueError),
            ([page], 1.5, TypeError),
            ([page], True, TypeError),
            ([page], "2", TypeError),
        ]
        for pages, jobs, exception in cases:
            with self.subTest(pages=pages, jobs=jobs):
                with self.assertRaises(exception):
                    brellum.split_many(pages, jobs=jobs)
                self.assertEqual(os.listdir(self.work), ["grey.tif"])
        self.assertTrue(brellum.split_many([page], jobs=1)[0].both)

    def test_an_exception_from_the_callback_stops_the_queue_and_reaches_the_caller(self):
        for exception in (RuntimeError, KeyboardInterrupt):
            with self.subTest(exception=exception.__name__):
                folder = tempfile.mkdtemp(dir=self.work)
                pages = [shutil.copy(self.pages["grey"], os.path.join(folder, "%02d.tif" % i))
                         for i in range(24)]
                calls = []

                def progress(done, total, page):
                    calls.append(done)
                    if done == 3:
                        raise exception("enough")

                with self.assertRaises(exception):
                    brellum.split_many(pages, jobs=2, progress=progress)
                self.assertEqual(calls, [1, 2, 3])
                split, hidden = count_layers(folder)
                # The three reported, and at most the two under way then.
                self.assertGreaterEqual(split, 3)
                self.assertLessEqual(split, 3 + 2)
                self.assertEqual(hidden, 0)

    def test_ctrl_c_stops_the_queue(self):
        folder = os.path.join(self.work, "pages")
        os.mkdir(folder)
        size = (2000, 2000)
        Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3)).save(
            os.path.join(folder, "00.tif"))
        pages = [os.path.join(folder, "00.tif")]
        for i in range(1, 24):
            pages.append(shutil.copy(pages[0], os.path.join(folder, "%02d.tif" % i)))
        script = (
            "import sys, brellum\n"
            "def progress(done, total, page):\n"
            "    print(done, flush=True)\n"
            "brellum.split_many(sys.argv[1:], jobs=2, progress=progress)\n"
        )
        child = subprocess.Popen([sys.executable, "-c", script, *pages],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = 0
        while seen < 2:
            line = child.stdout.readline()
            self.assertTrue(line, "the run ended before it was interrupted")
            seen = int(line)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=120)
        self.assertIn("KeyboardInterrupt", err)
        self.assertNotEqual(child.returncode, 0)
        split, hidden = count_layers(folder)
        # Those seen, those done meanwhile and the two then under way: far
        # from all 24.
        self.assertLessEqual(split, seen + 2 * 2, "pages went on being split after Ctrl-C")
        self.assertEqual(hidden, 0)


class InterruptTest(Fixture):
    """Ctrl-C while split, layer or to_pdf waits for the walled helper ends
    the helper and raises KeyboardInterrupt at once, leaving nothing behind."""

    def test_ctrl_c_ends_the_helper_and_raises(self):
        # A helper that hangs: the call would wait for the page's deadline
        # (more than a minute for this page).
        helper = os.path.join(self.work, "hanging-helper")
        started = os.path.join(self.work, "started")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\necho $$ >> '%s'\nexec sleep 600\n" % started)
        os.chmod(helper, 0o755)
        page = self.copy("grey")
        calls = [("split", "brellum.split(page)", 1),
                 ("layer", "brellum.layer(page, page + '.t', page + '.p')", 1)]
        if hasattr(_core, "make_document"):
            calls.append(("to_pdf", "brellum.to_pdf([page, page], page + '.pdf', jobs=2)", 2))
        for name, call, helpers in calls:
            with self.subTest(call=name):
                open(started, "w").close()
                script = ("import sys, brellum\n"
                          "brellum.helper_path = lambda: sys.argv[1]\n"
                          "page = sys.argv[2]\n" + call + "\n")
                child = subprocess.Popen([sys.executable, "-c", script, helper, page],
                                         stderr=subprocess.PIPE, text=True)
                self.addCleanup(lambda c=child: c.poll() is None and c.kill())
                for _ in range(3000):  # every helper of the call up
                    if len(read(started).split()) >= helpers or child.poll() is not None:
                        break
                    time.sleep(0.01)
                pids = [int(p) for p in read(started).split()]
                self.assertEqual(len(pids), helpers)
                child.send_signal(signal.SIGINT)
                try:
                    _, err = child.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.communicate()
                    self.fail("the call still waited for its helper after Ctrl-C")
                self.assertIn("KeyboardInterrupt", err)
                self.assertNotEqual(child.returncode, 0)
                for pid in pids:
                    self.assertFalse(os.path.exists("/proc/%d" % pid), "helper %d lives on" % pid)
                self.assertEqual(sorted(os.listdir(self.work)),
                                 ["grey.tif", "hanging-helper", "started"])


class TargetsTest(Fixture):
    """Two targets that are one file, or a target that is the page, would
    lose a layer or the page: refused before anything is written."""

    def test_refused_before_anything_is_written(self):
        self.in_work()
        self.copy("grey", "page.tif")
        os.symlink("page.tif", "link-to-page.tif")
        os.link("page.tif", "hard-link-to-page.tif")
        os.mkdir("sub")
        os.symlink("../layer.tif", "sub/link-to-layer.tif")
        before = sorted(os.listdir("."))
        page = read("page.tif")
        cases = [
            # (text target, picture target, what the message says)
            ("layer.tif", "layer.tif", "the same file"),
            ("layer.tif", "./sub/../layer.tif", "the same file"),
            ("layer.tif", "sub/link-to-layer.tif", "the same file"),
            ("page.tif", "picture.tif", "the page itself"),
            ("text.tif", "./page.tif", "the page itself"),
            ("text.tif", "link-to-page.tif", "the page itself"),
            ("hard-link-to-page.tif", "picture.tif", "the page itself"),
            (os.path.abspath("page.tif"), "picture.tif", "the page itself"),
        ]
        for text, picture, said in cases:
            with self.subTest(text=text, picture=picture):
                with self.assertRaises(ValueError) as caught:
                    brellum.layer("page.tif", text, picture)
                self.assertIn(said, str(caught.exception))
                self.assertEqual(sorted(os.listdir(".")), before)
                self.assertEqual(read("page.tif"), page)
        # split's own names never meet the page, unless a link makes them.
        shutil.copy("page.tif", "other.tif")
        os.symlink("other.tif", "txt_other.tif")
        with self.assertRaises(ValueError):
            brellum.split("other.tif")
        self.assertEqual(read("other.tif"), page)
        result = brellum.layer("page.tif", "text.tif", "picture.tif")
        self.assertEqual((read(result.text), read(result.picture)), self.expected["grey"])


class DocumentationTest(unittest.TestCase):
    def test_the_errors_are_what_the_documentation_says(self):
        self.assertTrue(issubclass(brellum.Error, OSError))
        for error in (brellum.UnreadablePage, brellum.LayerNotWritten):
            self.assertTrue(issubclass(error, brellum.Error))

    def test_help_covers_every_public_name(self):
        import pydoc

        text = pydoc.render_doc(brellum, renderer=pydoc.plaintext)
        for name in brellum.__all__:
            with self.subTest(name=name):
                if name != "__version__":
                    self.assertTrue((getattr(brellum, name).__doc__ or "").strip())
                self.assertIn(name, brellum.__doc__)
        for field in brellum.Layers._fields:
            self.assertIn(field, brellum.Layers.__doc__)
        self.assertTrue(brellum.Layers.both.__doc__)
        self.assertIn("brellum.cluster", text)
        self.assertNotIn("_OSError", text)  # no private class in the public tree
        cluster_text = pydoc.render_doc("brellum.cluster", renderer=pydoc.plaintext)
        for said in ("--scheduler", "--workers", "Exit status", "130"):
            self.assertIn(said, cluster_text)

class InterpreterLockTest(unittest.TestCase):
    """Two threads split two large pages at once: the extension releases the
    interpreter lock. Only the overlap is asserted; the times are printed."""

    def test_two_threads_split_at_the_same_time(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        size = (3000, 3000)
        pages = []
        for i in range(2):
            page = os.path.join(work, "large%d.tif" % i)
            Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3)).save(page)
            pages.append(page)
        start = threading.Barrier(2)
        reports = [None, None]

        def run(i):
            start.wait()
            paths = [os.fsencode(p) for p in (pages[i], *brellum.layer_paths(pages[i]))]
            reports[i] = _core.split_layers(*paths)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        begun = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.monotonic() - begun
        for report in reports:
            self.assertEqual(report.outcome, "split")
            self.assertTrue(report.text.written and report.picture.written)
        first, second = sorted(reports, key=lambda r: r.started)
        each = [r.finished - r.started for r in reports]
        print("\ntwo pages on two threads: %.2f s; the splits took %.2f s and %.2f s"
              % (wall, *each), file=sys.stderr)
        self.assertLess(second.started, first.finished, "the splits ran one after the other")


if __name__ == "__main__":
    unittest.main()
