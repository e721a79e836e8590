"""Split scanned TIFF pages into a text layer and a picture layer.

A thin ctypes binding of libbrellum:

    import brellum
    brellum.layer("page.tif", "text.tif", "picture.tif")   # returns None
    brellum.split("scans/page.tif")     # scans/txt_page.tif, scans/pic_page.tif
    brellum.split_many(pages, jobs=4)   # on a thread pool

The library is the installed ``libbrellum.so.1``; the environment variable
BRELLUM_LIBRARY, or ``use_library(path)``, names another one (a build tree's).
"""

import concurrent.futures
import ctypes
import os
from typing import Callable, Iterable, List, NamedTuple, Optional

__all__ = ["Layers", "layer", "split", "split_many", "layer_paths", "use_library", "SONAME"]

SONAME = "libbrellum.so.1"
LIBRARY_VARIABLE = "BRELLUM_LIBRARY"

_layer = None


def use_library(path: Optional[str] = None):
    """Loads the library from `path` (default: $BRELLUM_LIBRARY, else the
    installed soname) for every later call, and returns it."""
    global _layer
    name = path or os.environ.get(LIBRARY_VARIABLE) or SONAME
    library = ctypes.CDLL(name)  # a CDLL call releases the interpreter lock
    function = library.layer
    function.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    function.restype = None
    _layer = function
    return library


def _function():
    # Two threads may both load it first; they get the same library.
    if _layer is None:
        use_library()
    return _layer


def layer(source, text_target, picture_target) -> None:
    """Writes the text layer of `source` to `text_target`, then its picture
    layer to `picture_target`. Returns nothing; the files show the outcome."""
    paths = [os.fsencode(p) for p in (source, text_target, picture_target)]
    # C would see only the part before a NUL: another file than the one named.
    if any(b"\0" in p for p in paths):
        raise ValueError("embedded null byte in a path")
    _function()(*paths)


class Layers(NamedTuple):
    """Which layer files of one page a call wrote (their paths, or None)."""

    page: str
    text: Optional[str]
    picture: Optional[str]

    @property
    def both(self) -> bool:
        return self.text is not None and self.picture is not None


def layer_paths(page):
    """The paths of txt_NAME and pic_NAME beside `page`, in its own folder."""
    page = os.fspath(page)
    folder, name = os.path.split(page)
    txt, pic = (b"txt_", b"pic_") if isinstance(page, bytes) else ("txt_", "pic_")
    return os.path.join(folder, txt + name), os.path.join(folder, pic + name)


def _identity(path):
    """What tells one file at `path` from another: a layer that is written
    replaces the file by a new one (a new inode), never rewrites it in place."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _written(path, before) -> bool:
    after = _identity(path)
    return after is not None and after != before and os.path.isfile(path)


def split(page) -> Layers:
    """Splits `page` into txt_NAME and pic_NAME in the page's own folder, as
    the program does when run in that folder, and tells which of them this
    call wrote: neither, for a page left alone for its depth or unreadable
    (layer files from an earlier run are then left as they were); one, when
    the other could not be written."""
    text, picture = layer_paths(page)
    before = _identity(text), _identity(picture)
    layer(page, text, picture)
    return Layers(
        os.fspath(page),
        text if _written(text, before[0]) else None,
        picture if _written(picture, before[1]) else None,
    )


def split_many(
    pages: Iterable,
    jobs: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
) -> List[Layers]:
    """Splits every page with `jobs` calls at a time (default: the number of
    processors) and returns one Layers per page, in the order given.
    `progress(done, total)` is called on this thread after each page."""
    pages = list(pages)
    results: List[Optional[Layers]] = [None] * len(pages)
    _function()  # load once, before the threads race for it
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs or os.cpu_count() or 1) as pool:
        futures = {pool.submit(split, page): index for index, page in enumerate(pages)}
        for done, future in enumerate(concurrent.futures.as_completed(futures), start=1):
            results[futures[future]] = future.result()
            if progress is not None:
                progress(done, len(pages))
    return results  # type: ignore[return-value]
