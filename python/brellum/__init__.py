"""Split scanned TIFF pages into a text layer and a picture layer.

    import brellum
    brellum.split("scans/page.tif")      # scans/txt_page.tif, scans/pic_page.tif
    brellum.layer("page.tif", "text.tif", "picture.tif")
    brellum.split_many(brellum.pages("scans"), jobs=4)   # every page under scans/

The text layer holds the page's pixels with a zero byte (the value 0 of an
8-bit page, a 0 in any colour byte of a 24-bit one), black on white at 1 bit
per pixel with CCITT Group 4 compression; the picture layer is the page with
those pixels white, at its own depth. Pages of 8 bits (grey or palette), 24
bits (RGB) and 32-bit CMYK pages are split; other depths are left alone.

Functions:
    split(page, confine=True)
                             txt_NAME and pic_NAME beside the page -> Layers
    layer(page, text, pic, confine=True)
                             the two layers at paths of your choosing -> Layers
    split_many(pages, jobs=None, progress=None, confine=True)
                             many pages on a thread pool -> [Layers or exception]
    layer_paths(page)        (txt_NAME, pic_NAME) beside the page
    pages(folder_or_glob)    the pages under a folder, or matching a glob, as
                             the folder tool finds them: never the layers
    helper_path()            where the walled helper is, or None
    to_pdf(pages, output, picture_dpi=None, quality=50, text="auto",
           black_text=False, text_colour=False, black_below=None, mask="jbig2",
           picture="jpx",
           skip_bad_pages=False, jobs=None, force=False,
           title=None, author=None, subject=None, confine=True)
                             every page of the files into one PDF -> pages written

confine=True (the default) decodes each page in the walled helper
splitlayers-walled, as the programs do: a separate process that sees
nothing but the page and the files it is to fill, so a page built to break
the decoder cannot reach this process or anything else. A helper that dies
or runs past its time leaves that page unreadable. confine=False decodes in
this process, for pages one trusts and a little speed (one process less per
page); the layers and documents are the same byte for byte. Where the helper
is not installed (it is on Linux, in /usr/libexec/splitlayers/),
confine=True raises brellum.Error before anything is written, saying so;
pass confine=False to work in process there.

Ctrl-C while split, layer or to_pdf waits for the helper ends the helper at
once and raises KeyboardInterrupt, leaving no layer or document behind
(with confine=False the page under way is finished first; to_pdf then starts
no other page and writes nothing).

brellum.__version__ is the version of the split, the C library's.

Paths are str, bytes or path-like. Each layer is written to a new file and
renamed over its target once complete, so a target never holds half a layer.
The calls may run on several threads at once: the split lets go of the
interpreter lock.

Errors: a page that cannot be read raises UnreadablePage (nothing written),
a layer that cannot be written raises LayerNotWritten (after the other layer
was still tried); both are brellum.Error, an OSError with errno and
filename, whose message is the line the splitlayers program prints. A page
left alone for its depth is no error: its Layers say left_alone. Wrong
arguments raise TypeError or ValueError before anything is written. to_pdf
raises DocumentNotWritten, a brellum.Error naming each page that could not be
made.

To split a folder tree on a Dask cluster: python3 -m brellum.cluster (see
help("brellum.cluster")). The C library libbrellum and the program
splitlayers do the same work (man splitlayers, man 3 layer).
"""

import errno
import glob
import inspect
import operator
import os
import queue
import threading
import time
from typing import Callable, Iterable, List, NamedTuple, Optional, Union

from . import _core, _rule

__all__ = [
    "Error",
    "UnreadablePage",
    "LayerNotWritten",
    "DocumentNotWritten",
    "Layers",
    "layer",
    "split",
    "split_many",
    "layer_paths",
    "pages",
    "helper_path",
    "to_pdf",
    "__version__",
]

__version__ = _core.__version__


class Layers(NamedTuple):
    """What one call did with a page.

    page            the page, as given
    text, picture   the layer files written (as given), or None
    depth           the page's bits per pixel
    pages_left_out  further pages of a multi-page file, which are not split
    left_alone      True when the page's depth is not split: no layer written
    """

    page: Union[str, bytes]
    text: Optional[Union[str, bytes]]
    picture: Optional[Union[str, bytes]]
    depth: int = 0
    pages_left_out: int = 0
    left_alone: bool = False

    @property
    def both(self) -> bool:
        """True when both layers were written."""
        return self.text is not None and self.picture is not None


