#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus with mkpackage: a normal package, an
empty table, the shortcut run at the end of the table, code-page names, and
one package of each damaged kind. Usage: make_corpus.py MKPACKAGE [OUT_FOLDER]"""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "system"))
from harness import build_package  # noqa: E402
from scenarios import CODE_PAGE, SCENARIOS, SMALL, STANDARD, Package, text  # noqa: E402

SEEDS = {
    "normal": Package(STANDARD),
    "empty-table": Package([], raw=b"\0"),
    "shortcuts-at-end": Package([("a", 1, "-"), ("a\\b.txt", 2, text(b"b")),
                                 ("kelvo320.lnk", 2, text(b"L1")), ("x.lnk", 0, text(b"L2")),
                                 ("y.lnk", 0, text(b"L3"))], options=["--short-terminator"]),
    "small": Package(SMALL),
}
# Every damaged package of the system scenarios, and each name refused for
# what Windows would make of it.
for scenario in SCENARIOS:
    for kind in ("damaged: ", "refused name: "):
        if scenario.name.startswith(kind):
            seed = scenario.name[len(kind):].replace(" ", "-").replace(",", "")
            SEEDS[("refused-" if kind != "damaged: " else "") + seed] = scenario.packages["kelvo.dat"]
SEEDS["code-page-1252"] = Package(CODE_PAGE)


def main():
    mkpackage = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, package in sorted(SEEDS.items()):
        build_package(mkpackage, package, os.path.join(out, name))


if __name__ == "__main__":
    main()
