"""Which entries of a tree are pages: one table, run against the folder tool
(splitlayers-folder) and the Dask runner's search (brellum.cluster), which
must agree; and folders that cannot be read, which both name, count and fail.

Environment: PYTHONPATH (the build's python/ folder), SPLITLAYERS,
SPLITLAYERS_FOLDER, BRELLUM_SAMPLE. test_cluster.py runs the runner itself
on the same table.
"""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import brellum
from brellum import cluster

SAMPLE = os.environ["BRELLUM_SAMPLE"]
SPLITLAYERS = os.environ["SPLITLAYERS"]
SPLITLAYERS_FOLDER = os.environ["SPLITLAYERS_FOLDER"]

# path in the tree: (what is made there, what it is)
ENTRIES = {
    "page.tif": ("page", "page"),
    "Upper.TIFF": ("page", "page"),
    ".hidden.tif": ("page", "page"),
    "sub/deeper/inner.tif": ("page", "page"),
    "named like a page.tif/inside.tif": ("page", "page"),  # a folder is searched, whatever its name
    "link.tif": ("link:page.tif", "page"),  # a link to a page is split beside the link
    "sub/uplink.tiff": ("link:../page.tif", "page"),
    "txt_earlier.tif": ("page", "layer name"),
    "pic_earlier.TIF": ("page", "layer name"),
    "fifo.tif": ("fifo", "not a file"),
    "socket.tif": ("socket", "not a file"),
    "dangling.tif": ("link:nowhere.tif", "not a file"),
    "folder-link.tif": ("link:sub", "not a file"),
    "sub-link": ("link:sub", "not followed"),  # its pages are found once, under sub/
    "notes.txt": ("text", "not named like a page"),
    "page.tif.bak": ("page", "not named like a page"),
}
PAGES = sorted(path for path, (_, kind) in ENTRIES.items() if kind == "page")
LAYER_NAMES = sum(1 for _, kind in ENTRIES.values() if kind == "layer name")
NOT_FILES = sum(1 for _, kind in ENTRIES.values() if kind == "not a file")
TOOL_SUMMARY = (
    f"{len(PAGES)} pages: {len(PAGES)} split, 0 up to date, 0 left alone, 0 failed, "
    f"{LAYER_NAMES} layer files (txt_*, pic_*) ignored, {NOT_FILES} skipped (not files)"
)
# The Dask runner counts as the folder tool does.
RUNNER_SUMMARY = TOOL_SUMMARY


def make_tree(root):
    """The table's tree under `root`; returns the sockets to close."""
    sockets = []
    for path, (made, _) in sorted(ENTRIES.items(), key=lambda e: e[1][0].startswith("link")):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if made == "page":
            shutil.copy(SAMPLE, full)
        elif made == "text":
            with open(full, "w") as f:
                f.write("not a page\n")
        elif made == "fifo":
            os.mkfifo(full)
        elif made == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.bind(full)
            sockets.append(s)
        else:
            os.symlink(made.removeprefix("link:"), full)
    return sockets


def forms_of(root, work):
    """The ways to name the tree: as it is, with a slash, through a link."""
    link = os.path.join(work, "link to " + os.path.basename(root))
    os.symlink(root, link)
    return {"the folder": root, "with a slash": root + "/", "a link to it": link}


class PageRuleTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def tree(self, name="tree"):
        root = os.path.join(self.work, name)
        os.mkdir(root)
        for s in make_tree(root):
            self.addCleanup(s.close)
        return root

    def test_the_folder_tool_splits_the_pages_of_the_table_and_counts_the_rest(self):
        for form in ("the folder", "with a slash", "a link to it"):
            with self.subTest(form=form):
                root = self.tree(form)  # each run on a tree of its own, with no layers yet
                given = forms_of(root, self.work)[form]
                run = subprocess.run(
                    [SPLITLAYERS_FOLDER, given, "2"], capture_output=True, text=True,
                    env=dict(os.environ, SPLITLAYERS=SPLITLAYERS), timeout=120,
                )
                self.assertEqual((run.returncode, run.stdout.strip()), (0, TOOL_SUMMARY), run.stderr)
                self.assertEqual(run.stderr, "")
                for path, (_, kind) in ENTRIES.items():
                    folder, name = os.path.split(os.path.join(root, path))
                    written = os.path.lexists(os.path.join(folder, "txt_" + name))
                    self.assertEqual(written, kind == "page", path)

    def test_the_runners_search_finds_the_same_pages(self):
        root = self.tree()
        for form, given in forms_of(root, self.work).items():
            with self.subTest(form=form):
                found = cluster.find_pages([given])
                base = os.path.abspath(given)
                self.assertEqual(sorted(os.path.relpath(p, base) for p in found.pages), PAGES)
                self.assertEqual((found.layer_names, found.not_files), (LAYER_NAMES, NOT_FILES))
                self.assertEqual((found.missing, found.unreadable), ([], []))


