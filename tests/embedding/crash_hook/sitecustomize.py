"""For the cluster test: with BRELLUM_CRASH_ON=PREFIX in the environment, a
Python process that splits a page whose name starts with PREFIX dies of
SIGSEGV in the split, as a decoder crash would end it. With
BRELLUM_FAKE_HELPER=PATH, the walled helper brellum starts is the program at
PATH."""

import os
import signal

if os.environ.get("BRELLUM_CRASH_ON"):
    import brellum

    _split_layers = brellum._core.split_layers

    def _crashing(source, text, picture):
        if os.path.basename(source).startswith(os.fsencode(os.environ["BRELLUM_CRASH_ON"])):
            os.kill(os.getpid(), signal.SIGSEGV)
        return _split_layers(source, text, picture)

    brellum._core.split_layers = _crashing

if os.environ.get("BRELLUM_FAKE_HELPER"):
    import brellum

    brellum.helper_path = lambda: os.environ["BRELLUM_FAKE_HELPER"]
