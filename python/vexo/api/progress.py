"""The progress bars of the toolkit's long steps, over tqdm.

On a terminal a bar redraws in place, never wider than the terminal (a wider line wraps,
and each redraw then leaves a broken line behind), and it stays as one line at its end.
Anywhere else (a log file, a pipe) partial redraws would pile up in the file, so a bar
writes nothing while it runs and one line with its final state when it closes.

A bar fed by hand ends at its total when it closes: its steps may count short of it (the
fusion pass moves its bar by node positions in a graph that shrinks). A bar over an
iterable ends where the iteration ended, so a step that failed shows how far it got; so
does a hand-fed bar closed through `stop`.

The native steps get their bars from here through the bridge, which looks `Bar` up at each
bar, so a caller may replace it.
"""
import os
import sys

from tqdm import tqdm

__all__ = ["Bar"]


def _is_terminal(fp):
    try:
        return fp.isatty()
    except (AttributeError, ValueError):  # no such method, or a closed file
        return False


def _terminal_size(fp):
    """(columns, rows), 0 for what the terminal does not tell (a pseudo-terminal whose size
    nobody set reports 0 x 0)."""
    try:
        size = os.get_terminal_size(fp.fileno())
        return size.columns, size.lines
    except (AttributeError, ValueError, OSError):
        return 0, 0


class Bar(tqdm):
    def __init__(self, iterable=None, desc=None, total=None, ncols=100, file=None, **kw):
        fp = sys.stderr if file is None else file
        self._live = _is_terminal(fp)
        self._by_hand = iterable is None
        if self._live:
            width, height = _terminal_size(fp)
            # One column spare: a line that fills the last column wraps on some terminals.
            if width and ncols and ncols > width - 1:
                ncols = max(width - 1, 10)
            # tqdm hides a bar below the screen's last row; a terminal of unknown height would
            # hide every bar and leave only its closing line break.
            if height <= 0:
                kw.setdefault("nrows", 20)
        kw.setdefault("leave", True)
        super().__init__(iterable, desc=desc, total=total, ncols=ncols, file=fp, **kw)

    def display(self, msg=None, pos=None):
        if self._live:
            return super().display(msg, pos)
        return False

    def _to_total(self):
        if self._by_hand and self.total is not None and self.n < self.total:
            self.n = self.total

    def _write_final(self):
        with self._lock:
            self.fp.write(self.__str__() + "\n")
            self.fp.flush()

    def next_line(self):
        """Ends this line at the bar's total and starts the bar again at 0 on the next one."""
        if self.disable:
            return
        self._to_total()
        if self._live:
            self.refresh()
            with self._lock:
                self.fp.write("\n")
        else:
            self._write_final()
        self.reset()

    def close(self, _complete=True):
        if getattr(self, "disable", True):
            return super().close()
        if _complete:
            self._to_total()
        if self._live:
            return super().close()
        self._write_final()
        # The base class's closing writes nothing here: it draws through `display`.
        self.leave = False
        return super().close()

    def stop(self):
        """Closes the bar where it stands (a step that failed)."""
        self.close(_complete=False)
