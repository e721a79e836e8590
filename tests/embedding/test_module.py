"""The Python module against the built library, checked against the program.

Environment: PYTHONPATH (the module), BRELLUM_LIBRARY (the built library),
SPLITLAYERS (the built program), BRELLUM_SAMPLE (samples/page.tif).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

import brellum

PROGRAM = os.environ["SPLITLAYERS"]
SAMPLE = os.environ["BRELLUM_SAMPLE"]
LIBRARY = os.environ["BRELLUM_LIBRARY"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_pages(folder):
    """A page of each kind the split meets, by name."""
    sample = Image.open(SAMPLE)
    pages = {
        "rgb": "rgb.tif",
        "grey": "grey.tif",
        "palette": "palette.tif",
        "bilevel": "bilevel.tif",
        "sixteen": "sixteen.tif",
        "cut": "cut.tif",
        "garbage": "garbage.tif",
    }
    shutil.copy(SAMPLE, os.path.join(folder, pages["rgb"]))
    sample.convert("L").save(os.path.join(folder, pages["grey"]))
    sample.convert("P", palette=Image.ADAPTIVE, colors=16).save(os.path.join(folder, pages["palette"]))
    sample.convert("1").save(os.path.join(folder, pages["bilevel"]))
    sample.convert("L").convert("I;16").save(os.path.join(folder, pages["sixteen"]))
    with open(os.path.join(folder, pages["cut"]), "wb") as f:
        f.write(read(SAMPLE)[:3000])
    with open(os.path.join(folder, pages["garbage"]), "wb") as f:
        f.write(b"not a TIFF at all")
    return {kind: os.path.join(folder, name) for kind, name in pages.items()}


def program_layers(page):
    """(text bytes, picture bytes) the program writes for `page`, or None."""
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(page, os.path.join(scratch, "page.tif"))
        subprocess.run([PROGRAM, "page.tif"], cwd=scratch, stderr=subprocess.DEVNULL)
        text, picture = (os.path.join(scratch, p + "page.tif") for p in ("txt_", "pic_"))
        if not os.path.exists(text) and not os.path.exists(picture):
            return None
        return read(text), read(picture)


class ModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.pages = make_pages(cls.folder)
        cls.expected = {kind: program_layers(page) for kind, page in cls.pages.items()}
        # The fixtures cover both outcomes, or the comparisons below prove little.
        assert all(cls.expected[k] for k in ("rgb", "grey", "palette")), cls.expected.keys()
        assert not any(cls.expected[k] for k in ("bilevel", "sixteen", "cut", "garbage"))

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

    def test_layer_writes_what_the_program_writes_for_every_kind_of_page(self):
        for kind, page in self.pages.items():
            with self.subTest(kind=kind):
                text = os.path.join(self.work, kind + "-text.tif")
                picture = os.path.join(self.work, kind + "-picture.tif")
                self.assertIsNone(brellum.layer(page, text, picture))
                if self.expected[kind] is None:
                    self.assertFalse(os.path.exists(text) or os.path.exists(picture))
                else:
                    self.assertEqual((read(text), read(picture)), self.expected[kind])

    def test_layer_takes_str_bytes_and_path_like_paths_in_any_encoding(self):
        names = ["plain.tif", "Seite ü €.tif", os.fsdecode(b"raw \xff\xfe.tif")]
        for name in names:
            for convert in (str, os.fsencode, pathlib.Path):
                with self.subTest(name=name, type=convert.__name__):
                    page = self.copy("rgb", name)
                    text = os.path.join(self.work, "t " + name)
                    picture = os.path.join(self.work, "p " + name)
                    brellum.layer(convert(page), convert(text), convert(picture))
                    self.assertEqual((read(text), read(picture)), self.expected["rgb"])
                    os.remove(text)
                    os.remove(picture)

    def test_a_path_with_a_nul_is_refused_not_cut_short(self):
        page = self.copy("rgb", "page.tif")
        text = os.path.join(self.work, "text.tif")
        with self.assertRaises(ValueError):
            brellum.layer(page, text + "\0.ignored", os.path.join(self.work, "picture.tif"))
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
            ),
        )
        self.assertTrue(result.both)
        self.assertEqual((read(result.text), read(result.picture)), self.expected["grey"])
        self.assertEqual(os.listdir(elsewhere), [])

    def test_split_counts_and_keeps_earlier_layer_files_but_not_as_this_calls(self):
        for kind in ("bilevel", "cut", "garbage", "rgb"):
            with self.subTest(kind=kind):
                page = self.copy(kind)
                text, picture = brellum.layer_paths(page)
                for stale in (text, picture):
                    with open(stale, "wb") as f:
                        f.write(b"from an earlier run")
                result = brellum.split(page)
                if self.expected[kind] is None:
                    self.assertEqual(result, brellum.Layers(page, None, None))
                    for stale in (text, picture):  # never lost to a failed split
                        self.assertEqual(read(stale), b"from an earlier run")
                else:
                    self.assertEqual(result, brellum.Layers(page, text, picture))
                    self.assertEqual((read(text), read(picture)), self.expected[kind])

    def test_split_reports_the_one_layer_that_could_be_written(self):
        page = self.copy("rgb")
        text, picture = brellum.layer_paths(page)
        os.mkdir(text)  # a folder where the text layer would go
        result = brellum.split(page)
        self.assertEqual(result, brellum.Layers(page, None, picture))
        self.assertEqual(read(picture), self.expected["rgb"][1])

    def test_split_many_splits_on_threads_and_answers_in_order(self):
        kinds = ["rgb", "bilevel", "grey", "cut", "palette", "garbage", "sixteen", "rgb", "grey"]
        pages = [self.copy(kind, folder="f%d" % i) for i, kind in enumerate(kinds)]
        pages.append(os.path.join(self.work, "missing.tif"))
        calls = []
        results = brellum.split_many(pages, jobs=3, progress=lambda d, t: calls.append((d, t)))
        self.assertEqual(calls, [(done, len(pages)) for done in range(1, len(pages) + 1)])
        self.assertEqual([r.page for r in results], pages)
        for kind, result in zip(kinds + ["missing"], results):
            with self.subTest(page=result.page):
                expected = self.expected.get(kind)
                if expected is None:
                    self.assertEqual((result.text, result.picture), (None, None))
                else:
                    self.assertEqual((read(result.text), read(result.picture)), expected)

    def test_split_many_of_nothing(self):
        self.assertEqual(brellum.split_many([], progress=lambda d, t: self.fail("called")), [])


class LoadingTest(unittest.TestCase):
    def run_python(self, code, **environment):
        env = {k: v for k, v in os.environ.items() if k != "BRELLUM_LIBRARY"}
        env.update(environment)
        return subprocess.run(
            ["/usr/bin/python3", "-c", code], env=env, capture_output=True, text=True
        )

    def test_the_soname_is_loaded_by_default(self):
        # libbrellum.so.1 from the loader's search path, as once installed.
        probe = self.run_python(
            "import brellum; lib = brellum.use_library(); print(lib._name)",
            LD_LIBRARY_PATH=os.path.dirname(LIBRARY),
        )
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertEqual(probe.stdout.strip(), "libbrellum.so.1")

    def test_the_variable_names_another_library(self):
        probe = self.run_python(
            "import brellum; brellum.layer('a', 'b', 'c')",
            BRELLUM_LIBRARY="/nonexistent/libbrellum-test.so",
        )
        self.assertNotEqual(probe.returncode, 0)
        self.assertIn("libbrellum-test.so", probe.stderr)

    def test_an_argument_names_another_library(self):
        with self.assertRaises(OSError):
            brellum.use_library("/nonexistent/libbrellum-test.so")
        brellum.use_library(LIBRARY)  # the library of every other test


if __name__ == "__main__":
    unittest.main()
