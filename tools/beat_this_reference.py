#!/usr/bin/env python3
"""Independent beat reference for the warp-grid check.

Runs the beat-this tracker on one audio file (its File2Beats entry, on the
CPU, without the DBN stage) and prints the beat and downbeat times in seconds
as one JSON array: [[beats...], [downbeats...]]. Standard output carries
nothing else: whatever the tracker prints goes to standard error.

    beat_this_reference.py --checkpoint final0 -- /path/to/audio.wav

Exit status 3 means the tracker is not installed (the last line of standard
error names what is missing); any other failure exits 1 with its message as
the last line of standard error.
"""
import argparse
import json
import os
import sys

TRACKER_MISSING = 3


def keep_result_channel() -> int:
    """Sets standard output aside for the result and returns its descriptor.

    Learned-model libraries print while they load and run, from Python and
    from native code; all of that goes to standard error instead, where it
    stays visible for diagnostics and cannot spoil the result.
    """
    sys.stdout.flush()
    result_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return result_fd


def report(exc: BaseException) -> None:
    """Prints the failure as the last line of standard error.

    What the tracker left in output buffers goes out first: at exit it would
    land after this line, which the server reads as the failure.
    """
    for stream in (sys.stdout, sys.__stdout__):
        try:
            stream.flush()
        except Exception:
            pass
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except Exception:  # no way to reach C's buffers: nothing to flush
        pass
    print(f"{type(exc).__name__}: {exc}", file=sys.stderr, flush=True)


def main() -> int:
    result_fd = keep_result_channel()
    parser = argparse.ArgumentParser()
    parser.add_argument("--checkpoint", default="final0")
    parser.add_argument("path")
    args = parser.parse_args()
    try:
        from beat_this.inference import File2Beats
    except ImportError as exc:  # the tracker or a part it needs is missing
        report(exc)
        return TRACKER_MISSING
    try:
        tracker = File2Beats(checkpoint_path=args.checkpoint, device="cpu", dbn=False)
        beats, downbeats = tracker(args.path)
        result = [[float(t) for t in beats], [float(t) for t in downbeats]]
    except Exception as exc:  # reported to the server as the tracker's failure
        report(exc)
        return 1
    with os.fdopen(result_fd, "w", encoding="utf-8") as out:
        json.dump(result, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
