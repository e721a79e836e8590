"""Split a large collection of pages on a Dask cluster.

    python3 -m brellum.cluster [--scheduler ADDRESS] [--workers N] [--library PATH] PATH...

Each PATH is a TIFF page or a folder searched for them (earlier layer files,
txt_* and pic_*, are skipped). Every page is split by `brellum.split` on some
worker, which writes txt_NAME and pic_NAME beside it, so the workers must see
the pages under the same absolute paths (a shared file system) and have the
module and libbrellum.so.1 installed. Without --scheduler a local cluster of
--workers processes (default 2) is started for the run.

Prints a count of pages split, pages with only one layer written and pages
with nothing written (left alone for their depth, or unreadable); exits 1 when
any page got only one layer.
"""

import argparse
import logging
import os
import sys
import time
from typing import Iterable, List, Optional

import brellum

TIFF_SUFFIXES = (".tif", ".tiff")


def is_page(name: str) -> bool:
    return name.lower().endswith(TIFF_SUFFIXES) and not name.startswith(("txt_", "pic_"))


def find_pages(paths: Iterable[str]) -> List[str]:
    """Absolute paths of the pages named or found under the folders named."""
    pages = []
    for path in paths:
        if os.path.isdir(path):
            for folder, dirs, files in os.walk(path):
                dirs.sort()
                pages.extend(os.path.join(folder, f) for f in sorted(files) if is_page(f))
        else:
            pages.append(path)
    return [os.path.abspath(page) for page in pages]


_library_loaded: Optional[str] = None


def split_on_worker(page: str, library: Optional[str] = None) -> brellum.Layers:
    """brellum.split in a worker process, with the library the client named."""
    global _library_loaded
    if library and _library_loaded != library:
        brellum.use_library(library)
        _library_loaded = library
    return brellum.split(page)


def split_pages(
    pages: List[str],
    scheduler: Optional[str] = None,
    workers: int = 2,
    library: Optional[str] = None,
    progress=None,
) -> List[brellum.Layers]:
    """Splits `pages` on the cluster at `scheduler`, or on a local cluster of
    `workers` processes; returns one brellum.Layers per page, in order."""
    from distributed import Client, LocalCluster, as_completed

    if scheduler:
        client, cluster = Client(scheduler), None
    else:
        cluster = LocalCluster(
            n_workers=workers, processes=True, dashboard_address=None, silence_logs=logging.ERROR
        )
        client = Client(cluster)
    try:
        futures = client.map(split_on_worker, pages, library=library, pure=False)
        if progress is not None:
            for done, _ in enumerate(as_completed(futures), start=1):
                progress(done, len(futures))
        return [brellum.Layers(*result) for result in client.gather(futures)]
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def _terminal_progress(start: float):
    def show(done: int, total: int) -> None:
        rate = done / max(time.monotonic() - start, 1e-9)
        end = "\n" if done == total else ""
        print(f"\r{done}/{total} pages, {rate:.1f} pages/s", end=end, file=sys.stderr, flush=True)

    return show


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m brellum.cluster",
        description="Split TIFF pages on a Dask cluster; layers land beside each page.",
    )
    parser.add_argument("paths", nargs="+", metavar="PATH", help="a page, or a folder of pages")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (2)")
    parser.add_argument("--library", metavar="PATH", help="libbrellum to load on the workers")
    args = parser.parse_args(argv)

    pages = find_pages(args.paths)
    progress = _terminal_progress(time.monotonic()) if sys.stderr.isatty() else None
    results = split_pages(pages, args.scheduler, args.workers, args.library, progress)
    both = sum(1 for r in results if r.both)
    nothing = sum(1 for r in results if r.text is None and r.picture is None)
    partial = len(results) - both - nothing
    for r in results:
        if not r.both and (r.text or r.picture):
            print(f"{r.page}: only one layer written", file=sys.stderr)
    pages = "page" if len(results) == 1 else "pages"
    print(f"{len(results)} {pages}: {both} split, {partial} one layer only, "
          f"{nothing} nothing written (left alone or unreadable)")
    return 1 if partial else 0


if __name__ == "__main__":
    sys.exit(main())
