#!/usr/bin/env python3
"""Independent beat reference for the warp-grid check.

Runs the beat-this tracker on one audio file (its File2Beats entry, on the
CPU, without the DBN stage) and prints the beat and downbeat times in seconds
as one JSON array: [[beats...], [downbeats...]].

    beat_this_reference.py --checkpoint final0 -- /path/to/audio.wav

Exit status 3 means the tracker is not installed (the last line of standard
error names what is missing); any other failure exits 1 with its message as
the last line of standard error.
"""
import argparse
import json
import sys

TRACKER_MISSING = 3


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--checkpoint", default="final0")
    parser.add_argument("path")
    args = parser.parse_args()
    try:
        from beat_this.inference import File2Beats
    except ImportError as exc:  # the tracker or a part it needs is missing
        print(f"{type(exc).__name__}: {exc}", file=sys.stderr)
        return TRACKER_MISSING
    try:
        tracker = File2Beats(checkpoint_path=args.checkpoint, device="cpu", dbn=False)
        beats, downbeats = tracker(args.path)
        result = [[float(t) for t in beats], [float(t) for t in downbeats]]
    except Exception as exc:  # reported to the server as the tracker's failure
        print(f"{type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
