#!/usr/bin/env python3
"""Writes the golden vectors of the telephone resampler tests.

The expected samples come from the reference design: scipy.signal.firwin for
the taps and scipy.signal.lfilter with carried state for the filtering of the
zero-stuffed signal, followed by the gain, the soft limiter and the PCM16
conversion. The vectors are committed, so the tests themselves need no scipy.

Usage: make_resampler_golden.py [output folder]   (default: this folder)
Needs python3-numpy and python3-scipy (Debian 12: scipy 1.10.1, numpy 1.24.2).
On a machine where python3-scipy cannot be installed beside libboost1.81-dev
(its python3-pythran dependency pulls libboost1.74-dev), unpack the package
with `apt-get download python3-scipy && dpkg-deb -x python3-scipy_*.deb DIR`
and run this script with PYTHONPATH=DIR/usr/lib/python3/dist-packages.
"""
import math
import pathlib
import sys

import numpy as np
import scipy
from scipy.signal import firwin, lfilter

PAIRS = [(24000, 8000), (24000, 16000), (16000, 8000), (24000, 48000), (22050, 8000), (8000, 8000)]
# Taps are listed only where they stay readable; outputs always.
MAX_LISTED_TAPS = 1000


class Reference:
    def __init__(self, sample_rate, target_rate):
        g = math.gcd(sample_rate, target_rate)
        self.up = target_rate // g
        self.down = sample_rate // g
        max_factor = max(self.up, self.down)
        if self.up == 1 and self.down == 1:
            self.filter = np.array([1.0])
        else:
            self.filter = firwin(20 * max_factor + 1, 1.0 / max_factor) * self.up
        self.state = np.zeros(len(self.filter) - 1)
        self.position = 0

    def convert(self, samples):
        x = np.asarray(samples, dtype=np.float32)
        if self.up == 1 and self.down == 1:
            out = x
        else:
            if self.up > 1:
                work = np.zeros(len(x) * self.up)
                work[:: self.up] = x
            else:
                work = x.astype(np.float64)
            y, self.state = lfilter(self.filter, [1.0], work, zi=self.state)
            start = (-self.position) % self.down
            out = y[start :: self.down]
            self.position = (self.position + len(work)) % self.down
        if out.size == 0:
            return np.zeros(0, dtype=np.int16)
        s = 0.85 * out
        mag = np.abs(s)
        s = np.where(mag > 0.85, np.sign(s) * (0.85 + 0.1 * np.tanh((mag - 0.85) / 0.1)), s)
        return np.clip(np.rint(s * 32767.0), -32768, 32767).astype(np.int16)

    def finish(self):
        taps = len(self.filter)
        if taps <= 1:
            return np.zeros(0, dtype=np.int16)
        pad = max(1, ((taps - 1) // 2 + self.up - 1) // self.up)
        return self.convert(np.zeros(pad, dtype=np.float32))


def test_signal(rate):
    """60 ms of tones below and above the line's band, a level ramp that
    reaches the limiter, and a little noise; float32 like synthesis output."""
    n = int(rate * 0.06)
    t = np.arange(n) / rate
    rng = np.random.default_rng(20260105)
    x = (0.5 * np.sin(2 * np.pi * 440 * t) + 0.3 * np.sin(2 * np.pi * 1900 * t)
         + 0.25 * np.sin(2 * np.pi * min(6100, 0.45 * rate) * t))
    x *= np.linspace(0.2, 1.6, n)
    x += 0.02 * rng.standard_normal(n)
    return x.astype(np.float32)


def main():
    folder = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent
    for sample_rate, target_rate in PAIRS:
        ref = Reference(sample_rate, target_rate)
        x = test_signal(sample_rate)
        out = np.concatenate([ref.convert(x), ref.finish()])
        lines = [f"# {sample_rate} -> {target_rate}: scipy {scipy.__version__}, numpy {np.__version__}",
                 f"sample_rate {sample_rate}", f"target_rate {target_rate}",
                 f"up {ref.up}", f"down {ref.down}"]
        taps = ref.filter if len(ref.filter) <= MAX_LISTED_TAPS else []
        lines.append(f"taps {len(ref.filter)} {len(taps)}")
        lines += [repr(float(v)) for v in taps]
        lines.append(f"input {len(x)}")
        lines += [repr(float(v)) for v in x]
        lines.append(f"output {len(out)}")
        lines += [str(int(v)) for v in out]
        path = folder / f"resampler_{sample_rate}_{target_rate}.txt"
        path.write_text("\n".join(lines) + "\n")
        print(path, len(out))


if __name__ == "__main__":
    main()
