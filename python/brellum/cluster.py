"""Split a large collection of pages on a Dask cluster.

    python3 -m brellum.cluster [--scheduler ADDRESS] [--workers N] [--no-confine] [--force] PATH...
    python3 -m brellum.cluster --pdf [--no-confine] [--text auto|zero] [--black-below N]
                               [--black-text] [--picture-dpi N] [--quality N]
                               [--mask jbig2|g4] [--picture jpx|jpeg] PATH...

Each PATH is a TIFF page or a folder searched for them, by the rule the
folder tool splitlayers-folder follows: every folder under it is searched
(links to folders are not followed); an entry named *.tif or *.tiff, in any
case, that is a file or a link to one is a page, unless it is named txt_* or
pic_* (a layer of an earlier run); other entries of that name that are no
folders (a FIFO, a link to nothing) are skipped. Both kinds are counted.

Every page is split by `brellum.split` on some worker, which writes
txt_NAME and pic_NAME beside it, so the workers must see the pages under the
same absolute paths (a shared file system) and have the package installed;
this is checked on every worker before any page is split. On the worker each
page is decoded in the walled helper splitlayers-walled, as `brellum.split`
does by default, so a page built to break the decoder reaches nothing but its
own layers, and a page that crashes it fails alone; every worker must have
the helper installed (checked with the rest). --no-confine splits each page
in a plain child process of the worker instead, for pages one trusts or
workers without the helper: a crash still fails that page alone ("the split
ended abnormally ... signal 11") and the worker goes on.
Without --scheduler a local cluster of --workers processes (default: the
number of processors) is started for the run.

A page is up to date by the folder tool's rule: both its layers are newer
than it. Such pages are counted and not sent to the cluster at all, so a
rerun splits only what is new or changed; --force splits them all again.

With --pdf each page file NAME.tif is made into the document NAME.pdf beside
it instead, by `brellum.to_pdf` on some worker, one document per task, with
--text, --black-below, --black-text, --picture-dpi, --quality, --mask and
--picture passed on; a document newer than its page and made with the same options
(which it records) is up to date and left as it is, as splitlayers-folder
--pdf decides. The pages are decoded in the walled helper there too (checked
on every worker before the run); with --no-confine in the worker itself.

Says on standard error why each page was not split, and which folders could
not be read, as splitlayers-folder does, and ends with its counts: `N
pages: S split, U up to date, A left alone, F failed` (and what was left out
or passed over). Exit status: 0 when every page
was split or left alone, 1 when a page failed, a PATH does not exist or a
folder could not be read, 2 when the run could not be made (no scheduler at
the address, a worker without the package or without the pages; one line
says what to do), 130 when interrupted (Ctrl-C), after the lines and counts
of the pages done.
"""

import argparse
import errno
import logging
import os
import re
import sys
import time
from typing import Callable, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Union

import brellum
from brellum import _core, _isolated, _rule, _worker
from brellum._rule import LAYER_PREFIXES, TIFF_SUFFIXES, Found  # noqa: F401
# Seconds to reach a scheduler, and for a scheduler to have a worker: Dask's
# own 30 would keep a mistyped address waiting.
CONNECT_SECONDS = 5
ME = "brellum.cluster"

class Document(NamedTuple):
    """A page file made into its document."""

    page: str
    pages: int
    current: bool = False


class Current(NamedTuple):
    """A page whose layers, or document, were up to date: not tried again."""

    page: str


Result = Union[brellum.Layers, Document, Current, Exception]


def find_pages(paths: Iterable[str]) -> Found:
    """The pages named, or found under the folders named (absolute paths)."""
    found = _rule.find(paths)
    return found._replace(pages=[os.path.abspath(p) for p in found.pages])


def up_to_date(page: str, pdf: Optional[dict] = None) -> bool:
    """As splitlayers-folder decides it: both layers newer than the page;
    with `pdf` (to_pdf's options), NAME.pdf newer than the page and made with
    those options."""
    if pdf is None:
        return _rule.up_to_date(page, _rule.targets(page, False))
    return _rule.up_to_date(page, _rule.targets(page, True), _rule.making(**pdf))


