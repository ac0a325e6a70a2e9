#!/usr/bin/env python3
"""The fine readings checked on recordings the project's code did not make.

numpy writes WAV files (16-bit, 24-bit, float) of tones in noise, near half the rate, below a
period a block, quiet tones over quieter noise, spurs, coloured noise alone, dropouts and unfiltered
pulse waves; `timbralon-measure --precise --format csv` reads them; each row prints how many blocks
read, the rms error (and against the asymptotic Cramer-Rao bound where it applies), the share of
readings beyond 5 stated sigmas and the worst, and the readings' scatter over their median sigma.

    bench/outside_files.py [MEASURE [ROW...]]    ROW: snr nyq sub bits spur noise drop harm low waves

`low` and `waves` are sweeps, not in the default set: tones of one to three periods a block at
-10, 20 and 60 dB and clean; squares and pulses from 30 to 1000 Hz at the three rates, sampled as
they are (their harmonics above half the rate folded back) and band-limited, clean (16-bit) and at
40 dB (float). BLOCKS=60 and 40 give the README's figures.

Needs python3-numpy (Debian). BLOCKS sets the blocks a row and channel (100), SEED the noise's
seed (12345), SPURS the spur rows as ((offset_hz, level_db), ...), RATES and FREQS the rates and
tones of the -10 dB rows as Python tuples.
"""
import atexit, os, shutil, struct, subprocess, sys, tempfile

import numpy as np

M = sys.argv[1] if len(sys.argv) > 1 else 'build/cli/timbralon-measure'
B = 12000
rng = np.random.default_rng(int(os.environ.get("SEED", 12345)))
tmp = tempfile.mkdtemp()
atexit.register(shutil.rmtree, tmp, True)

def write_wav(path, data, rate, kind='pcm16'):
    # data: (n, 2) float in [-1, 1)
    n = data.shape[0]
    if kind == 'pcm16':
        raw = np.clip(np.round(data * 32768), -32768, 32767).astype('<i2').tobytes(); fmt, bits = 1, 16
    elif kind == 'pcm24':
        v = np.clip(np.round(data * 8388608), -8388608, 8388607).astype('<i4')
        b = v.view(np.uint8).reshape(-1, 4)[:, :3]; raw = b.tobytes(); fmt, bits = 1, 24
    else:
        raw = data.astype('<f4').tobytes(); fmt, bits = 3, 32
    ba = 2 * bits // 8
    hdr = b'RIFF' + struct.pack('<I', 36 + len(raw)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, fmt, 2, rate, rate * ba, ba, bits) + b'data' + struct.pack('<I', len(raw))
    open(path, 'wb').write(hdr + raw)

def run(data, rate, kind='pcm16', extra=()):
    p = os.path.join(tmp, 'x.wav'); write_wav(p, data, rate, kind)
    out = subprocess.run([M, '--precise', '--format', 'csv', *extra, p], capture_output=True, text=True).stdout.splitlines()[1:]
    rows = []
    for line in out:
        f = line.split(',')
        rows.append([float(x) if x else np.nan for x in f[:4]])
    return np.array(rows)

def crb(A, sigma, rate, N=B):
    snr = A * A / (2 * sigma * sigma)
    return np.sqrt(12 / ((2 * np.pi) ** 2 * snr * N * (N * N - 1))) * rate

def brown(n):
    w = rng.standard_normal(n); b = np.cumsum(w); b -= np.convolve(b, np.ones(4801) / 4801, 'same'); return b / b.std()

def pink(n):
    w = rng.standard_normal(n); X = np.fft.rfft(w); f = np.arange(len(X)); f[0] = 1; X /= np.sqrt(f); p = np.fft.irfft(X, n); return p / p.std()

def band(n, rate, fc, bw):
    w = rng.standard_normal(n); X = np.fft.rfft(w); fr = np.fft.rfftfreq(n, 1 / rate); X[np.abs(fr - fc) > bw / 2] = 0; p = np.fft.irfft(X, n); return p / p.std()

def report(name, res, col, truth=None, cr=None):
    hz, sg = res[:, col], res[:, col + 1]
    ok = ~np.isnan(hz); n = len(hz); k = ok.sum()
    s = f'{name:48s} read {k:4d}/{n:<4d}'
    if k and truth is not None:
        e = hz[ok] - truth; z = np.abs(e) / sg[ok]
        s += f' rms {np.sqrt(np.mean(e**2)):.3g}'
        if cr: s += f' rms/CRB {np.sqrt(np.mean(e**2))/cr:.2f}'
        s += f' >5sig {np.mean(z > 5)*100:.1f}% worst {z.max():.1f}sig'
        if k > 2: s += f' scatter/medsig {np.std(hz[ok])/np.median(sg[ok]):.2f}'
    elif k:
        s += f' scatter/medsig {np.std(hz[ok])/np.median(sg[ok]):.2f}' if k > 2 else ''
    print(s, flush=True)