class PythonPagesTest(unittest.TestCase):
    """brellum.pages: the same rule for a folder, and for a glob."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def test_a_folder_gives_the_pages_of_the_table(self):
        root = os.path.join(self.work, "tree")
        os.mkdir(root)
        for s in make_tree(root):
            self.addCleanup(s.close)
        for form, given in forms_of(root, self.work).items():
            with self.subTest(form=form):
                found = brellum.pages(given)
                self.assertEqual(sorted(os.path.relpath(p, given) for p in found), PAGES)
                self.assertEqual(brellum.pages(os.fsencode(given)), [os.fsencode(p) for p in found])

    def test_split_twice_over_a_glob_never_splits_a_layer(self):
        for name in ("a.tif", "B.TIFF", "notes.txt"):
            shutil.copy(SAMPLE, os.path.join(self.work, name))
        os.mkdir(os.path.join(self.work, "sub"))
        shutil.copy(SAMPLE, os.path.join(self.work, "sub", "c.tif"))
        for _ in range(2):
            found = brellum.pages(os.path.join(self.work, "*"))
            self.assertEqual([os.path.relpath(p, self.work) for p in found],
                             ["B.TIFF", "a.tif", "sub/c.tif"])
            for result in brellum.split_many(found, confine=False):
                self.assertIsInstance(result, brellum.Layers)
        names = sorted(os.listdir(self.work))
        self.assertEqual(names, ["B.TIFF", "a.tif", "notes.txt", "pic_B.TIFF", "pic_a.tif",
                                 "sub", "txt_B.TIFF", "txt_a.tif"])
        self.assertEqual(brellum.pages(os.path.join(self.work, "*.tif")),
                         [os.path.join(self.work, "a.tif")])
        self.assertEqual(brellum.pages(os.path.join(self.work, "txt_a.tif")), [])
        self.assertEqual(brellum.pages(os.path.join(self.work, "none*.tif")), [])
        with self.assertRaises(FileNotFoundError):
            brellum.pages(os.path.join(self.work, "none.tif"))


def as_another_user():
    """The command prefix that runs a command as a user without root's
    rights: as root, the user nobody; else this user, who is none already."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        raise unittest.SkipTest("running as root without setpriv: cannot drop root's rights")
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class UnreadableFolderFixture:
    """Trees with a folder the user cannot open, and that user's runs."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = as_another_user()
        cls.work = tempfile.mkdtemp()
        os.chmod(cls.work, 0o755)
        # The programs and the package where that user can reach them.
        cls.bin = os.path.join(cls.work, "bin")
        os.mkdir(cls.bin)
        # The program's walled helper goes with it: it is looked for beside it.
        helper = os.path.join(os.path.dirname(SPLITLAYERS), "splitlayers-walled")
        for program in (SPLITLAYERS, SPLITLAYERS_FOLDER, helper):
            shutil.copy(program, cls.bin)
        cls.python = os.path.join(cls.work, "python")
        shutil.copytree(os.path.dirname(os.path.dirname(cluster.__file__)), cls.python,
                        ignore=shutil.ignore_patterns("__pycache__"))

    @classmethod
    def tearDownClass(cls):
        for folder, _, _ in os.walk(cls.work):
            os.chmod(folder, 0o755)
        shutil.rmtree(cls.work)

    def tree(self):
        """A page that can be split, and one in a folder the user cannot open."""
        root = tempfile.mkdtemp(dir=self.work)
        os.chmod(root, 0o777)
        for folder in ("open", "locked"):
            os.mkdir(os.path.join(root, folder))
            shutil.copy(SAMPLE, os.path.join(root, folder, "page.tif"))
        os.chmod(os.path.join(root, "open"), 0o777)
        os.chmod(os.path.join(root, "locked"), 0o700 if self.prefix else 0o000)
        self.addCleanup(os.chmod, os.path.join(root, "locked"), 0o755)
        return root

    def run_as_user(self, *command, **options):
        return subprocess.run(
            [*self.prefix, *command], capture_output=True, text=True, timeout=120,
            env=dict(os.environ, PYTHONPATH=self.python, SPLITLAYERS=""), **options,
        )


class UnreadableFolderTest(UnreadableFolderFixture, unittest.TestCase):
    """A folder the user cannot open: named, counted, and the run fails."""

    def test_the_folder_tool_names_counts_and_fails(self):
        root = self.tree()
        run = self.run_as_user(os.path.join(self.bin, "splitlayers-folder"), root)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(
            run.stdout.strip(),
            "1 page: 1 split, 0 up to date, 0 left alone, 0 failed, 1 folder unreadable",
        )
        self.assertEqual(
            run.stderr.splitlines(),
            [f"splitlayers-folder: {root}/locked: cannot open the folder: Permission denied"],
        )
        self.assertTrue(os.path.exists(os.path.join(root, "open", "txt_page.tif")))

    def test_the_runners_search_names_it_too(self):
        root = self.tree()
        run = self.run_as_user(sys.executable, "-c", (
            "import sys; from brellum import cluster; "
            "f = cluster.find_pages(sys.argv[1:]); print((f.pages, f.unreadable))"
        ), root)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(
            run.stdout.strip(),
            str(([f"{root}/open/page.tif"], [(f"{root}/locked", "Permission denied")])),
        )


if __name__ == "__main__":
    unittest.main()
