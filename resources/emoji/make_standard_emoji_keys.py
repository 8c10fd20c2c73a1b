#!/usr/bin/env python3
"""Writes standard-emoji-keys.txt, the table of standard emoji and their
Noto image keys that the program carries inside it.

Run once by hand when the table should move to a newer emoji release:

    npm pack emoji-datasource@15.1.2
    python3 make_standard_emoji_keys.py emoji-datasource-15.1.2.tgz > standard-emoji-keys.txt

The package is pinned by version and digest; emoji added after 15.1 are left
out, since the image service's path names that release.
"""
import hashlib
import json
import sys
import tarfile

PACKAGE = "emoji-datasource 15.1.2"
DIGEST = "1d142996dcf987d27bee4e98706fb5bfb2bbf4157b1186e78f883aaa695146eb"
NEWEST = (15, 1)


def version(text):
    major, _, minor = text.partition(".")
    return int(major), int(minor or 0)


def sequences(entry):
    yield entry["unified"]
    for variation in (entry.get("skin_variations") or {}).values():
        yield variation["unified"]


def main(path):
    data = open(path, "rb").read()
    if hashlib.sha256(data).hexdigest() != DIGEST:
        sys.exit(f"{path} is not the pinned {PACKAGE} package")
    with tarfile.open(path) as archive:
        entries = json.load(archive.extractfile("package/emoji.json"))
    table = {}
    for entry in entries:
        if version(entry["added_in"]) > NEWEST:
            continue
        for unified in sequences(entry):
            points = [int(p, 16) for p in unified.split("-") if p.upper() != "FE0F"]
            sequence = "".join(chr(p) for p in points)
            table[sequence] = "_".join(f"{p:04x}" for p in points)
    out = sys.stdout
    out.write(f"# {PACKAGE}: emoji up to Unicode 15.1\n")
    out.write("# sequence without U+FE0F\tNoto image key\n")
    for sequence, key in sorted(table.items(), key=lambda item: item[1]):
        out.write(f"{sequence}\t{key}\n")


if __name__ == "__main__":
    main(sys.argv[1])