class Error(OSError):
    """What the split failed on: UnreadablePage or LayerNotWritten.

    An OSError whose str() is the line the program prints (without its
    name), `filename` the page or layer, `errno` and `strerror` set where the
    system gave them (ENOMEM when memory ran out), else None. Survives
    pickling, as process pools and Dask send it."""

    def __init__(self, message, errno=None, reason=None, filename=None):
        super().__init__(message)
        self.errno = errno
        self.strerror = reason
        self.filename = filename

    def __str__(self):
        # The program's line, not OSError's "[Errno 2] ..." form.
        return self.args[0]

    def __reduce__(self):
        # OSError's own would lose errno, which is not in args.
        return (type(self), (self.args[0], self.errno, self.strerror, self.filename), self.__dict__)


class UnreadablePage(Error):
    """The page could not be read (missing, a folder, not a TIFF, damaged, of
    an implausible size) or not held in memory; nothing was written. `errno`
    is set where the system gave one, `filename` is the page."""


class LayerNotWritten(Error):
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


class DocumentNotWritten(Error):
    """to_pdf could not make its document whole: `failures` lists each page
    that could not be made as (file, page number from 1, why), `pages` the
    pages written and `written` whether the document was written at all
    (with skip_bad_pages, the others were). `filename` is the first failing
    file, or the document when it could not be saved; `errno` that
    failure's, where the system gave one. The message has a line for each,
    as splitlayers-pdf prints them."""

    def __init__(
        self, message, errno=None, reason=None, filename=None, failures=(), pages=0, written=False
    ):
        super().__init__(message, errno, reason, filename)
        self.failures = list(failures)
        self.pages = pages
        self.written = written

    def __reduce__(self):
        return (
            type(self),
            (
                self.args[0],
                self.errno,
                self.strerror,
                self.filename,
                self.failures,
                self.pages,
                self.written,
            ),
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


def _same_file(a: bytes, b: bytes) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links, and links the first look missed
    except OSError:
        return False


def helper_path() -> Optional[str]:
    """Where the walled helper that confine=True starts is, or None where it
    is not installed."""
    finder = getattr(_core, "helper_path", None)
    found = finder() if finder is not None else None
    # Found relative to the package, it reads ".../dist-packages/brellum/../../..".
    return os.path.realpath(found) if found is not None else None


def _helper() -> bytes:
    found = helper_path()
    if found is None:
        raise Error(
            "the walled helper splitlayers-walled is not installed: "
            "confine=False splits the page in this process"
        )
    return _encode(found)


def layer(source, text_target, picture_target, confine: bool = True) -> Layers:
    """Writes the text layer of `source` to `text_target`, then its picture
    layer to `picture_target`; returns the Layers written, or raises as
    `split` does. Paths are str, bytes or path-like; the targets need not be
    beside the page. Raises ValueError, before anything is written, when the
    two targets are one file or a target is the page itself (links
    followed): one layer would be lost, or the page.

    confine=True decodes the page in the walled helper (brellum.Error, before
    anything is written, where it is not installed); confine=False in this
    process."""
    paths = [os.fspath(p) for p in (source, text_target, picture_target)]
    encoded = [_encode(p) for p in paths]
    if _same_file(encoded[1], encoded[2]):
        raise ValueError(
            "%s: the text layer and the picture layer would be the same file" % _shown(paths[1])
        )
    for target in (1, 2):
        if _same_file(encoded[0], encoded[target]):
            raise ValueError("%s: a layer would replace the page itself" % _shown(paths[target]))
    if confine:
        report = _core.layer_walled(*encoded, _helper())
    else:
        report = _core.split_layers(*encoded)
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


def split(page, confine: bool = True) -> Layers:
    """Splits `page` into txt_NAME and pic_NAME in the page's own folder, as
    the program does when run in that folder: the layers are named by
    putting txt_ and pic_ in front of the page's file name. A layer is a TIFF
    file too: split it and it makes txt_pic_NAME and pic_pic_NAME. So split
    the pages that `pages` lists (the folder tool's rule, which leaves out
    files named txt_* and pic_*), not every *.tif. Returns the Layers written;
    raises UnreadablePage (nothing written: layer files of an earlier run
    stay as they were) or LayerNotWritten (after the other layer was still
    attempted). confine as for `layer`: True (the default) decodes the page
    in the walled helper, False in this process."""
    page = os.fspath(page)
    return layer(page, *layer_paths(page), confine=confine)


def pages(folder_or_glob) -> list:
    """The pages of a folder, or of the files and folders a glob matches
    ("scans/*.tif"), in order, by the rule of the folder tool
    splitlayers-folder and the Dask runner: every folder is searched (links
    to folders are not followed); a file, or a link to one, whose name ends
    in .tif or .tiff in any case is a page unless it is named txt_* or pic_*
    (a layer, of an earlier run or not). So a second run over the same
    folder splits the pages again, never their layers.

    A str, bytes or path-like; the pages come back as str, or bytes for
    bytes. Raises FileNotFoundError for a path without glob characters that
    does not exist, and OSError naming a folder that cannot be read (the
    folder tool names it and fails); a glob that matches nothing gives []."""
    given = os.fspath(folder_or_glob)
    text = os.fsdecode(given)
    if os.path.isdir(text):
        found = _rule.find([text])
    elif any(c in text for c in "*?["):
        found = _rule.find(sorted(glob.glob(text)), named_are_pages=False)
    elif os.path.lexists(text):
        found = _rule.find([text], named_are_pages=False)
    else:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), text)
    if found.unreadable:
        folder, why = found.unreadable[0]
        raise OSError(errno.EACCES, "cannot open the folder: %s" % why, folder)
    return [os.fsencode(p) for p in found.pages] if isinstance(given, bytes) else found.pages


