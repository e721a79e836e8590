"""The rules the folder tool (splitlayers-folder) follows, for the package
and the Dask runner: which entries are pages, where a page's layers or
document go, and when they are up to date."""

import errno
import os
import stat
from typing import Iterable, List, NamedTuple, Optional, Tuple

from . import _core

TIFF_SUFFIXES = (".tif", ".tiff")
LAYER_PREFIXES = ("txt_", "pic_")


class Found(NamedTuple):
    """What the paths named hold."""

    pages: List[str]  # in the order found
    missing: List[str]  # paths named that do not exist
    unreadable: List[Tuple[str, str]]  # folders that could not be read, and why
    layer_names: int  # txt_* and pic_* files, not split
    not_files: int  # entries with a page's name that are no files


def find(paths: Iterable, named_are_pages: bool = True) -> Found:
    """The pages among `paths` and under the folders among them: every
    folder under one is searched (links to folders are not followed); an
    entry named *.tif or *.tiff, in any case, that is a file or a link to
    one is a page, unless it is named txt_* or pic_*; other entries of that
    name that are no folders are skipped. A file named in `paths` is a page
    whatever its name when `named_are_pages`, else by the same rule."""
    pages: List[str] = []
    missing: List[str] = []
    unreadable: List[Tuple[str, str]] = []
    counts = {"layer_names": 0, "not_files": 0}

    def entry_named_like_a_page(path: str, name: str) -> None:
        if not os.path.isfile(path):  # follows a link, as the split does
            counts["not_files"] += 1
        elif name.startswith(LAYER_PREFIXES):
            counts["layer_names"] += 1
        else:
            pages.append(path)

    for path in paths:
        if not os.path.lexists(path):
            missing.append(path)
        elif not os.path.isdir(path):
            name = os.path.basename(path)
            if not named_are_pages:
                if name.lower().endswith(TIFF_SUFFIXES):
                    entry_named_like_a_page(path, name)
            elif os.path.isfile(path):
                pages.append(path)  # named: a page whatever its name
            else:
                counts["not_files"] += 1
        else:
            folders = [path]
            while folders:
                folder = folders.pop()
                if not os.access(folder, os.R_OK | os.X_OK):
                    unreadable.append((folder, os.strerror(errno.EACCES)))
                    continue
                try:
                    with os.scandir(folder) as scan:
                        entries = sorted(scan, key=lambda e: e.name)
                except OSError as error:
                    unreadable.append((folder, error.strerror or str(error)))
                    continue
                below = []
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        below.append(entry.path)
                    elif entry.name.lower().endswith(TIFF_SUFFIXES):
                        entry_named_like_a_page(entry.path, entry.name)
                folders.extend(reversed(below))
    return Found(pages, missing, unreadable, counts["layer_names"], counts["not_files"])


def targets(page: str, pdf: bool, into: Optional[str] = None, root: Optional[str] = None):
    """Where the folder tool writes for `page`: (txt_NAME, pic_NAME) or
    (NAME.pdf,) beside it, or with `into` in the same place under `into`
    as the page is under `root`."""
    folder, name = os.path.split(page)
    if into is not None:
        below = os.path.relpath(folder, root)
        folder = os.path.normpath(os.path.join(into, below))
    if pdf:
        return (os.path.join(folder, os.path.splitext(name)[0] + ".pdf"),)
    return (os.path.join(folder, "txt_" + name), os.path.join(folder, "pic_" + name))


def _newer(target: str, page: str) -> bool:
    """Whether `target` is a file (a folder in a layer's place is none)
    newer than `page`."""
    try:
        written = os.stat(target)
        return stat.S_ISREG(written.st_mode) and written.st_mtime_ns > os.stat(page).st_mtime_ns
    except OSError:
        return False


def making(
    picture_dpi=None,
    quality=50,
    text="auto",
    black_text=False,
    text_colour=False,
    black_below=None,
    mask="jbig2",
    picture="jpx",
) -> str:
    """What a document made with these options of to_pdf records."""
    return _core.making_text(
        float(picture_dpi or 0), quality, text == "zero", bool(text_colour), bool(black_text),
        black_below or 0, mask, picture,
    )


def up_to_date(page: str, written: Tuple[str, ...], made_with: Optional[str] = None) -> bool:
    """The folder tool's rule: every file written for the page is newer than
    it, and a document was made with the options `made_with` records."""
    if not all(_newer(target, page) for target in written):
        return False
    return made_with is None or all(
        _core.recorded_making(os.fsencode(target)) == made_with for target in written
    )