class CannotRun(Exception):
    """The run could not be made; each line says what is wrong and what to do."""


class WorkerTrouble(Exception):
    """A page that failed for its worker's sake, not its own."""


def check_address(address: str) -> None:
    """Refuses a scheduler address Dask could not connect to."""
    location = address.split("://", 1)[-1]
    if not re.search(r":[0-9]+$", location):
        raise CannotRun(
            f"the scheduler address {address} has no port: give it as "
            f"{address.rstrip('/')}:8786 (8786 is the port a Dask scheduler listens on by default)"
        )


def _check_workers(client, folders: List[str], confine: bool = True) -> None:
    """Every worker imports the package, sees every folder and (confined)
    has the walled helper, or CannotRun."""
    problems = []
    for address, (imports, version, hidden, helper) in sorted(
        client.run(_worker.check, folders).items()
    ):
        if imports and confine and not helper:
            problems.append(
                f"worker {address} has no walled helper splitlayers-walled: install the "
                "splitlayers package there, or run with --no-confine to split pages unwalled"
            )
        if not imports:
            problems.append(
                f"worker {address} cannot import brellum ({version}): install python3-brellum "
                "there, or take the worker out of the cluster"
            )
        for folder in hidden:
            problems.append(
                f"worker {address} cannot open {folder}: mount the share there under the same "
                "path, readable by the worker's user, or take the worker out of the cluster"
            )
    if problems:
        raise CannotRun("\n".join(problems))


# A page that fails for one of these reasons may fail for its worker's sake.
_WORKER_ERRNOS = {errno.ENOENT, errno.EACCES, errno.EPERM, errno.ENOMEM, errno.ESTALE, errno.EROFS}


def _result(page: str, future) -> Result:
    """What became of a page, from its finished future."""
    from distributed import KilledWorker

    if future.status == "finished":
        try:
            worker, outcome = future.result()
        except Exception as error:
            return WorkerTrouble(f"{page}: its result could not be read: {error}")
        if type(outcome) is int:  # noqa: E721
            return Document(page, outcome)
        if type(outcome) is tuple:  # noqa: E721  (Layers is a tuple too)
            return WorkerTrouble(
                f"{page}: worker {worker} cannot import brellum ({outcome[1]}): "
                "install python3-brellum there"
            )
        if isinstance(outcome, _isolated.SplitEnded):
            return WorkerTrouble(f"{page}: the split ended abnormally on worker {worker}: {outcome.how}")
        if isinstance(outcome, brellum.Error) and outcome.errno in _WORKER_ERRNOS:
            outcome.args = (f"{outcome} (on worker {worker})",)
        return outcome
    if future.status == "cancelled":
        return WorkerTrouble(f"{page}: the cluster gave up on it (did the scheduler go away?)")
    try:
        error = future.exception()
    except Exception as unreadable:
        error = unreadable
    if isinstance(error, KilledWorker):
        return WorkerTrouble(f"{page}: the worker died splitting it, on every worker that tried")
    return WorkerTrouble(f"{page}: the cluster could not split it: {type(error).__name__}: {error}")


def split_pages(
    pages: List[str],
    scheduler: Optional[str] = None,
    workers: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
    confine: bool = True,
    pdf: Optional[dict] = None,
    force: bool = False,
) -> List[Result]:
    """Splits `pages` (absolute paths) on the cluster at `scheduler`, or on a
    local cluster of `workers` processes; returns each page's Layers or
    exception, in order, or Current for a page that is up to date (unless
    `force`), by the folder tool's rule, which is not tried again.
    `progress(done, total)` is called as pages are done. confine=True
    decodes each page in the walled helper on its worker, False in a plain
    child process there. `pdf`, when given, makes each page file into
    NAME.pdf beside it instead, with these keyword arguments of
    brellum.to_pdf (and `confine`: False decodes in the worker itself).
    Raises CannotRun when the run cannot be made."""
    results: List[Result] = [None] * len(pages)  # type: ignore[list-item]
    todo = []
    for i, page in enumerate(pages):
        if not force and up_to_date(page, pdf):
            results[i] = Current(page)
        else:
            todo.append(i)
    done = len(pages) - len(todo)
    if todo:
        folders = sorted({os.path.dirname(pages[i]) for i in todo})
        with _Run(scheduler, workers, folders, confine, pdf) as run:
            for j, result in run.split([pages[i] for i in todo]):
                results[todo[j]] = result
                done += 1
                if progress is not None:
                    progress(done, len(pages))
    return results


