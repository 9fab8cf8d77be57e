"""Resident memory over 1,000 renders of mixed sizes in one process, and after it has been idle.

Scatters of 10^3, 10^4, 10^5 and 10^6 points (the larger ones less often) into outputs of 256 x 256
up to 2048 x 1024, in sequence and in bursts of 2-8 requests side by side, one seed, no
GLIBC_TUNABLES of its own. Prints the process's resident memory every 100 renders and its peak,
then after 65 s idle (longer than the runtime keeps a draw lane's room and the spare column
buffers). Goals: resident memory settles (after render 1,000 within 10% of after render 500),
and what the library keeps between requests goes back once it is idle (resident after the idle
wait well below the peak).

    /usr/bin/python3 bench/bench_memory_mixed.py [--renders 1000]
"""

import argparse
import asyncio
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import varnu._internal as m  # noqa: E402

COUNTS = (1_000, 10_000, 100_000, 1_000_000)
WEIGHTS = (4, 4, 2, 1)
SIZES = ((256, 256), (512, 512), (1024, 1024), (2048, 1024))


def resident_mb():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmRSS"].split()[0]) / 1024.0, int(fields["VmHWM"].split()[0]) / 1024.0


def documents(rng):
    columns = {}
    for n in COUNTS:
        columns[n] = ([rng.random() for _ in range(n)], [rng.random() for _ in range(n)],
                      [rng.randrange(10) for _ in range(n)])
    return columns


def document(columns, n, width, height):
    x, y, codes = columns[n]
    return dict(plot_type="LayeredPlot", width=width, height=height, aspect_ratio_mode="Ignore", plot_params={
        "layers": [{"layer_type": "PointLayer", "layer_params": {
            "layer_id": "p", "position_x": {"dtype": "Float32", "values": x},
            "position_y": {"dtype": "Float32", "values": y},
            "point_radius": {"size_mode": "UniformSize", "size_params": 2.0},
            "fill_color": {"color_mode": "Categorical", "color_params": {
                "codes": {"dtype": "Int32", "values": codes}, "colormap": "Tableau10"}}}}]})


async def run(renders):
    rng = random.Random(7)
    columns = documents(rng)
    base, _ = resident_mb()
    print(f"before the first render: {base:.0f} MB resident")
    done, at_500 = 0, None
    started = time.perf_counter()
    while done < renders:
        together = 1 if rng.random() < 0.6 else rng.randint(2, 8)
        together = min(together, renders - done)
        batch = []
        for _ in range(together):
            n = rng.choices(COUNTS, WEIGHTS)[0]
            width, height = rng.choice(SIZES)
            batch.append(m.render_py(**document(columns, n, width, height)))
        await asyncio.gather(*batch)
        before, done = done, done + together
        if done // 100 != before // 100:
            rss, peak = resident_mb()
            if done >= 500 and at_500 is None:
                at_500 = rss
            print(f"after {done:>5} renders: {rss:6.0f} MB resident, peak {peak:6.0f} MB"
                  f" ({time.perf_counter() - started:.0f} s)")
    last, peak = resident_mb()
    await asyncio.sleep(65)
    idle, _ = resident_mb()
    print(f"after 65 s idle: {idle:.0f} MB resident (peak {peak:.0f} MB)")
    if at_500:
        print(f"settles: after render {done} {last / at_500:.2f} of after render 500 (goal <= 1.10)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--renders", type=int, default=1000)
    asyncio.run(run(parser.parse_args().renders))


if __name__ == "__main__":
    main()
