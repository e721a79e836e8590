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
    or why not, the folders of `folders` this worker cannot open)."""
    try:
        import brellum

        package = (True, brellum.__version__)
    except ImportError as error:
        package = (False, str(error))
    unseen = [f for f in folders if not (os.path.isdir(f) and os.access(f, os.R_OK | os.X_OK))]
    return package + (unseen,)


def split(page):
    """(this worker's address, what became of the page): its Layers, the
    exception the split raised, brellum._isolated.SplitEnded when the split
    died, or ("no package", why) when brellum cannot be imported here."""
    worker = _address()
    try:
        from brellum import _isolated
    except ImportError as error:
        return worker, ("no package", str(error))
    return worker, _isolated.split(page)
