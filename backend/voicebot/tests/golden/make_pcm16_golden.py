#!/usr/bin/env python3
"""Writes the golden vectors of the voice bot's PCM16 preparation tests.

Each case is an engine waveform at one rate and the PCM16 the line gets at
another: scipy.signal.resample_poly with its default filter (Kaiser beta 5),
then the 0.85 peak ceiling, the scale by 32767.0, rounding half to even and
the 16-bit clip, exactly as NumPy computes them for a float32 waveform. The
vectors are committed, so the tests need no Python.

Usage: make_pcm16_golden.py [output folder]   (default: this folder)
Needs python3-numpy and python3-scipy (Debian 12: scipy 1.10.1, numpy 1.24.2).
Where python3-scipy cannot be installed beside libboost1.81-dev, unpack it:
`apt-get download python3-scipy && dpkg-deb -x python3-scipy_*.deb DIR` and
run this script with PYTHONPATH=DIR/usr/lib/python3/dist-packages.
"""
import math
import pathlib
import sys

import numpy as np
from scipy.signal import resample_poly

# (name, source rate, target rate, samples, peak of the input)
CASES = [
    ("24000_8000_loud", 24000, 8000, 1201, 1.3),
    ("24000_16000_quiet", 24000, 16000, 1200, 0.4),
    ("24000_48000", 24000, 48000, 300, 0.7),
    ("16000_8000_short", 16000, 8000, 7, 0.9),
    ("22050_8000", 22050, 8000, 997, 1.0),
    ("24000_24000_loud", 24000, 24000, 64, 1.7),
]


def waveform(n, rate, peak, seed):
    """A chirp under a little noise, scaled to `peak`, as float32."""
    rng = np.random.RandomState(seed)
    t = np.arange(n) / rate
    x = np.sin(2 * math.pi * (200 * t + 0.5 * 9000 * t * t)) + 0.2 * rng.standard_normal(n)
    x = x / np.max(np.abs(x)) * peak
    return x.astype(np.float32)


def pcm16(audio, rate, target):
    audio = np.asarray(audio, dtype=np.float32).squeeze()
    if rate != target:
        g = math.gcd(rate, target)
        audio = resample_poly(audio, target // g, rate // g)
    resampled = audio
    peak = float(np.max(np.abs(audio)))
    if peak > 0.85:
        audio = audio * (0.85 / peak)
    pcm = np.clip(np.rint(audio * 32767.0), -32768, 32767).astype("<i2")
    return resampled, pcm


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent
    for i, (name, rate, target, n, peak) in enumerate(CASES):
        x = waveform(n, rate, peak, seed=37 + i)
        resampled, pcm = pcm16(x, rate, target)
        lines = [
            f"rates {rate} {target}",
            "input " + " ".join(repr(float(v)) for v in x),
            "resampled " + " ".join(repr(float(v)) for v in np.asarray(resampled, dtype=np.float32)),
            "pcm " + " ".join(str(int(v)) for v in pcm),
        ]
        (out / f"pcm16_{name}.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