class _Run:
    """A client on a cluster whose workers were checked; taken down on leaving."""

    def __init__(
        self,
        scheduler: Optional[str],
        workers: Optional[int],
        folders: List[str],
        confine: bool = True,
        pdf: Optional[dict] = None,
    ):
        self.scheduler, self.workers, self.folders = scheduler, workers, folders
        self.confine, self.pdf = confine, pdf
        self.client = self.cluster = None
        self.futures: list = []

    def __enter__(self):
        import cloudpickle  # Dask's own

        # By value: a worker without the package runs them and says so.
        cloudpickle.register_pickle_by_value(_worker)
        try:
            self._connect()
            _check_workers(self.client, self.folders, self.confine)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _connect(self) -> None:
        from distributed import Client, LocalCluster

        if self.scheduler:
            check_address(self.scheduler)
            try:
                self.client = Client(self.scheduler, timeout=CONNECT_SECONDS)
            except (OSError, TimeoutError):
                raise CannotRun(
                    f"no Dask scheduler answers at {self.scheduler} within {CONNECT_SECONDS} s: "
                    "start one there (dask scheduler) or give --scheduler the address it prints"
                ) from None
            except ValueError as error:
                raise CannotRun(f"{self.scheduler}: not a scheduler address ({error})") from None
            try:
                self.client.wait_for_workers(1, timeout=CONNECT_SECONDS)
            except (OSError, TimeoutError):
                raise CannotRun(
                    f"the scheduler at {self.scheduler} has no workers: start some "
                    f"(dask worker {self.scheduler})"
                ) from None
            return
        # Local workers start in this process's folder: one this user cannot
        # enter (or one removed since) kills each at birth and Dask restarts
        # it for ever. The pages' paths are absolute by now.
        if not _folder_usable():
            os.chdir("/")
        # Ctrl-C reaches the workers too, which end in tracebacks: they
        # write to nothing, and this process, which stops the run, says what
        # was done. (Their logs are silenced anyway.)
        sys.stderr.flush()
        own_stderr = os.dup(2)
        nowhere = os.open(os.devnull, os.O_WRONLY)
        os.dup2(nowhere, 2)
        try:
            self.cluster = LocalCluster(
                n_workers=self.workers or processors(),
                threads_per_worker=1,
                processes=True,
                # Dask serves HTTP whatever it is told; a free port keeps runs apart.
                dashboard_address="127.0.0.1:0",
                silence_logs=logging.CRITICAL,
            )
            self.client = Client(self.cluster)
        except Exception as error:
            raise CannotRun(f"could not start a local Dask cluster: {error}") from None
        finally:
            os.dup2(own_stderr, 2)
            os.close(own_stderr)
            os.close(nowhere)

    def split(self, pages: List[str]) -> Iterator[Tuple[int, Result]]:
        """(index, result) of each page, as they are done."""
        from distributed import as_completed

        if self.pdf is not None:
            options = dict(self.pdf, confine=self.confine)
            self.futures = self.client.map(_worker.document, pages, options=options, pure=False)
        else:
            self.futures = self.client.map(
                _worker.split, pages, confine=self.confine, pure=False
            )
        index = {future.key: i for i, future in enumerate(self.futures)}
        for future in as_completed(self.futures):
            i = index[future.key]
            yield i, _result(pages[i], future)

    def __exit__(self, *exc):
        # Dask's complaints while a run is taken down are no news about a page.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        for step in (
            lambda: self.client.cancel(self.futures) if self.futures else None,
            lambda: self.client.close() if self.client is not None else None,
            lambda: self.cluster.close() if self.cluster is not None else None,
        ):
            try:
                step()
            except Exception:
                pass
        return False


