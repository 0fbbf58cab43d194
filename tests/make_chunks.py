#!/usr/bin/env python3
"""Writes a set of eight sample chunk files for quorvane-join.

Each chunk holds pseudo-random bytes (the same on every run), starts with the
bytes a text-mode stream would change (CR, LF, 0x1A, 0x00) and has a CR as the
last byte the archive takes from it. By default every chunk is a little longer
than its byte count, so only its leading bytes belong in the archive.

    make_chunks.py DIR [--exact]
"""
import argparse
import os
import random

# Chunk files in joining order, with the number of bytes the archive takes.
CHUNKS = [
    ("lemon.cnk", 3_887_352),
    ("banana.cnk", 3_665_433),
    ("grape.cnk", 3_933_097),
    ("kiwi.cnk", 3_734_567),
    ("apple.cnk", 3_576_216),
    ("melon.cnk", 3_665_544),
    ("orange.cnk", 3_818_777),
    ("pear.cnk", 1_305_333),
]
ARCHIVE_SIZE = 27_586_319
TEXT_MODE_BYTES = b"\r\n\x1a\x00\n\r\r\n\x1a"


def chunk_data(index, name, count, exact=False):
    """The content of one sample chunk, `count` bytes plus an unused tail."""
    tail = 0 if exact else 1000 + 37 * index
    data = bytearray(random.Random(name).randbytes(count + tail))
    data[: len(TEXT_MODE_BYTES)] = TEXT_MODE_BYTES
    data[count - 1] = 0x0D
    if tail:
        data[count] = 0x0A
    return bytes(data)


def write_chunks(directory, exact=False):
    """Writes all eight chunks into `directory`; returns {name: content}."""
    os.makedirs(directory, exist_ok=True)
    chunks = {}
    for index, (name, count) in enumerate(CHUNKS):
        chunks[name] = chunk_data(index, name, count, exact)
        with open(os.path.join(directory, name), "wb") as out:
            out.write(chunks[name])
    return chunks


def read_chunks(directory):
    """Reads the eight chunks from `directory`; returns {name: content}."""
    chunks = {}
    for name, _ in CHUNKS:
        with open(os.path.join(directory, name), "rb") as source:
            chunks[name] = source.read()
    return chunks


def expected_archive(chunks):
    """The archive the program must build from the given chunk contents."""
    return b"".join(chunks[name][:count] for name, count in CHUNKS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--exact", action="store_true",
                        help="make every chunk exactly as long as its byte count")
    args = parser.parse_args()
    write_chunks(args.directory, args.exact)


if __name__ == "__main__":
    main()
