"""Split scanned TIFF pages into a text layer and a picture layer.

    import brellum
    brellum.split("scans/page.tif")      # scans/txt_page.tif, scans/pic_page.tif
    brellum.layer("page.tif", "text.tif", "picture.tif")
    brellum.split_many(pages, jobs=4)    # on a thread pool

A page that cannot be read raises UnreadablePage, a layer that cannot be
written raises LayerNotWritten (both are brellum.Error and OSError); a page
left alone for its depth is no error: its Layers say left_alone.
"""

import concurrent.futures
import inspect
import os
from typing import Callable, Iterable, List, NamedTuple, Optional, Union

from . import _core

__all__ = [
    "Error",
    "UnreadablePage",
    "LayerNotWritten",
    "Layers",
    "layer",
    "split",
    "split_many",
    "layer_paths",
    "__version__",
]

__version__ = _core.__version__


class Layers(NamedTuple):
    """What one call did with a page: the layer files it wrote (their paths),
    the page's depth in bits per pixel, the further pages of a multi-page
    file that were left out, and whether the page was left alone for its
    depth (then both paths are None)."""

    page: Union[str, bytes]
    text: Optional[Union[str, bytes]]
    picture: Optional[Union[str, bytes]]
    depth: int = 0
    pages_left_out: int = 0
    left_alone: bool = False

    @property
    def both(self) -> bool:
        return self.text is not None and self.picture is not None


class Error(Exception):
    """A page or a layer the split failed on."""


class _OSError(Error, OSError):
    # str() is the program's line, not OSError's "[Errno 2] ..." form.
    def __init__(self, message, errno=None, reason=None, filename=None):
        super().__init__(message)
        self.errno = errno
        self.strerror = reason
        self.filename = filename

    def __str__(self):
        return self.args[0]

    def __reduce__(self):
        # OSError's own would lose errno, which is not in args: Dask and
        # process pools send these between processes.
        return (type(self), (self.args[0], self.errno, self.strerror, self.filename), self.__dict__)


class UnreadablePage(_OSError):
    """The page could not be read (missing, a folder, not a TIFF, damaged, of
    an implausible size) or not held in memory; nothing was written. `errno`
    is set where the system gave one, `filename` is the page."""


class LayerNotWritten(_OSError):
    """A layer could not be written; the other one was still attempted.
    `layer` is "text" or "picture", `filename` its target, `errno` set where
    the system gave one, and `layers` the Layers of what was written. When
    neither could be written these are the text layer's, and the message
    has a line for each."""

    def __init__(self, message, errno=None, reason=None, filename=None, layer=None, layers=None):
        super().__init__(message, errno, reason, filename)
        self.layer = layer
        self.layers = layers

    def __reduce__(self):
        return (
            type(self),
            (self.args[0], self.errno, self.strerror, self.filename, self.layer, self.layers),
            self.__dict__,
        )


def _encode(path) -> bytes:
    encoded = os.fsencode(path)
    # C would see only the part before a NUL: another file than the one named.
    if b"\0" in encoded:
        raise ValueError("embedded null byte in a path")
    return encoded


def _shown(path) -> str:
    return os.fsdecode(path)


def layer(source, text_target, picture_target) -> Layers:
    """Writes the text layer of `source` to `text_target`, then its picture
    layer to `picture_target`; returns the Layers written, or raises as
    `split` does. Paths are str, bytes or path-like."""
    paths = [os.fspath(p) for p in (source, text_target, picture_target)]
    report = _core.split_layers(*(_encode(p) for p in paths))
    source, text_target, picture_target = paths
    if report.outcome in ("unreadable", "no_memory"):
        raise UnreadablePage(
            "%s: %s" % (_shown(source), report.message), report.errno, report.reason, source
        )
    if report.outcome == "left_alone":
        return Layers(source, None, None, report.depth, 0, True)
    layers = Layers(
        source,
        text_target if report.text.written else None,
        picture_target if report.picture.written else None,
        report.depth,
        report.pages_left_out,
    )
    failed = [
        (name, target, outcome)
        for name, target, outcome in (
            ("text", text_target, report.text),
            ("picture", picture_target, report.picture),
        )
        if not outcome.written
    ]
    if failed:
        # About the first; the message has a line for each, as the program prints them.
        name, target, outcome = failed[0]
        raise LayerNotWritten(
            "\n".join("%s: %s" % (_shown(t), o.message) for _, t, o in failed),
            outcome.errno,
            outcome.reason,
            target,
            name,
            layers,
        )
    return layers


def layer_paths(page):
    """The paths of txt_NAME and pic_NAME beside `page`, in its own folder."""
    page = os.fspath(page)
    folder, name = os.path.split(page)
    txt, pic = (b"txt_", b"pic_") if isinstance(page, bytes) else ("txt_", "pic_")
    return os.path.join(folder, txt + name), os.path.join(folder, pic + name)


def split(page) -> Layers:
    """Splits `page` into txt_NAME and pic_NAME in the page's own folder, as
    the program does when run in that folder. Returns the Layers written;
    raises UnreadablePage (nothing written: layer files of an earlier run
    stay as they were) or LayerNotWritten (after the other layer was still
    attempted)."""
    page = os.fspath(page)
    return layer(page, *layer_paths(page))


def _progress_caller(progress):
    """progress(done, total, page), or the older progress(done, total)."""
    try:
        inspect.signature(progress).bind(0, 0, None)
    except TypeError:
        return lambda done, total, page: progress(done, total)
    except ValueError:  # no signature to be had: call it as documented
        pass
    return progress


def split_many(
    pages: Iterable,
    jobs: Optional[int] = None,
    progress: Optional[Callable[..., None]] = None,
) -> List[Union[Layers, Exception]]:
    """Splits every page with `jobs` calls at a time (default: the number of
    processors) and never stops for one page: returns, in the order given,
    each page's Layers or the exception `split` raised for it.
    `progress(done, total, page)` is called on this thread after each page
    (a two-argument callback gets `done, total`)."""
    pages = list(pages)
    results: List[Union[Layers, Exception, None]] = [None] * len(pages)
    report = _progress_caller(progress) if progress is not None else None

    def attempt(page):
        try:
            return split(page)
        except Exception as error:  # the page's result, like any other
            return error

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs or os.cpu_count() or 1) as pool:
        futures = {pool.submit(attempt, page): index for index, page in enumerate(pages)}
        for done, future in enumerate(concurrent.futures.as_completed(futures), start=1):
            index = futures[future]
            results[index] = future.result()
            if report is not None:
                report(done, len(pages), pages[index])
    return results  # type: ignore[return-value]
