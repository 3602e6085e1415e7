"""Waits for what a desktop does in its own time: a shell drawing an icon (GNOME Shell draws with
software GL here), a window manager giving the focus, a panel coming up or registering again.
On a loaded machine of two cores these take what they take: the tests wait for them as long as
they need, up to a bound that only a stuck desktop reaches, and print how long each took. What
the monitor itself promises is timed with the monitor's own bounds, not here."""

import sys
import time

PATIENCE = 60.0  # seconds; a desktop that has not done its part by then is stuck


def wait_for_desktop(what, predicate, interval=0.05, patience=PATIENCE):
    """Polls predicate until it returns a true value or patience runs out; prints "[what: N s]"
    and returns the last value (false when the desktop never did it)."""
    t0 = time.monotonic()
    deadline = t0 + patience
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            break
        time.sleep(interval)
    sys.stderr.write("[%s: %.2f s%s] " % (what, time.monotonic() - t0, "" if value else ", never"))
    return value