def _progress_caller(progress):
    """progress(done, total, page), or the older progress(done, total)."""
    try:
        inspect.signature(progress).bind(0, 0, None)
    except TypeError:
        return lambda done, total, page: progress(done, total)
    except ValueError:  # no signature to be had: call it as documented
        pass
    return progress


def _processors() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def split_many(
    pages: Iterable,
    jobs: Optional[int] = None,
    progress: Optional[Callable[..., None]] = None,
    confine: bool = True,
) -> List[Union[Layers, Exception]]:
    """Splits every page as `split` does, `jobs` at a time on a thread pool
    (None: one per processor), and never stops for one page: returns, in the
    order given, each page's Layers or the exception `split` raised for it.

    `pages` is a list or other iterable of paths (a single path is refused
    with TypeError: use `split`), such as brellum.pages("scans") gives: a
    glob of *.tif would take the layers of an earlier run for pages; `jobs`
    an int from 1 up (else ValueError).
    `progress(done, total, page)` is called on this thread after each page (a
    two-argument callback gets `done, total`). confine as for `layer`: True
    (the default) splits each page in the walled helper, and raises
    brellum.Error before any page is tried where it is not installed.

    An exception from `progress`, or KeyboardInterrupt (Ctrl-C), stops the
    run: no further page is started, the pages being split are finished
    (a split is never cut off halfway, so no file is left half-written), and
    the exception reaches the caller."""
    if isinstance(pages, (str, bytes, os.PathLike)):
        raise TypeError("split_many takes a list of pages, not one page: use split(page)")
    if jobs is not None:
        if isinstance(jobs, bool):
            raise TypeError("jobs must be an int or None, not bool")
        try:
            jobs = operator.index(jobs)
        except TypeError:
            raise TypeError("jobs must be an int or None, not %s" % type(jobs).__name__) from None
        if jobs < 1:
            raise ValueError("jobs must be at least 1 (or None: one per processor), not %d" % jobs)
    pages = list(pages)
    if confine:
        _helper()
    results: List[Union[Layers, Exception, None]] = [None] * len(pages)
    report = _progress_caller(progress) if progress is not None else None
    workers = min(jobs or _processors(), max(len(pages), 1))

    def attempt(page):
        try:
            return split(page, confine=confine)
        except Exception as error:  # the page's result, like any other
            return error

    # Pages are handed out only as threads come free, so when the run stops
    # nothing is queued; stopping waits for the splits under way. Ctrl-C
    # lands anywhere in this thread: it touches nothing but two C queues,
    # whose calls an interrupt cannot leave half done (one inside a pool's
    # own locks could leave a worker blocked for ever).
    pending: "queue.SimpleQueue" = queue.SimpleQueue()
    answers: "queue.SimpleQueue" = queue.SimpleQueue()

    def work():
        while True:
            index = pending.get()
            if index is None:
                return
            answers.put((index, attempt(pages[index])))

    threads = [threading.Thread(target=work, daemon=True) for _ in range(workers)]
    for thread in threads:
        thread.start()
    try:
        handed = min(workers, len(pages))
        for index in range(handed):
            pending.put(index)
        for done in range(1, len(pages) + 1):
            index, results[index] = answers.get()
            if report is not None:
                report(done, len(pages), pages[index])
            if handed < len(pages):
                pending.put(handed)
                handed += 1
    finally:
        for _ in threads:
            pending.put(None)
        for thread in threads:
            thread.join()
    return results  # type: ignore[return-value]