nb = int(os.environ.get('BLOCKS', 100))
t = lambda rate: np.arange(nb * B) / rate
which = sys.argv[2:] if len(sys.argv) > 2 else ['snr', 'nyq', 'sub', 'bits', 'spur', 'noise', 'drop', 'harm']
A = 0.5
if 'snr' in which:
    for rate in (eval(os.environ['RATES']) if 'RATES' in os.environ else (48000, 96000, 192000)):
        for f in (eval(os.environ['FREQS']) if 'FREQS' in os.environ else (20.3, 1000.7, 0.25 * rate + 3.1, 0.49 * rate)):
            for snr_db in (-10,):
                sig = A / np.sqrt(2) / 10 ** (snr_db / 20)
                x = np.stack([A * np.sin(2 * np.pi * f * t(rate) + rng.uniform(0, 6.3)) + sig * rng.standard_normal(nb * B) for _ in range(2)], 1)
                r = run(x / 4, rate, 'float')
                res = np.concatenate([r[:, 0:2], r[:, 2:4]])
                report(f'{f:.1f} Hz @ {rate} at {snr_db} dB', np.hstack([res, res]), 0, f, crb(A, sig, rate))
if 'nyq' in which:
    for rate in (48000, 96000):
        for fr in (0.44, 0.45, 0.46, 0.49):
            f = fr * rate + 0.37
            x = np.stack([0.9 * np.sin(2 * np.pi * f * t(rate)), 0.9 * np.sin(2 * np.pi * f * t(rate) + 1)], 1)
            r = run(x, rate); report(f'clean {fr}x rate @ {rate}', r, 0, f)
if 'sub' in which:
    for f in (2.0, 2.3, 3.1, 5.7):
        x = np.stack([0.5 * np.sin(2 * np.pi * f * t(48000) + 0.3) + 1e-3 * rng.standard_normal(nb * B), 0.5 * np.sin(2 * np.pi * f * t(48000) + 2) + 1e-3 * rng.standard_normal(nb * B)], 1)
        r = run(x, 48000); report(f'{f} Hz @48000, 54 dB', r, 0, f)
if 'bits' in which:
    f = 1000.7; a = 10 ** (-60 / 20); s = 10 ** (-110 / 20)
    x = np.stack([a * np.sin(2 * np.pi * f * t(48000)) + s * rng.standard_normal(nb * B)] * 2, 1)
    for kind in ('pcm16', 'pcm24', 'float'):
        r = run(x, 48000, kind); report(f'-60 dBFS over -110 dBFS, {kind}', r, 0, f, crb(a, s, 48000))
    a = 10 ** (-90 / 20)
    x = np.stack([a * np.sin(2 * np.pi * f * t(48000)) + s * rng.standard_normal(nb * B)] * 2, 1)
    for kind in ('pcm16', 'pcm24'):
        r = run(x, 48000, kind); report(f'-90 dBFS over -110 dBFS, {kind}', r, 0, f)
if 'spur' in which:
    f = 1000.7
    spurs = eval(os.environ['SPURS']) if 'SPURS' in os.environ else ((8, -60), (4, -60), (2.5, -40), (12, -20), (-6, -50), (1.3, -60))
    for off, lvl in spurs:
        x = np.stack([0.5 * np.sin(2 * np.pi * f * t(48000)) + 0.5 * 10 ** (lvl / 20) * np.sin(2 * np.pi * (f + off) * t(48000) + ph) + 1e-4 * rng.standard_normal(nb * B) for ph in (0.4, 2.2)], 1)
        r = run(x, 48000, 'float'); res = np.concatenate([r[:, 0:2], r[:, 2:4]]); report(f'spur {lvl} dB {off} Hz off', np.hstack([res, res]), 0, f)
if 'noise' in which:
    n = nb * B
    for name, gen in (('white', lambda: rng.standard_normal(n)), ('pink', lambda: pink(n)), ('brown', lambda: brown(n)),
                      ('band 20 Hz @1k', lambda: band(n, 48000, 1000, 20)), ('band 2 Hz @45', lambda: band(n, 48000, 45, 2))):
        x = np.stack([gen(), gen()], 1) * 0.1
        # A band's readings are judged against its centre as well.
        centre = {'band 20 Hz @1k': 1000, 'band 2 Hz @45': 45}.get(name)
        r = run(x, 48000, 'float'); res = np.concatenate([r[:, 0:2], r[:, 2:4]]); report(f'{name} noise alone', np.hstack([res, res]), 0, centre)
