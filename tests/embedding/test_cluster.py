"""brellum.cluster on a local Dask cluster against splitlayers-folder on the
same tree: the same counts, exit status and messages, and the same files.

Environment as for test_module.py, and SPLITLAYERS_FOLDER (the folder tool).
Exits 77 (skipped) without Dask.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

try:
    import distributed
except ImportError:
    print("skipped: python3-distributed is not installed")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brellum  # noqa: E402
import test_pages  # noqa: E402
from test_module import make_pages  # noqa: E402

SPLITLAYERS_FOLDER = os.environ["SPLITLAYERS_FOLDER"]
FOLDERS = ["", "box 1", "box 1/folder b", "box 2"]
# Per folder: rgb, grey and palette pages split; bilevel and sixteen left
# alone; cut (damaged) and garbage (not a TIFF) fail. One rgb page's text
# layer cannot be written: it fails too, its picture layer written.
# The folder tool and the runner count alike; on a fresh tree, none up to date.
SUMMARY = SCRIPT_SUMMARY = "28 pages: 11 split, 0 up to date, 8 left alone, 9 failed"


def tree(folder):
    """Every file under `folder`, relative path -> bytes, and the folders."""
    files, folders = {}, set()
    for root, dirs, names in os.walk(folder):
        folders.update(os.path.relpath(os.path.join(root, d), folder) for d in dirs)
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files, folders


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.original = os.path.join(cls.work, "original")
        for i, sub in enumerate(FOLDERS):
            folder = os.path.join(cls.original, sub)
            os.makedirs(folder, exist_ok=True)
            for kind, page in make_pages(folder).items():
                os.rename(page, os.path.join(folder, "%s %d.tif" % (kind, i)))
        # A folder stands where one page's text layer would go.
        os.mkdir(os.path.join(cls.original, "box 2", "txt_rgb 3.tif"))
        cls.by_script = cls.copy("by-script")
        cls.script = subprocess.run(
            [SPLITLAYERS_FOLDER, cls.by_script, "2"], capture_output=True, text=True, timeout=240
        )
        cls.expected = tree(cls.by_script)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @classmethod
    def copy(cls, name):
        return shutil.copytree(cls.original, os.path.join(cls.work, name))

    def run_cluster(self, *arguments):
        return subprocess.run(
            [sys.executable, "-m", "brellum.cluster", *arguments],
            capture_output=True,
            text=True,
            timeout=240,
        )

    def lines(self, run, root):
        """The messages, with the tree's own folder and the program's name
        taken out. A decoder's reason names the page as the split was given it:
        by its name alone by the script, which runs the program in the page's
        folder, by its whole path by the cluster; that folder is taken out too."""
        lines = []
        for line in run.stderr.splitlines():
            path, _, reason = line.replace(root, "TREE").removeprefix("splitlayers: ").partition(": ")
            lines.append(path + ": " + reason.replace(os.path.dirname(path) + "/", ""))
        return sorted(lines)

    def check_same_as_script(self, folder, run):
        self.assertEqual(self.script.stdout.strip(), SCRIPT_SUMMARY, self.script.stderr)
        self.assertEqual(run.stdout.strip(), SUMMARY, run.stderr)
        self.assertEqual((self.script.returncode, run.returncode), (1, 1))
        said = self.lines(run, folder)
        self.assertEqual(said, self.lines(self.script, self.by_script))
        self.assertEqual(len(said), 8 + 9)  # one per page not split
        self.assertIn("TREE/box 2/txt_rgb 3.tif: cannot write the text layer: Is a directory", said)
        files, folders = tree(folder)
        self.assertEqual(folders, self.expected[1])
        self.assertEqual(sorted(files), sorted(self.expected[0]))
        for path, content in self.expected[0].items():
            self.assertTrue(files[path] == content, path + " differs from the script's")

    def test_a_local_cluster_agrees_with_the_folder_tool(self):
        # In the walled helper (the default) and in a plain child process alike.
        for name, options in (("local", ()), ("unconfined", ("--no-confine",))):
            with self.subTest(name):
                folder = self.copy(name)
                self.check_same_as_script(
                    folder, self.run_cluster(*options, "--workers", "2", folder)
                )

    def test_a_rerun_splits_what_changed_as_the_folder_tool_does(self):
        # The runner and the folder tool, each on a tree it split before, with
        # one page changed since: the same counts, and the other layers kept.
        ours, theirs = self.copy("rerun"), self.copy("rerun-by-script")
        self.run_cluster("--workers", "2", ours)
        subprocess.run([SPLITLAYERS_FOLDER, theirs, "2"], capture_output=True, timeout=240)
        for root in (ours, theirs):  # the page changed after its text layer was written
            os.utime(os.path.join(root, "box 1", "txt_grey 1.tif"), (1000000000, 1000000000))
        kept = os.stat(os.path.join(ours, "txt_grey 0.tif"))
        run = self.run_cluster("--workers", "2", ours)
        script = subprocess.run([SPLITLAYERS_FOLDER, theirs, "2"], capture_output=True,
                                text=True, timeout=240)
        self.assertTrue(run.stdout.startswith("28 pages: 1 split, 10 up to date, 8 left alone, "
                                              "9 failed, "), run.stdout + run.stderr)
        self.assertEqual(run.stdout, script.stdout)
        self.assertEqual(run.returncode, script.returncode)
        after = os.stat(os.path.join(ours, "txt_grey 0.tif"))
        self.assertEqual((after.st_ino, after.st_mtime_ns), (kept.st_ino, kept.st_mtime_ns))
        self.assertGreater(os.stat(os.path.join(ours, "box 1", "txt_grey 1.tif")).st_mtime,
                           1000000000)
        forced = self.run_cluster("--force", "--workers", "2", ours)
        self.assertTrue(forced.stdout.startswith(SUMMARY + ", "), forced.stdout)

    def test_a_running_cluster_by_its_scheduler_address(self):
        folder = self.copy("remote")
        with distributed.LocalCluster(
            n_workers=1, processes=True, dashboard_address="127.0.0.1:0", silence_logs=50
        ) as cluster:
            run = self.run_cluster("--scheduler", cluster.scheduler_address, folder)
        self.check_same_as_script(folder, run)

    def test_a_path_that_does_not_exist_fails_the_run(self):
        folder = self.copy("missing")
        good = os.path.join(folder, "grey 0.tif")
        run = self.run_cluster("--workers", "1", good, os.path.join(self.work, "no such folder"))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.strip(), "1 page: 1 split, 0 up to date, 0 left alone, 0 failed")
        self.assertIn("no such folder: no such file or folder", run.stderr)
        self.assertTrue(os.path.isfile(os.path.join(folder, "txt_grey 0.tif")))

    def test_all_good_pages_exit_0(self):
        folder = os.path.join(self.work, "good")
        os.makedirs(folder)
        for kind in ("rgb", "bilevel"):
            shutil.copy(os.path.join(self.original, kind + " 0.tif"), folder)
        run = self.run_cluster("--workers", "1", folder)
        self.assertEqual((run.returncode, run.stdout.strip()),
                         (0, "2 pages: 1 split, 0 up to date, 1 left alone, 0 failed"), run.stderr)

    def test_progress_shows_on_a_terminal_and_nowhere_else(self):
        folder = os.path.join(self.work, "progress")
        os.makedirs(folder)
        for i in range(3):
            shutil.copy(os.path.join(self.original, "grey 0.tif"), os.path.join(folder, "%d.tif" % i))
        terminal, child_side = os.openpty()
        try:
            run = subprocess.run(
                [sys.executable, "-m", "brellum.cluster", "--workers", "1", folder],
                stdout=subprocess.PIPE, stderr=child_side, text=True, timeout=240,
            )
            os.close(child_side)
            shown = b""
            while True:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:  # the other side is closed and drained
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(terminal)
        self.assertEqual(run.returncode, 0)
        self.assertIn(b"3/3 pages", shown)
        self.assertNotIn("pages/s", run.stdout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ShareTest(unittest.TestCase):
    """The runner on the table of entries test_pages.py runs the folder tool on."""

    def test_the_same_pages_and_counts_as_the_folder_tool(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        sockets = test_pages.make_tree(work)
        self.addCleanup(lambda: [s.close() for s in sockets])
        run = run_cluster("--workers", "2", work)
        self.assertEqual((run.returncode, run.stdout.strip()), (0, test_pages.RUNNER_SUMMARY),
                         run.stderr)
        for path, (_, kind) in test_pages.ENTRIES.items():
            folder, name = os.path.split(os.path.join(work, path))
            self.assertEqual(os.path.lexists(os.path.join(folder, "txt_" + name)), kind == "page", path)


class PagesLeftOutTest(unittest.TestCase):
    def test_counted_as_the_folder_tool_counts_them(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        page = Image.open(os.environ["BRELLUM_SAMPLE"]).convert("L")
        runs = []
        for name in ("runner", "tool"):
            os.mkdir(os.path.join(work, name))
            page.save(os.path.join(work, name, "book.tif"), save_all=True,
                      append_images=[page] * 4)
            page.save(os.path.join(work, name, "letter.tif"))
        runs.append(run_cluster("--workers", "1", os.path.join(work, "runner")))
        runs.append(subprocess.run([SPLITLAYERS_FOLDER, os.path.join(work, "tool")],
                                   capture_output=True, text=True, timeout=240))
        for run in runs:
            self.assertEqual(
                (run.returncode, run.stdout.strip()),
                (0, "2 pages: 2 split, 0 up to date, 0 left alone, 0 failed, "
                    "4 further pages left out"), run.stderr)


@unittest.skipUnless(hasattr(brellum._core, "make_document"), "built without the PDF writer")
class PdfTest(unittest.TestCase):
    """--pdf: a document beside each page file, as the folder tool makes them,
    and a second run that finds them up to date."""

    def test_documents_made_then_up_to_date(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        tree_root = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree_root, "b"))
        os.mkdir(os.path.join(work, "kinds"))
        pages = make_pages(os.path.join(work, "kinds"))
        shutil.copy(pages["rgb"], os.path.join(tree_root, "page.tif"))
        for kind in ("grey", "bilevel", "cut"):
            shutil.copy(pages[kind], os.path.join(tree_root, "b", kind + ".tif"))
        # A bitonal page makes a document; floating-point samples no document takes.
        Image.open(pages["grey"]).convert("F").save(os.path.join(tree_root, "b", "float.tif"))
        for root, _, names in os.walk(tree_root):
            for name in names:
                os.utime(os.path.join(root, name), (1600000000, 1600000000))
        by_script = shutil.copytree(tree_root, os.path.join(work, "by-script"))
        script = subprocess.run([SPLITLAYERS_FOLDER, "--pdf", "--quality", "60", by_script],
                                capture_output=True, text=True, timeout=240)
        counts = "5 pages: %d split, %d up to date, 1 left alone, 1 failed"
        self.assertEqual(script.stdout.strip(), counts % (3, 0), script.stderr)

        made = ["page.pdf", "b/grey.pdf", "b/bilevel.pdf"]
        run = run_cluster("--pdf", "--quality", "60", "--workers", "2", tree_root)
        self.assertEqual((run.returncode, run.stdout.strip()), (1, counts % (3, 0)), run.stderr)
        self.assertIn("%s/b/cut.tif: page 1: cannot read" % tree_root, run.stderr)
        self.assertIn("%s/b/float.tif: page 1: left alone" % tree_root, run.stderr)
        for document in made:
            info = subprocess.run(["pdfinfo", os.path.join(tree_root, document)],
                                  capture_output=True, text=True)
            self.assertRegex(info.stdout, r"Pages:\s+1\n", document)
            # The same document, page for page, as the folder tool's.
            renders = []
            for root in (tree_root, by_script):
                out = os.path.join(work, "render")
                subprocess.run(["pdftoppm", "-r", "75", "-gray", "-singlefile",
                                os.path.join(root, document), out], check=True)
                with open(out + ".pgm", "rb") as f:
                    renders.append(f.read())
            self.assertEqual(renders[0], renders[1], document)
            self.assertEqual(mask_encodings(os.path.join(tree_root, document)), ["jbig2"])
        for name in ("b/float.pdf", "b/cut.pdf", "txt_page.tif", "b/pic_grey.tif"):
            self.assertFalse(os.path.exists(os.path.join(tree_root, name)), name)

        stamps = [os.stat(os.path.join(tree_root, d)) for d in made]
        again = run_cluster("--pdf", "--quality", "60", "--workers", "1", tree_root)
        self.assertEqual(again.stdout.strip(), counts % (0, 3), again.stderr)
        for document, before in zip(made, stamps):
            after = os.stat(os.path.join(tree_root, document))
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        # Other options make them again, as the folder tool does: the defaults
        # after --quality 60, the zero byte's text after the defaults, then
        # --black-below 96 after that.
        for options in ([], ["--text", "zero"], ["--black-below", "96"]):
            run = run_cluster("--pdf", *options, "--workers", "1", tree_root)
            script = subprocess.run([SPLITLAYERS_FOLDER, "--pdf", *options, by_script],
                                    capture_output=True, text=True, timeout=240)
            self.assertEqual(run.stdout.strip(), counts % (3, 0), (options, run.stderr))
            self.assertEqual(script.stdout.strip(), counts % (3, 0), (options, script.stderr))
        self.assertEqual(
            brellum._core.recorded_making(os.fsencode(os.path.join(tree_root, "page.pdf"))),
            "picture-dpi=auto quality=50 text=auto black-below=96 black-text=no mask=jbig2 picture=jpx")
        again = run_cluster("--pdf", "--black-below", "96", "--force", "--workers", "1", tree_root)
        self.assertEqual(again.stdout.strip(), counts % (3, 0), again.stderr)

    def test_pages_are_decoded_in_the_helper_unless_not_confined(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        page = shutil.copy(os.environ["BRELLUM_SAMPLE"], os.path.join(work, "page.tif"))
        # A helper that dies at once: a page it decodes cannot be made.
        helper = os.path.join(work, "fake-helper")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\nkill -SEGV $$\n")
        os.chmod(helper, 0o755)
        hook = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_hook")
        env = dict(os.environ, BRELLUM_FAKE_HELPER=helper,
                   PYTHONPATH=hook + os.pathsep + os.environ["PYTHONPATH"])
        document = os.path.join(work, "page.pdf")
        run = run_cluster("--pdf", "--workers", "1", work, env=env)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("%s: page 1: cannot read: the decoder was killed by signal 11" % page,
                      run.stderr)
        self.assertFalse(os.path.exists(document))
        run = run_cluster("--pdf", "--no-confine", "--workers", "1", work, env=env)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertTrue(os.path.exists(document))

    def test_mask_reaches_the_writer(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        pages = make_pages(work)
        trees = {}
        for mask in ("jbig2", "g4"):
            trees[mask] = os.path.join(work, mask)
            os.mkdir(trees[mask])
            shutil.copy(pages["rgb"], os.path.join(trees[mask], "page.tif"))
        run = run_cluster("--pdf", "--mask", "g4", "--workers", "1", trees["g4"])
        self.assertEqual(run.returncode, 0, run.stderr)
        brellum.to_pdf([os.path.join(trees["jbig2"], "page.tif")],
                       os.path.join(trees["jbig2"], "page.pdf"))
        renders = []
        for mask in ("jbig2", "g4"):
            document = os.path.join(trees[mask], "page.pdf")
            self.assertEqual(mask_encodings(document), ["ccitt" if mask == "g4" else "jbig2"])
            out = os.path.join(work, "render-" + mask)
            subprocess.run(["pdftoppm", "-r", "75", "-gray", "-singlefile", document, out],
                           check=True)
            with open(out + ".pgm", "rb") as f:
                renders.append(f.read())
        self.assertEqual(renders[0], renders[1])

    def test_pdf_options_only_with_pdf(self):
        for arguments in (["--quality", "50"], ["--pdf", "--quality", "0"],
                          ["--pdf", "--black-below", "256"], ["--mask", "g4"],
                          ["--pdf", "--mask", "jpeg"], ["--picture", "jpeg"],
                          ["--pdf", "--picture", "jp2"]):
            with self.subTest(arguments=arguments):
                run = run_cluster(*arguments, "/nonexistent")
                self.assertEqual(run.returncode, 2, run.stderr)


def mask_encodings(document):
    """The encodings of the stencil masks of `document` (the ink's black one
    and its coloured one), as pdfimages tells them."""
    listed = subprocess.run(["pdfimages", "-list", document], capture_output=True, text=True,
                            check=True).stdout.splitlines()[2:]
    return sorted({line.split()[8] for line in listed if line.split()[2] == "stencil"})


def run_cluster(*arguments, env=None, **options):
    return subprocess.run(
        [sys.executable, "-m", "brellum.cluster", *arguments],
        capture_output=True, text=True, timeout=240, env=env, **options,
    )


class WorkerDeathTest(unittest.TestCase):
    """A page whose split dies (a decoder crash, made here by a hook that
    sends SIGSEGV) fails alone; the run goes on and ends with its counts."""

    def test_the_page_fails_with_the_signal_and_the_others_are_split(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        for name in ("a.tif", "crash.tif", "b.tif", "c.tif", "d.tif"):
            shutil.copy(os.environ["BRELLUM_SAMPLE"], os.path.join(work, name))
        hook = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_hook")
        env = dict(os.environ, BRELLUM_CRASH_ON="crash",
                   PYTHONPATH=hook + os.pathsep + os.environ["PYTHONPATH"])
        # One worker: it must live on to split the pages after the crash. The
        # hook crashes the split in process, which only --no-confine does.
        run = run_cluster("--no-confine", "--workers", "1", work, env=env)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout.strip(), "5 pages: 4 split, 0 up to date, 0 left alone, 1 failed")
        self.assertRegex(
            run.stderr,
            r"^%s/crash.tif: the split ended abnormally on worker tcp://[0-9.:]+: "
            r"signal 11 \(Segmentation fault\)\n$" % re.escape(work),
        )
        for name in ("a", "b", "c", "d"):
            self.assertTrue(os.path.exists(os.path.join(work, "txt_%s.tif" % name)), name)
        self.assertFalse(os.path.exists(os.path.join(work, "txt_crash.tif")))
        self.assertEqual([n for n in os.listdir(work) if n.startswith(".")], [])


class CannotRunTest(unittest.TestCase):
    """When the run cannot be made: one line that says what is wrong and what
    to do, exit status 2, no page split, no traceback."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        os.chmod(cls.work, 0o755)
        cls.pages = os.path.join(cls.work, "pages")
        os.mkdir(cls.pages)
        shutil.copy(os.environ["BRELLUM_SAMPLE"], os.path.join(cls.pages, "page.tif"))
        cls.package = os.path.dirname(os.path.dirname(os.path.abspath(brellum.__file__)))
        # A package named brellum that cannot be imported, for a worker without it.
        cls.without = os.path.join(cls.work, "without")
        os.makedirs(os.path.join(cls.without, "brellum"))
        with open(os.path.join(cls.without, "brellum", "__init__.py"), "w") as f:
            f.write("raise ImportError('No module named brellum')\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def scheduler(self):
        cluster = distributed.LocalCluster(n_workers=0, dashboard_address="127.0.0.1:0",
                                           silence_logs=50)
        self.addCleanup(cluster.close)
        return cluster.scheduler_address

    def worker(self, address, prefix=(), **env):
        """A worker of its own, in the given environment; waits until it is there."""
        worker = subprocess.Popen(
            [*prefix, sys.executable, "-m", "distributed.cli.dask_worker", address,
             "--nworkers", "1", "--nthreads", "1", "--no-dashboard"],
            env=dict(os.environ, **env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            cwd="/",
        )
        self.addCleanup(worker.wait)
        self.addCleanup(worker.terminate)
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(1, timeout=60)
            return next(iter(client.scheduler_info()["workers"]))

    def check_refused(self, run, said):
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout, "")
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertRegex(lines[0], "^brellum.cluster: " + said)
        self.assertFalse(os.path.exists(os.path.join(self.pages, "txt_page.tif")))

    def test_no_scheduler_at_the_address(self):
        address = "tcp://127.0.0.1:%d" % free_port()
        begun = time.monotonic()
        run = run_cluster("--scheduler", address, self.pages)
        print("\nno scheduler: told after %.1f s" % (time.monotonic() - begun), file=sys.stderr)
        self.check_refused(run, re.escape("no Dask scheduler answers at %s within 5 s: start one"
                                          % address))

    def test_an_address_without_a_port(self):
        for address in ("tcp://127.0.0.1", "localhost", "tcp://scheduler/"):
            with self.subTest(address=address):
                self.check_refused(run_cluster("--scheduler", address, self.pages),
                                   re.escape("the scheduler address %s has no port: give it as "
                                             % address))

    def test_a_scheduler_without_workers(self):
        address = self.scheduler()
        self.check_refused(run_cluster("--scheduler", address, self.pages),
                           re.escape("the scheduler at %s has no workers: start some" % address))

    def test_a_worker_without_the_package(self):
        address = self.scheduler()
        worker = self.worker(address, PYTHONPATH=self.without)
        self.check_refused(
            run_cluster("--scheduler", address, self.pages),
            re.escape("worker %s cannot import brellum (No module named brellum): install "
                      "python3-brellum there" % worker),
        )

    def test_a_worker_that_does_not_see_the_pages(self):
        prefix = test_pages.as_another_user()
        if not prefix:
            self.skipTest("needs root, to start a worker as a user who cannot see the pages")
        os.chmod(self.pages, 0o700)
        self.addCleanup(os.chmod, self.pages, 0o755)
        copy = os.path.join(self.work, "package")
        if not os.path.exists(copy):
            shutil.copytree(self.package, copy, ignore=shutil.ignore_patterns("__pycache__"))
        address = self.scheduler()
        worker = self.worker(address, prefix, PYTHONPATH=copy, HOME="/")
        self.check_refused(
            run_cluster("--scheduler", address, self.pages),
            re.escape("worker %s cannot open %s: mount the share there" % (worker, self.pages)),
        )


class InterruptTest(unittest.TestCase):
    def test_ctrl_c_ends_with_the_pages_done_and_status_130(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        size = (2000, 2000)
        first = os.path.join(work, "00.tif")
        Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3)).save(first)
        for i in range(1, 24):
            shutil.copy(first, os.path.join(work, "%02d.tif" % i))
        # A session of its own: Ctrl-C reaches the whole foreground group.
        run = subprocess.Popen(
            [sys.executable, "-m", "brellum.cluster", "--workers", "2", work],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
        )
        split = lambda: sorted(n for n in os.listdir(work) if n.startswith("txt_"))  # noqa: E731
        while len(split()) < 2:
            self.assertIsNone(run.poll(), "the run ended before it was interrupted")
            time.sleep(0.05)
        os.killpg(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 130, err)
        self.assertNotIn("Traceback", err)
        done = re.fullmatch(r"(?s).*brellum.cluster: interrupted after (\d+) of 24 pages\n", err)
        self.assertTrue(done, err)
        done = int(done.group(1))
        self.assertEqual(out.strip(), "%d page%s: %d split, 0 up to date, 0 left alone, 0 failed"
                         % (done, "" if done == 1 else "s", done))
        self.assertLess(done, 24)
        # The pages under way are finished, and leave no temporary file.
        deadline = time.monotonic() + 60
        while any(n.startswith(".") for n in os.listdir(work)) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual([n for n in os.listdir(work) if n.startswith(".")], [])
        self.assertLess(len(split()), 24, "pages went on being split after Ctrl-C")


