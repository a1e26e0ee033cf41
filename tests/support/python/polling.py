"""Waiting for a condition instead of sleeping for a time."""
import time


def wait_for(predicate, timeout, what, step=0.02):
    """Polls predicate until it holds; fails after timeout seconds, which
    should be generous: it only catches a hang."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)
