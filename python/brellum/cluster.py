"""Split a large collection of pages on a Dask cluster.

    python3 -m brellum.cluster [--scheduler ADDRESS] [--workers N] PATH...

Each PATH is a TIFF page or a folder searched for them (earlier layer files,
txt_* and pic_*, are skipped). Every page is split by `brellum.split` on some
worker, which writes txt_NAME and pic_NAME beside it, so the workers must see
the pages under the same absolute paths (a shared file system) and have the
package installed. Without --scheduler a local cluster of --workers processes
(default: the number of processors) is started for the run.

Says on standard error why each page was not split, as splitlayers-folder
does, and ends with `N pages: S split, A left alone, F failed`; exits 1 when
any page failed or a PATH does not exist.
"""

import argparse
import logging
import os
import sys
import time
from typing import Iterable, List, Tuple, Union

import brellum
from brellum import _core

TIFF_SUFFIXES = (".tif", ".tiff")

Result = Union[brellum.Layers, Exception]


def is_page(name: str) -> bool:
    return name.lower().endswith(TIFF_SUFFIXES) and not name.startswith(("txt_", "pic_"))


def find_pages(paths: Iterable[str]) -> Tuple[List[str], List[str]]:
    """Absolute paths of the pages named or found under the folders named,
    and the paths named that do not exist."""
    pages, missing = [], []
    for path in paths:
        if os.path.isdir(path):
            for folder, dirs, files in os.walk(path):
                dirs.sort()
                pages.extend(os.path.join(folder, f) for f in sorted(files) if is_page(f))
        elif os.path.lexists(path):
            pages.append(path)
        else:
            missing.append(path)
    return [os.path.abspath(page) for page in pages], missing


def split_on_worker(page: str) -> Result:
    """brellum.split on a worker: its failure is the page's result, not the task's."""
    try:
        return brellum.split(page)
    except brellum.Error as error:
        return error


def split_pages(pages: List[str], scheduler=None, workers=None, progress=None) -> List[Result]:
    """Splits `pages` on the cluster at `scheduler`, or on a local cluster of
    `workers` processes; returns each page's Layers or brellum.Error, in order.
    `progress(done, total)` is called as pages are done."""
    from distributed import Client, LocalCluster, as_completed

    if scheduler:
        client, cluster = Client(scheduler), None
    else:
        cluster = LocalCluster(
            n_workers=workers or processors(),
            threads_per_worker=1,
            processes=True,
            # Dask serves HTTP whatever it is told; a free port keeps runs apart.
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.ERROR,
        )
        client = Client(cluster)
    try:
        futures = client.map(split_on_worker, pages, pure=False)
        if progress is not None:
            for done, _ in enumerate(as_completed(futures), start=1):
                progress(done, len(futures))
        return client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def processors() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def messages(result: Result) -> List[str]:
    """What the program says about a page, one line each."""
    if isinstance(result, Exception):
        return str(result).splitlines()
    page = os.fsdecode(result.page)
    if result.left_alone:
        return [f"{page}: {_core.left_alone_text(result.depth)}"]
    if result.pages_left_out:
        return [f"{page}: {_core.pages_left_out_text(result.pages_left_out)}"]
    return []


def _terminal_progress(start: float):
    def show(done: int, total: int) -> None:
        rate = done / max(time.monotonic() - start, 1e-9)
        print(f"\r\033[K{done}/{total} pages, {rate:.2f} pages/s", end="", file=sys.stderr, flush=True)

    return show


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m brellum.cluster",
        description="Split TIFF pages on a Dask cluster; layers land beside each page.",
    )
    parser.add_argument("paths", nargs="+", metavar="PATH", help="a page, or a folder of pages")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="e.g. tcp://host:8786")
    parser.add_argument(
        "--workers", type=int, default=None,
        help="local worker processes (default: the number of processors)",
    )
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("brellum.cluster: Dask is not installed (python3-distributed)", file=sys.stderr)
        return 2

    # Standard error carries one line per page not split; a connection that
    # Dask drops while the client closes is no news about any page.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)

    pages, missing = find_pages(args.paths)
    for path in missing:
        print(f"{path}: no such file or folder", file=sys.stderr)
    terminal = sys.stderr.isatty()
    progress = _terminal_progress(time.monotonic()) if terminal else None
    results = split_pages(pages, args.scheduler, args.workers, progress) if pages else []
    if terminal and results:
        print("\r\033[K", end="", file=sys.stderr)

    failed = sum(1 for r in results if isinstance(r, Exception))
    alone = sum(1 for r in results if not isinstance(r, Exception) and r.left_alone)
    for result in results:
        for line in messages(result):
            print(line, file=sys.stderr)
    noun = "page" if len(results) == 1 else "pages"
    print(f"{len(results)} {noun}: {len(results) - alone - failed} split, {alone} left alone, "
          f"{failed} failed")
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main())
