"""brellum.cluster on a local Dask cluster against scripts/split-folder on the
same tree: the same counts, exit status and messages, and the same files.

Environment as for test_module.py, and SPLIT_FOLDER (scripts/split-folder).
Exits 77 (skipped) without Dask.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import distributed
except ImportError:
    print("skipped: python3-distributed is not installed")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_module import make_pages  # noqa: E402

SPLIT_FOLDER = os.environ["SPLIT_FOLDER"]
FOLDERS = ["", "box 1", "box 1/folder b", "box 2"]
# Per folder: rgb, grey and palette pages split; bilevel and sixteen left
# alone; cut (damaged) and garbage (not a TIFF) fail. One rgb page's text
# layer cannot be written: it fails too, its picture layer written.
SUMMARY = "28 pages: 11 split, 8 left alone, 9 failed"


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
            [SPLIT_FOLDER, cls.by_script, "2"], capture_output=True, text=True, timeout=240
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
        self.assertEqual(self.script.stdout.strip(), SUMMARY, self.script.stderr)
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

    def test_a_local_cluster_agrees_with_split_folder(self):
        folder = self.copy("local")
        self.check_same_as_script(folder, self.run_cluster("--workers", "2", folder))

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
        self.assertEqual(run.stdout.strip(), "1 page: 1 split, 0 left alone, 0 failed")
        self.assertIn("no such folder: no such file or folder", run.stderr)
        self.assertTrue(os.path.isfile(os.path.join(folder, "txt_grey 0.tif")))

    def test_all_good_pages_exit_0(self):
        folder = os.path.join(self.work, "good")
        os.makedirs(folder)
        for kind in ("rgb", "bilevel"):
            shutil.copy(os.path.join(self.original, kind + " 0.tif"), folder)
        run = self.run_cluster("--workers", "1", folder)
        self.assertEqual((run.returncode, run.stdout.strip()),
                         (0, "2 pages: 1 split, 1 left alone, 0 failed"), run.stderr)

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


if __name__ == "__main__":
    unittest.main()
