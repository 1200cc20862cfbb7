"""zasfile reading every member of an archive held in different places, side
by side in one run: from its path (the baseline), from an io.BytesIO (the
library reads the bytes in memory), from an open file (os.pread through the
read callback) and from a file object with only seek and read (under a
lock, through the callback). Medians of several runs, each reading every
member whole, and their ratios to the path's.

    python3 bench/python_sources.py [ARCHIVE] [--runs N] [--compress]

Without ARCHIVE a synthetic one is made in a temporary folder: 400 files of
text, tile-like runs and noise, 24 MiB in all (--compress: stored as LZSS
blocks). Needs zasfile importable and its library ($ZASFILE_LIBRARY, e.g.
build/default/src/api/libzas.so.1 with PYTHONPATH=python)."""
import io
import os
import random
import statistics
import sys
import tempfile
import time

import zasfile


class SeekingOnly(io.RawIOBase):
    """A file object without fileno() and getvalue(): read through seek and read."""

    def __init__(self, path):
        super().__init__()
        self.inner = open(path, "rb")

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, buffer):
        return self.inner.readinto(buffer)

    def seek(self, offset, whence=io.SEEK_SET):
        return self.inner.seek(offset, whence)

    def close(self):
        self.inner.close()
        super().close()


def make_archive(path, compress):
    generator = random.Random(5)
    with zasfile.ZasFile(path, "w", compress=compress) as archive:
        for number in range(400):
            kind = number % 3
            size = 20_000 + (number * 7919) % 100_000
            if kind == 0:
                content = (b"Tarrow harbour district, spring patch %d\n" % number) * (size // 40)
            elif kind == 1:
                content = bytes(generator.choice(b"~~~~..##TT") for _ in range(size // 4)) * 4
            else:
                content = bytes(generator.getrandbits(8) for _ in range(size))
            archive.writestr("data/%02d/file%03d.bin" % (number % 17, number), content)


def read_all(archive):
    total = 0
    for info in archive.infolist():
        total += len(archive.read(info))
    return total


def main():
    arguments = sys.argv[1:]
    runs = 9
    if "--runs" in arguments:
        at = arguments.index("--runs")
        runs = int(arguments[at + 1])
        del arguments[at:at + 2]
    compress = "--compress" in arguments
    arguments = [argument for argument in arguments if argument != "--compress"]
    with tempfile.TemporaryDirectory() as folder:
        path = arguments[0] if arguments else os.path.join(folder, "bench.zas")
        if not arguments:
            make_archive(path, compress)
        with open(path, "rb") as file:
            content = file.read()
        with zasfile.ZasFile(path) as archive:
            expected = read_all(archive)
            members = len(archive.infolist())
        print("zasfile on libzas %s; %s: %d members, %d bytes, %d bytes stored" %
              (zasfile.library_version(), path if arguments else "synthetic archive" + (" (LZSS)" if compress else ""),
               members, expected, len(content)))

        def from_path():
            return zasfile.ZasFile(path), None

        def from_bytesio():
            return zasfile.ZasFile(io.BytesIO(content)), None

        def from_open_file():
            file = open(path, "rb")
            return zasfile.ZasFile(file), file

        def from_seeking_object():
            file = SeekingOnly(path)
            return zasfile.ZasFile(file), file

        cases = [("path", from_path), ("io.BytesIO", from_bytesio), ("open file", from_open_file),
                 ("seek+read", from_seeking_object)]
        times = {label: [] for label, _ in cases}
        # Interleaved, so that a busy moment of the machine falls on all alike.
        for _ in range(runs):
            for label, opening in cases:
                start = time.perf_counter()
                archive, file = opening()
                with archive:
                    total = read_all(archive)
                if file is not None:
                    file.close()
                times[label].append(time.perf_counter() - start)
                assert total == expected, label
        base = statistics.median(times["path"])
        print("read every member (median of %d runs; ratio to the path)" % runs)
        for label, _ in cases:
            median = statistics.median(times[label])
            print("  %-12s %9.4f s   ratio %.2f" % (label, median, median / base))


if __name__ == "__main__":
    main()
