#!/usr/bin/env python3
"""Generates a benchmark game tree with a fixed seed, its package and its tar.

Shapes:
  game   about 200 folders up to 4 levels deep and 4,000 files from 0 bytes to
         8 MiB, mostly small and a few large, about 480 MiB in all (sizes
         are scaled to 512 MiB, then the largest are cut to 8 MiB);
  small  20,000 files of 1-4 KiB in 200 folders, for per-file overhead;
  large  six files of 256 MiB in two folders (1.5 GiB), for the cost of
         the bytes themselves, the package's memory above all.
A scale below 1 shrinks each (the quick mode). Names keep to the package's
15 characters. Writes OUT/tree/, OUT/kelvo.dat and OUT/tree.tar.
"""

import argparse
import os
import random
import shutil
import subprocess

ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789"
MIB = 1 << 20


def folder_layout(rng, count, max_depth):
    """Folder paths (tuples of 2-character names), parents before children."""
    folders = []
    while len(folders) < count:
        depth_ok = [f for f in folders if len(f) < max_depth]
        parent = () if not depth_ok or rng.random() < 0.08 else rng.choice(depth_ok)
        name = rng.choice(ALPHABET) + rng.choice(ALPHABET)
        child = parent + (name,)
        if child not in folders:
            folders.append(child)
    return folders


def file_name(rng, folder, index):
    room = 15 - (len("\\".join(folder)) + 1 if folder else 0)
    stem = "f%x" % index
    ext = rng.choice([".dat", ".bmp", ".wav", ".map", ".txt", ""])
    name = stem + ext
    if len(name) > room:
        name = (stem + ext)[:room] if len(stem) <= room else stem[-room:]
    return name.rstrip(".")  # a cut extension must not leave a trailing dot


def game_sizes(rng, count, total):
    sizes = []
    large = max(1, count // 70)
    for i in range(count):
        if i < large:
            sizes.append(rng.randint(2 * MIB, 8 * MIB))
        elif rng.random() < 0.03:
            sizes.append(0)
        else:
            sizes.append(int(2 ** rng.uniform(6, 17.5)))
    scale = total / float(sum(sizes))
    sizes = [min(8 * MIB, int(s * scale)) for s in sizes]
    rng.shuffle(sizes)
    return sizes


def generate(shape, scale, seed, out, mkpackage):
    rng = random.Random(seed)
    if shape == "game":
        folders = folder_layout(rng, max(4, int(200 * scale)), 4)
        count = max(20, int(4000 * scale))
        sizes = game_sizes(rng, count, 512 * MIB * scale)
    elif shape == "large":
        return generate_large(rng, scale, out, mkpackage)
    else:
        folders = folder_layout(rng, max(4, int(200 * scale)), 2)
        count = max(100, int(20000 * scale))
        sizes = [rng.randint(1024, 4096) for _ in range(count)]
    places = [()] + folders
    tree = fresh_tree(out, folders)
    files = 0
    used = set()
    for index, size in enumerate(sizes):
        folder = rng.choice(places)
        name = file_name(rng, folder, index)
        relative = folder + (name,)
        if relative in used:
            continue
        used.add(relative)
        path = os.path.join(tree, *relative)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        files += 1
    return len(folders), files, package_and_tar(out, tree, mkpackage)


def fresh_tree(out, folders):
    """OUT/tree, emptied, with the folders made."""
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    for folder in folders:
        os.makedirs(os.path.join(tree, *folder))
    return tree


def generate_large(rng, scale, out, mkpackage):
    """Six files of 256 MiB (scaled), three in each of two folders, each
    written a MiB at a time."""
    folders = [("d0",), ("d1",)]
    tree = fresh_tree(out, folders)
    size = int(256 * MIB * scale)
    for index in range(6):
        with open(os.path.join(tree, "d%d" % (index % 2), "big%d.bin" % index), "wb") as f:
            for start in range(0, size, MIB):
                f.write(rng.randbytes(min(MIB, size - start)))
    return len(folders), 6, package_and_tar(out, tree, mkpackage)


def package_and_tar(out, tree, mkpackage):
    """OUT/kelvo.dat (with a shortcut run outside the tree) and OUT/tree.tar
    of the tree; the package's size."""
    # The shortcut run lies outside the tree: the installer only unpacks it
    # on a yes, and the benchmark answers no.
    shortcuts = []
    for name in ("kelvo320.lnk", "readme.lnk", "uninst.lnk"):
        shortcuts += ["--shortcut", os.path.join(out, name)]
        with open(shortcuts[-1], "wb") as f:
            # A shell link's header (its size, 0x4C, and class id), then
            # the name: mkpackage takes only what starts as a shortcut does.
            f.write(b"L\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46" +
                    bytes(0x4C - 20) + name.encode())
    subprocess.run([mkpackage, "--tree", tree, *shortcuts, os.path.join(out, "kelvo.dat")],
                   check=True)
    subprocess.run(["tar", "-cf", os.path.join(out, "tree.tar"), "-C", tree, "."], check=True)
    return os.path.getsize(os.path.join(out, "kelvo.dat"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shape", choices=["game", "small", "large"])
    parser.add_argument("out")
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=1998)
    args = parser.parse_args()
    print(generate(args.shape, args.scale, args.seed, args.out, args.mkpackage))


if __name__ == "__main__":
    main()