def processors() -> int:
    return brellum._processors()


def _left_alone(result: Result) -> bool:
    if isinstance(result, brellum.DocumentNotWritten):
        return bool(result.failures) and all(
            what.startswith("left alone:") for _, _, what in result.failures
        )
    return isinstance(result, brellum.Layers) and result.left_alone


def messages(result: Result) -> List[str]:
    """What the program says about a page, one line each."""
    if isinstance(result, brellum.DocumentNotWritten) and result.failures:
        return [f"{os.fsdecode(f)}: page {n}: {what}" for f, n, what in result.failures]
    if isinstance(result, Exception):
        return str(result).splitlines()
    if isinstance(result, (Document, Current)):
        return []
    page = os.fsdecode(result.page)
    if result.left_alone:
        return [f"{page}: {_core.left_alone_text(result.depth)}"]
    if result.pages_left_out:
        return [f"{page}: {_core.pages_left_out_text(result.pages_left_out)}"]
    return []


def _failed(result: Result) -> bool:
    return isinstance(result, Exception) and not _left_alone(result)


def summary(results: List[Result], found: Found, pdf: bool = False) -> str:
    """The counts, as the folder tool counts them."""
    failed = sum(1 for r in results if _failed(r))
    alone = sum(1 for r in results if _left_alone(r))
    current = sum(1 for r in results if isinstance(r, Current))
    noun = "page" if len(results) == 1 else "pages"
    made = len(results) - alone - failed - current
    line = f"{len(results)} {noun}: {made} split, {current} up to date, "
    line += f"{alone} left alone, {failed} failed"
    left_out = sum(r.pages_left_out for r in results if isinstance(r, brellum.Layers))
    if left_out:
        line += f", {left_out} further page{'' if left_out == 1 else 's'} left out"
    if found.layer_names:
        count = found.layer_names
        line += f", {count} layer file{'' if count == 1 else 's'} (txt_*, pic_*) ignored"
    if found.not_files:
        line += f", {found.not_files} skipped (not files)"
    if found.unreadable:
        count = len(found.unreadable)
        line += f", {count} folder{'' if count == 1 else 's'} unreadable"
    return line


def _terminal_progress(start: float):
    def show(done: int, total: int) -> None:
        rate = done / max(time.monotonic() - start, 1e-9)
        print(f"\r\033[K{done}/{total} pages, {rate:.2f} pages/s", end="", file=sys.stderr, flush=True)

    return show