def _creation_time() -> int:
    """SOURCE_DATE_EPOCH, for documents made again byte for byte, else now."""
    fixed = os.environ.get("SOURCE_DATE_EPOCH", "")
    if fixed.isdigit() and int(fixed) < 2**31:
        return int(fixed)
    return int(time.time())


def _whole(name, value, lowest, highest):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not lowest <= value <= highest:
        raise ValueError("%s takes %d to %d, not %d" % (name, lowest, highest, value))
    return value


def to_pdf(
    pages: Iterable,
    output,
    picture_dpi: Optional[int] = None,
    quality: int = 50,
    text: str = "auto",
    black_text: bool = False,
    text_colour: bool = False,
    black_below: Optional[int] = None,
    mask: str = "jbig2",
    picture: str = "jpx",
    skip_bad_pages: bool = False,
    jobs: Optional[int] = None,
    force: bool = False,
    title: Optional[str] = None,
    author: Optional[str] = None,
    subject: Optional[str] = None,
    confine: bool = True,
) -> int:
    """Writes every page of the TIFF files `pages` (a list of paths, every
    page of a multi-page file), in order, into the PDF document `output`, as
    splitlayers-pdf does: each page's ink (its strokes, found by their
    darkness against the paper around them) a mask at the page's
    resolution, painted in the ink's colour at low resolution (black ink
    exactly black), over the rest of the page as a JPEG 2000 picture. Bitonal
    pages are their own mask; 16-bit grey and RGB pages are reduced to 8
    bits; the Orientation tag and a fitting colour profile are kept.
    Returns the number of pages written.

    picture_dpi   the picture layer's resolution (None: a third of the page's, at
                  least 100 dpi or the page's own)
    quality       the picture's quality, 1 to 100: JPEG's; a JPEG 2000
                  picture is coded as close to the page as its JPEG of that
                  quality would be
    text          "auto": the ink found by darkness, page by page; "zero":
                  the text is what `split` takes (a zero byte), drawn black
    black_text    with "auto": paint all ink black, not in its colour
    text_colour   with "zero": paint the text in its own colours, at low
                  resolution, instead of black
    black_below   with "auto": a pixel is ink exactly when its grey level is
                  below this (1 to 255; None: each page chooses)
    mask          how the text's masks are coded: "jbig2" (lossless, symbols
                  shared between pages) or "g4" (CCITT Group 4, larger, for
                  readers without JBIG2)
    picture       how the picture is coded: "jpx" (JPEG 2000, PDF 1.5) or
                  "jpeg" (baseline JPEG, larger, for readers without JPEG 2000)
    skip_bad_pages  write the pages that could be made when others fail
    jobs          pages encoded at once (None: one per processor)
    force         write `output` though its name ends in .tif or .tiff, or
                  it is a TIFF file already
    title, author, subject
                  the document's metadata (title None: the first file's name
                  without its folder and extension)
    confine       True (the default): each page decoded in the walled
                  helper, as splitlayers-pdf does (brellum.Error, before
                  anything is read, where it is not installed); False: in
                  this process

    The document records its producer (brellum and its version), when it
    was made (SOURCE_DATE_EPOCH where set, else now) and the options its
    pages were made with, which the folder tool and the Dask runner compare
    to decide whether it is up to date.

    The document is written to a new file and renamed over `output` once
    complete. A page that cannot be made (unreadable, left alone for its
    depth) raises DocumentNotWritten naming it, after writing nothing, or
    with skip_bad_pages after writing the others (`written`, `pages`); so
    does a document that cannot be saved. The interpreter lock is released
    while the document is made. Wrong arguments raise TypeError or
    ValueError before anything is read; so does an `output` that is one of
    the pages (the same file, links followed, whatever `force`), or one
    named .tif/.tiff or holding a TIFF, unless force=True: a scan is never
    replaced by its document."""
    make = getattr(_core, "make_document", None)
    if make is None:
        raise Error("this brellum was built without the PDF writer")
    if isinstance(pages, (str, bytes, os.PathLike)):
        raise TypeError("to_pdf takes a list of pages, not one page: use [page]")
    files = [os.fspath(p) for p in pages]
    if not files:
        raise ValueError("to_pdf needs at least one page")
    output = os.fspath(output)
    if picture_dpi is None:
        dpi = 0.0
    else:
        dpi = float(_whole("picture_dpi", picture_dpi, 1, 100000))
    quality = _whole("quality", quality, 1, 100)
    if text not in ("auto", "zero"):
        raise ValueError('text takes "auto" or "zero", not %r' % (text,))
    if black_below is not None:
        black_below = _whole("black_below", black_below, 1, 255)
        if text == "zero":
            raise ValueError('black_below is a bound of text="auto"; "zero" takes a zero byte')
    if black_text and text_colour:
        raise ValueError("black_text and text_colour ask for opposite things")
    if not isinstance(mask, str):
        raise TypeError("mask must be a str, not %s" % type(mask).__name__)
    if mask not in ("jbig2", "g4"):
        raise ValueError('mask takes "jbig2" or "g4", not %r' % mask)
    if not isinstance(picture, str):
        raise TypeError("picture must be a str, not %s" % type(picture).__name__)
    if picture not in ("jpx", "jpeg"):
        raise ValueError('picture takes "jpx" or "jpeg", not %r' % picture)
    jobs = _processors() if jobs is None else _whole("jobs", jobs, 1, 256)
    why, forcible = _core.document_refusal(_encode(output), [_encode(f) for f in files], bool(force))
    if why:
        raise ValueError(
            "%s: %s%s" % (_shown(output), why, " (force=True writes it there)" if forcible else "")
        )
    info = _core.DocumentInfo()
    for name, value in (("title", title), ("author", author), ("subject", subject)):
        if value is not None:
            if not isinstance(value, str):
                raise TypeError("%s must be a str or None, not %s" % (name, type(value).__name__))
            setattr(info, name, value)
    info.producer = "brellum %s (Python)" % __version__
    info.created = _creation_time()
    helper = _helper() if confine else None
    written, count, failures, save_reason, save_errno = make(
        [_encode(f) for f in files],
        _encode(output),
        dpi,
        quality,
        text == "zero",
        bool(text_colour),
        bool(black_text),
        black_below or 0,
        bool(skip_bad_pages),
        jobs,
        info,
        helper,
        mask,
        picture,
    )
    as_str = isinstance(files[0], str)
    shown = [(os.fsdecode(f) if as_str else f, p, what, e) for f, p, what, e in failures]
    lines = ["%s: page %d: %s" % (_shown(f), p, what) for f, p, what, _ in shown]
    if save_reason:
        lines.append("%s: cannot write the document: %s" % (_shown(output), save_reason))
    elif not written and shown:
        lines.append(
            "%s: not written: %s"
            % (
                _shown(output),
                "no page could be made"
                if skip_bad_pages
                else "a page failed (skip_bad_pages=True writes the others)",
            )
        )
    if lines:
        if shown:
            first = shown[0]
            filename, error = first[0], first[3]
        else:
            filename, error = output, save_errno
        if save_reason and not shown:
            reason = save_reason
        else:
            reason = os.strerror(error) if error else None
        raise DocumentNotWritten(
            "\n".join(lines),
            error,
            reason,
            filename,
            [(f, p, what) for f, p, what, _ in shown],
            count,
            written,
        )
    return count
