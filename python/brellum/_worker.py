"""What brellum.cluster runs on a Dask worker. The runner sends these
functions by value, not by name, so that a worker without the package runs
them all the same and says so, instead of failing to load them."""

import os


def _address():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return None


def check(folders):
    """Before a run, on every worker: (whether brellum imports, its version
    or why not, the folders of `folders` this worker cannot open, whether
    the walled helper is installed)."""
    helper = False
    try:
        import brellum

        package = (True, brellum.__version__)
        helper = getattr(brellum, "helper_path", lambda: None)() is not None
    except ImportError as error:
        package = (False, str(error))
    unseen = [f for f in folders if not (os.path.isdir(f) and os.access(f, os.R_OK | os.X_OK))]
    return package + (unseen, helper)


def split(page, confine=True):
    """(this worker's address, what became of the page): its Layers, the
    exception the split raised, brellum._isolated.SplitEnded when the split
    died, or ("no package", why) when brellum cannot be imported here.
    Confined, the walled helper keeps a crash away from the worker; else the
    page is split in a child process of the worker's."""
    worker = _address()
    try:
        if confine:
            import brellum
        else:
            from brellum import _isolated
    except ImportError as error:
        return worker, ("no package", str(error))
    if not confine:
        return worker, _isolated.split(page)
    try:
        return worker, brellum.split(page, confine=True)
    except Exception as error:  # the page's result, like any other
        return worker, error


def document(page, options):
    """(this worker's address, what became of the document NAME.pdf beside
    `page`): the number of pages brellum.to_pdf wrote, the exception it
    raised, or ("no package", why). `options` are to_pdf's keyword
    arguments. Whether it was up to date the runner decided before."""
    worker = _address()
    try:
        import brellum
    except ImportError as error:
        return worker, ("no package", str(error))
    target = os.path.splitext(page)[0] + ".pdf"
    try:
        return worker, brellum.to_pdf([page], target, jobs=1, **options)
    except Exception as error:  # the page's result, like any other
        return worker, error
