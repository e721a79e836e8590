"""brellum.cluster on a local Dask cluster: every page's layers are
byte-identical to the program's, and nothing else differs in the folder.

Environment as for test_module.py. Exits 77 (skipped) without Dask.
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

PROGRAM = os.environ["SPLITLAYERS"]


def tree(folder):
    """Every file under `folder`, relative path -> bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def program_split(folder):
    """Runs the program on every page, in its own folder, as a person would."""
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith((".tif", ".TIFF")) and not name.startswith(("txt_", "pic_")):
                subprocess.run([PROGRAM, name], cwd=root, stderr=subprocess.DEVNULL)


class ClusterTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.original = os.path.join(self.work, "original")
        for i, sub in enumerate(["", "box 1", "box 1/folder b", "box 2"]):
            folder = os.path.join(self.original, sub)
            os.makedirs(folder, exist_ok=True)
            for kind, page in make_pages(folder).items():
                os.rename(page, os.path.join(folder, "%s %d.tif" % (kind, i)))
        self.by_program = self.copy("by-program")
        program_split(self.by_program)
        self.expected = tree(self.by_program)
        layers = [p for p in self.expected if os.path.basename(p).startswith(("txt_", "pic_"))]
        self.assertEqual(len(layers), 4 * 3 * 2)  # rgb, grey and palette pages, in 4 folders

    def copy(self, name):
        return shutil.copytree(self.original, os.path.join(self.work, name))

    def run_cluster(self, *arguments):
        return subprocess.run(
            ["/usr/bin/python3", "-m", "brellum.cluster", *arguments],
            capture_output=True,
            text=True,
            timeout=240,
        )

    def check_same_as_program(self, folder, run):
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(
            "28 pages: 12 split, 0 one layer only, 16 nothing written", run.stdout, run.stderr
        )
        actual = tree(folder)
        self.assertEqual(sorted(actual), sorted(self.expected))
        for path, content in self.expected.items():
            self.assertTrue(actual[path] == content, path + " differs from the program's")

    def test_a_local_cluster_of_two_workers(self):
        folder = self.copy("local")
        run = self.run_cluster("--workers", "2", folder)
        self.check_same_as_program(folder, run)

    def test_a_running_cluster_by_its_scheduler_address(self):
        folder = self.copy("remote")
        with distributed.LocalCluster(
            n_workers=1, processes=True, dashboard_address=None, silence_logs=50
        ) as cluster:
            run = self.run_cluster(
                "--scheduler", cluster.scheduler_address,
                "--library", os.environ["BRELLUM_LIBRARY"], folder,
            )
        self.check_same_as_program(folder, run)


if __name__ == "__main__":
    unittest.main()
