#!/usr/bin/env python3
"""Makes the explosion sound that the Warudo bridge plug-in plays on a burst.

The plug-in accepts exactly one shape of file (RIFF WAVE, PCM, mono, 24 kHz,
16 bits, 40,800 samples: 81,644 bytes), so the sound is generated here, the
same bytes on every run, and committed under resources/warudo.

    python3 scripts/make_warudo_explosion_wav.py resources/warudo/explosion.wav
"""
import math
import struct
import sys

RATE = 24_000
SAMPLES = 40_800  # 1.7 s


def samples():
    # A fixed linear congruential source, so the noise is the same every run.
    state = 0x2545F491
    low = 0.0
    out = []
    for i in range(SAMPLES):
        t = i / RATE
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        noise = state / 0x3FFFFFFF - 1.0
        # Noise through a one-pole low-pass that darkens as the blast fades.
        cutoff = 0.35 * math.exp(-t * 2.2) + 0.04
        low += cutoff * (noise - low)
        crack = noise * math.exp(-t * 38.0) * 0.55
        body = low * math.exp(-t * 3.1) * 1.9
        # The thump: a falling sine under the first few hundred milliseconds.
        thump = math.sin(2 * math.pi * (55 * t + 40 * (1 - math.exp(-t * 9)) / 9)) * math.exp(-t * 7.5) * 0.8
        attack = min(1.0, t / 0.004)
        fade = min(1.0, (SAMPLES - i) / (RATE * 0.05))
        v = (crack + body + thump) * attack * fade
        v = math.tanh(v * 1.4) * 0.92
        out.append(max(-32768, min(32767, int(round(v * 32767)))))
    return out


def main():
    data = struct.pack("<%dh" % SAMPLES, *samples())
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(data))
    wav = header + data
    assert len(wav) == 81_644
    with open(sys.argv[1], "wb") as f:
        f.write(wav)


if __name__ == "__main__":
    main()
