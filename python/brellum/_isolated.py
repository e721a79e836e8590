"""brellum.split(page, confine=False) in a child process of the caller's, kept for the pages that
follow: a page that crashes the decoder ends the child, not the caller, which
learns the signal and starts a new child for the next page.

    python3 -m brellum._isolated      # the child: pages in, results out
"""

import os
import pickle
import signal
import struct
import subprocess
import sys
import threading

_LENGTH = struct.Struct("<Q")


class SplitEnded(Exception):
    """The child splitting `page` ended before it answered: killed by
    `signal` (a number), or exited with `status`."""

    def __init__(self, page, signal_number=None, status=None):
        super().__init__(page, signal_number, status)
        self.page = page
        self.signal = signal_number
        self.status = status

    @property
    def how(self) -> str:
        """"signal 11 (Segmentation fault)", or "status 1"."""
        if self.signal is not None:
            try:
                name = signal.strsignal(self.signal)
            except ValueError:
                name = None
            return "signal %d (%s)" % (self.signal, name) if name else "signal %d" % self.signal
        return "status %s" % self.status

    def __str__(self):
        return "%s: the split ended abnormally: %s" % (os.fsdecode(self.page), self.how)


def _send(stream, value) -> None:
    data = pickle.dumps(value)
    stream.write(_LENGTH.pack(len(data)) + data)
    stream.flush()


def _receive(stream):
    """The next value, or None at the end of the stream."""
    head = stream.read(_LENGTH.size)
    if len(head) < _LENGTH.size:
        return None
    (size,) = _LENGTH.unpack(head)
    data = stream.read(size)
    if len(data) < size:
        return None
    return pickle.loads(data)


class _Child:
    def __init__(self):
        environment = dict(os.environ)
        # The package as this process found it, wherever that was.
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        search = environment.get("PYTHONPATH")
        environment["PYTHONPATH"] = search + os.pathsep + here if search else here
        self.process = subprocess.Popen(
            [sys.executable, "-m", "brellum._isolated"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=environment,
        )

    def split(self, page):
        try:
            _send(self.process.stdin, page)
            answer = _receive(self.process.stdout)
        except (BrokenPipeError, OSError):
            answer = None
        if answer is not None:
            return answer[0]
        self.close()
        code = self.process.wait()
        return SplitEnded(page, -code if code < 0 else None, code if code >= 0 else None)

    def close(self) -> None:
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass


_children = threading.local()


def split(page):
    """brellum.split(page, confine=False) in this thread's child: its Layers, the exception
    it raised, or SplitEnded when the child died splitting it."""
    child = getattr(_children, "child", None)
    if child is None or child.process.poll() is not None:
        child = _children.child = _Child()
    result = child.split(page)
    if isinstance(result, SplitEnded):
        _children.child = None
    return result


def _serve() -> None:
    # Ctrl-C is for the run that started this child; its page is finished.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import brellum

    requests = sys.stdin.buffer
    answers = os.fdopen(os.dup(sys.stdout.fileno()), "wb")
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())  # stray output stays off the answers
    while True:
        page = _receive(requests)
        if page is None:
            return
        try:
            result = brellum.split(page, confine=False)
        except Exception as error:  # the page's result, like any other
            result = error
        try:
            _send(answers, (result,))
        except (pickle.PicklingError, TypeError, AttributeError):
            _send(answers, (RuntimeError("%s: %r" % (os.fsdecode(page), result)),))


if __name__ == "__main__":
    _serve()