class UnreadableFolderRunnerTest(test_pages.UnreadableFolderFixture, unittest.TestCase):
    def test_the_runner_names_counts_and_fails(self):
        root = self.tree()
        run = self.run_as_user(sys.executable, "-m", "brellum.cluster", "--workers", "1", root)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout.strip(),
                         "1 page: 1 split, 0 up to date, 0 left alone, 0 failed, 1 folder unreadable")
        self.assertEqual(run.stderr.splitlines(),
                         [f"{root}/locked: cannot open the folder: Permission denied"])
        self.assertTrue(os.path.exists(os.path.join(root, "open", "txt_page.tif")))

    def test_started_in_a_folder_the_user_cannot_enter(self):
        # Local workers start where the runner was started: there they died
        # at birth, Dask restarted them for ever, and the run never ended.
        if not self.prefix:
            self.skipTest("needs root, to start the runner as a user in a folder of root's")
        root = self.tree()
        os.chmod(os.path.join(root, "locked"), 0o777)
        here = tempfile.mkdtemp(dir=self.work)  # root's, 0700
        os.mkdir(os.path.join(here, "below"))
        run = self.run_as_user(sys.executable, "-m", "brellum.cluster", "--workers", "1", root,
                               cwd=os.path.join(here, "below"))
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.strip(), "2 pages: 2 split, 0 up to date, 0 left alone, 0 failed")

if __name__ == "__main__":
    unittest.main()