def _folder_usable() -> bool:
    """Whether a process can start in the current folder."""
    try:
        return os.access(os.getcwd(), os.X_OK)
    except OSError:
        return False


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog=f"python3 -m {ME}",
        description="Split TIFF pages on a Dask cluster; layers land beside each page.",
    )
    parser.add_argument("paths", nargs="+", metavar="PATH", help="a page, or a folder of pages")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="e.g. tcp://host:8786")
    parser.add_argument(
        "--workers", type=int, default=None,
        help="local worker processes (default: the number of processors)",
    )
    parser.add_argument(
        "--no-confine", dest="confine", action="store_false",
        help="split pages in a plain child process on the worker (with --pdf: in the worker), "
        "not in the walled helper (pages one trusts, workers without the helper)",
    )
    parser.add_argument(
        "--force", action="store_true",
        help="split (or make) every page again, also those that are up to date",
    )
    parser.add_argument(
        "--pdf", action="store_true",
        help="make each page file NAME.tif into NAME.pdf beside it (skipped when newer and "
        "made with the same options)",
    )
    limits = {"black_below": 255, "picture_dpi": 100000, "quality": 100}
    for name, what in (
        ("black_below", "with --pdf: a pixel is ink when its grey level is below N (1-255; "
         "default: each page chooses)"),
        ("picture_dpi", "with --pdf: the picture layer's resolution (default: a third of the "
         "page's, at least 100 or the page's own)"),
        ("quality", "with --pdf: the picture's quality, JPEG's (1-100, default 50)"),
    ):
        parser.add_argument("--" + name.replace("_", "-"), type=int, metavar="N", help=what)
    parser.add_argument(
        "--text", choices=("auto", "zero"), default=None,
        help="with --pdf: auto (default), the page's ink by its darkness; zero, a zero byte",
    )
    parser.add_argument(
        "--black-text", action="store_true", default=None,
        help="with --pdf: paint the ink black, not in its own colour",
    )
    parser.add_argument(
        "--mask", choices=("jbig2", "g4"),
        help="with --pdf: the text coded as JBIG2 (default) or as Group 4, for readers "
        "without JBIG2",
    )
    parser.add_argument(
        "--picture", choices=("jpx", "jpeg"),
        help="with --pdf: the picture coded as JPEG 2000 (default) or as JPEG, for readers "
        "without JPEG 2000",
    )
    args = parser.parse_args(argv)
    if args.mask is not None and not args.pdf:
        parser.error("--mask is for --pdf")
    if args.picture is not None and not args.pdf:
        parser.error("--picture is for --pdf")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    pdf = None
    for name, most in limits.items():
        value = getattr(args, name)
        option = "--" + name.replace("_", "-")
        if value is not None and not args.pdf:
            parser.error(f"{option} is for --pdf")
        if value is not None and not 1 <= value <= most:
            parser.error(f"{option} takes 1 to {most}")
    for name in ("text", "black_text"):
        if getattr(args, name) is not None and not args.pdf:
            parser.error("--" + name.replace("_", "-") + " is for --pdf")
    if args.text == "zero" and args.black_below is not None:
        parser.error("--black-below is a bound of --text auto")
    if args.pdf:
        pdf = {
            name: getattr(args, name)
            for name in list(limits) + ["text", "black_text"]
            if getattr(args, name) is not None
        }
        if args.mask is not None:
            pdf["mask"] = args.mask
        if args.picture is not None:
            pdf["picture"] = args.picture
    try:
        import distributed  # noqa: F401
    except ImportError:
        print(f"{ME}: Dask is not installed: install python3-distributed", file=sys.stderr)
        return 2

    # Standard error carries one line per page not split; a connection that
    # Dask drops while the client closes is no news about any page.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)

    found = find_pages(args.paths)
    for path in found.missing:
        print(f"{path}: no such file or folder", file=sys.stderr)
    for folder, reason in found.unreadable:
        print(f"{folder}: cannot open the folder: {reason}", file=sys.stderr)
    pages = found.pages
    terminal = sys.stderr.isatty()
    progress = _terminal_progress(time.monotonic()) if terminal else None
    results: List[Optional[Result]] = [None] * len(pages)
    # Up to date by the folder tool's rule: not sent to the cluster at all.
    todo = []
    for i, page in enumerate(pages):
        if not args.force and up_to_date(page, pdf):
            results[i] = Current(page)
        else:
            todo.append(i)
    done = len(pages) - len(todo)
    interrupted = False
    try:
        if todo:
            named = [os.path.abspath(p) for p in args.paths if os.path.lexists(p)]
            folders = sorted({p if os.path.isdir(p) else os.path.dirname(p) for p in named})
            with _Run(args.scheduler, args.workers, folders, args.confine, pdf) as run:
                for j, result in run.split([pages[i] for i in todo]):
                    results[todo[j]] = result
                    done += 1
                    if progress is not None:
                        progress(done, len(pages))
    except CannotRun as error:
        if terminal:
            print("\r\033[K", end="", file=sys.stderr)
        for line in str(error).splitlines():
            print(f"{ME}: {line}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        interrupted = True
    if terminal and pages:
        print("\r\033[K", end="", file=sys.stderr)

    tried = [r for r in results if r is not None]
    for result in tried:
        for line in messages(result):
            print(line, file=sys.stderr)
    print(summary(tried, found, pdf is not None), flush=True)
    if interrupted:
        print(f"{ME}: interrupted after {done} of {len(pages)} pages", file=sys.stderr)
        return 130
    failed = any(_failed(r) for r in tried)
    return 1 if failed or found.missing or found.unreadable else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # before or after the run: nothing to count
        print(f"{ME}: interrupted", file=sys.stderr)
        sys.exit(130)
