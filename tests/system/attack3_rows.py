#!/usr/bin/env python3
"""The fourth round's rows of release_tools_test.py alone (attack3), for a
quick run as root: her checkout, her --mkpackage, her signing files, a
file of the game she holds open, and group listing. Each row is printed
ok or FAIL with its failures; exit 1 when any failed.

usage: attack3_rows.py --mkpackage PATH [ROW...]"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_test  # noqa: E402
import release_tools_test as t  # noqa: E402
from wine_driver import report  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    args.mkpackage = os.path.abspath(args.mkpackage)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="veltrane-attack3-") as scratch:
        os.chmod(scratch, 0o755)
        authority = os.path.join(scratch, "authority")
        release_test.make_authority(authority)
        env = dict(os.environ, VELTRANE_BUILD=os.path.join(scratch, "builds"))
        rows = [("checkout", "a checkout she may change",
                 lambda: t.her_checkout_failures(args, authority, scratch, env)),
                ("mkpackage", "an --mkpackage she chose or may write",
                 lambda: t.her_mkpackage_failures(args, scratch, env)),
                ("signing", "signing files and a PKCS#11 module she can change",
                 lambda: t.her_signing_file_failures(args, authority, scratch, env)),
                ("open-writer", "a file of the game she holds open to write",
                 lambda: t.her_open_writer_failures(args, scratch, env)),
                ("groups", "a group another account has as its own",
                 t.group_listing_failures)]
        for key, label, failures in rows:
            if not args.rows or key in args.rows:
                failed += report(label, failures())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
