#!/usr/bin/env python3
"""Counts the dropouts in a raw s16le stereo recording of music that never rests: runs of
silence (both channels within -80 dBFS) of at least 1 ms, counted from a little after the
first sound (the player's start is not a dropout) to the end.

    dropouts.py RECORDING RATE   prints "dropouts N longest_ms X heard_s Y"
"""
import sys
from array import array

SILENT = 3  # of 32768: -80.7 dBFS
SETTLE_S = 0.5


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rate = int(sys.argv[2])
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    samples = array("h")
    samples.frombytes(raw[: len(raw) // 4 * 4])
    frames = len(samples) // 2
    first = next((i for i in range(frames)
                  if abs(samples[2 * i]) > SILENT or abs(samples[2 * i + 1]) > SILENT), frames)
    start = min(frames, first + int(SETTLE_S * rate))
    least = rate // 1000
    count, longest, run = 0, 0, 0
    for i in range(start, frames):
        if abs(samples[2 * i]) <= SILENT and abs(samples[2 * i + 1]) <= SILENT:
            run += 1
            continue
        if run >= least:
            count += 1
            longest = max(longest, run)
        run = 0
    # A silence that reaches the end is the player's stop, not a dropout.
    print(f"dropouts {count} longest_ms {1000.0 * longest / rate:.1f} "
          f"heard_s {(frames - start) / rate:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