if 'drop' in which:
    f = 1000.7
    x = np.stack([0.5 * np.sin(2 * np.pi * f * t(48000)) + 5e-3 * rng.standard_normal(nb * B)] * 2, 1)
    for b in range(nb):
        s0 = b * B + rng.integers(500, 11000); x[s0:s0 + 256, :] = 0
    r = run(x, 48000); report('256 zeros in every block, 40 dB', r, 0, f)
    # A tone of a period and a quarter a block, a click or a gap near a block's end.
    f = 20.3
    for what, snr in (('click', 40), ('gap', 40), ('gap', 20)):
        sd = 0.5 / np.sqrt(2) * 10 ** (-snr / 20)
        x = np.stack([0.5 * np.sin(2 * np.pi * f * t(192000) + 0.3) + sd * rng.standard_normal(nb * B)] * 2, 1)
        for b in range(nb):
            edge = b * B + (rng.integers(0, 1200) if b % 2 else B - rng.integers(1, 1200))
            if what == 'click': x[edge, :] += 1.5
            else: x[max(b * B, edge - 128):edge + 128, :] = 0
        r = run(x, 192000, 'float'); report(f'{what} near a block end, 20.3 Hz @192000, {snr} dB', r, 0, f)
if 'harm' in which:
    for rate, f, duty, snr in ((48000, 1000.3, 0.5, 60), (48000, 97.3, 0.1, 40), (192000, 97.3, 0.1, 40), (48000, 50.2, 0.01, 60), (192000, 1234.5, 0.01, 60), (48000, 440.1, 0.25, 80)):
        ph = (f * t(rate)) % 1.0
        p = np.where(ph < duty, 0.5, -0.5); p = p - p.mean()
        x = np.stack([p + 0.5 * 10 ** (-snr / 20) * rng.standard_normal(nb * B), p + 0.5 * 10 ** (-snr / 20) * rng.standard_normal(nb * B)], 1)
        r = run(x, rate, 'float'); res = np.concatenate([r[:, 0:2], r[:, 2:4]])
        report(f'pulse {f} Hz duty {duty} @{rate} {snr} dB', np.hstack([res, res]), 0, f)
if 'low' in which:
    for rate, fs in ((192000, (16, 18, 20, 22, 25, 28, 31, 35, 45)), (48000, (4, 5, 6, 7, 8, 10, 12))):
        for f in fs:
            for snr_db in (-10, 20, 60):
                a = 0.25; sig = a / np.sqrt(2) * 10 ** (-snr_db / 20)
                x = np.stack([a * np.sin(2 * np.pi * f * t(rate) + ph) + sig * rng.standard_normal(nb * B) for ph in (0.3, 1.9)], 1)
                r = run(x, rate, 'float'); res = np.concatenate([r[:, 0:2], r[:, 2:4]])
                report(f'sine {f} Hz @{rate} {snr_db} dB', np.hstack([res, res]), 0, f, crb(a, sig, rate))
            x = np.stack([0.3 * np.sin(2 * np.pi * f * t(rate) + ph) for ph in (0.3, 1.9)], 1)
            r = run(x, rate); res = np.concatenate([r[:, 0:2], r[:, 2:4]])
            report(f'sine {f} Hz @{rate} clean 16-bit', np.hstack([res, res]), 0, f)
if 'waves' in which:
    def limited(f, rate, duty):
        x = np.zeros(nb * B); m = 1
        while m * f < rate / 2:
            x += np.sin(np.pi * m * duty) / m * np.cos(2 * np.pi * m * f * t(rate) - np.pi * m * duty); m += 1
        return 0.4 * x / np.abs(x).max()
    def naive(f, rate, duty):
        p = np.where((f * t(rate)) % 1.0 < duty, 0.4, -0.4); return p - p.mean()
    for kind, make, duties in (('naive', naive, (0.5, 0.25, 0.1, 0.01)), ('limited', limited, (0.5, 0.25, 0.1))):
        for rate in (192000, 96000, 48000):
            for f in (30.3, 50.3, 75.1, 97.3, 150.7, 400.3, 1000.7):
                for duty in duties:
                    p = make(f, rate, duty)
                    for snr_db in (None, 40):
                        x = np.stack([p, p], 1)
                        if snr_db: x = x + np.sqrt(np.mean(p ** 2)) * 10 ** (-snr_db / 20) * rng.standard_normal(x.shape)
                        r = run(x, rate, 'pcm16' if snr_db is None else 'float'); res = np.concatenate([r[:, 0:2], r[:, 2:4]])
                        report(f'{kind} {duty} {f} Hz @{rate} {snr_db or "clean"}', np.hstack([res, res]), 0, f)
