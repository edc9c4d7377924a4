"""The uninstall list as mkpackage_uninstaller_test.py reads it, read here
on its own from the format's description (uninstaller/uninstall_list.h),
and the damaged lists --check must refuse, each with what it must say."""

import hashlib
import struct

HEADER = b"Veltrane uninstall list 1"


def table(path):
    """A package's table: (name, flags, offset, size) for each entry."""
    entries = []
    with open(path, "rb") as f:
        while True:
            record = f.read(28)
            if len(record) < 28 or record[0] == 0:
                return entries
            offset, size, flags = struct.unpack("<III", record[16:])
            entries.append((record[:16].split(b"\0")[0], flags, offset, size))


def table_rows(path):
    """A package's entries as (name, flags, content), in table order."""
    rows = []
    with open(path, "rb") as f:
        for name, flags, offset, size in table(path):
            f.seek(offset)
            rows.append((name, flags, f.read(size)))
    return rows


def entry_content(path, wanted):
    """The content of the first entry named wanted, alone."""
    with open(path, "rb") as f:
        for name, flags, offset, size in table(path):
            if name == wanted:
                f.seek(offset)
                return f.read(size)
    return b""


def list_items(content):
    """The items of a whole list, as (kind, size, SHA-256, places, name),
    the header and "end" required; [] for anything else."""
    lines = content.split(b"\n")
    if lines[0] != HEADER or lines[-2:] != [b"end", b""]:
        return []
    items = []
    for line in lines[1:-2]:
        kind, _, rest = line.partition(b" ")
        if kind == b"folder":
            items.append(("folder", None, None, None, rest))
            continue
        size, digest, rest = rest.split(b" ", 2)
        places = None
        if kind == b"shortcut":
            places, rest = rest.split(b" ", 1)
            places = places.decode()
        items.append((kind.decode(), int(size), digest.decode(), places, rest))
    return items


def damaged_list_cases(rows):
    """(label, rows, what --check says) for each damage done to the list of
    a sound package's rows: the list cut short, a digest changed, an item
    missing or added, a name that leaves the folder, CRLF, more after
    "end", and the program or the list alone or changed."""
    names = [name for name, flags, content in rows]
    at, program = names.index(b"uninstal.lst"), names.index(b"uninstal.exe")
    lines = rows[at][2].decode("cp1252").split("\n")[:-1]
    n = next(i for i, line in enumerate(lines) if line.endswith(" maps\\level2.map"))
    m = next(i for i, line in enumerate(lines) if line.endswith(" uninstal.exe"))

    def listing(text):
        changed = list(rows)
        changed[at] = (b"uninstal.lst", rows[at][1], text.encode("cp1252"))
        return changed

    def whole(kept):
        return "\n".join(kept) + "\n"

    differs = "entry %d 'uninstal.lst': the uninstall list differs from the table at line " % at
    flipped = lines[n][:10] + ("1" if lines[n][10] == "0" else "0") + lines[n][11:]
    upward = lines[n].rsplit(" ", 1)[0] + " ..\\level2.map"
    extra = "file 3 " + "0" * 64 + " saves\\x.sav"
    bigger = rows[program][2] + b"x"
    swapped = list(rows)
    swapped[program] = (b"uninstal.exe", rows[program][1], bigger)
    return [
        ("cut after a line", listing(whole(lines[:n])),
         differs + "%d: the list ends there, the table calls for '%s'" % (n + 1, lines[n])),
        ("cut inside a line", listing(whole(lines[:n]) + lines[n][:20]),
         differs + "%d: the list says '%s' with no line feed after it, the table calls for "
         "'%s'" % (n + 1, lines[n][:20], lines[n])),
        ("a digest changed", listing(whole(lines[:n] + [flipped] + lines[n + 1:])),
         differs + "%d: the list says '%s', the table calls for '%s'; the uninstaller removes "
         "exactly what the list names" % (n + 1, flipped, lines[n])),
        ("an item missing", listing(whole(lines[:n] + lines[n + 1:])),
         differs + "%d: the list says '%s', the table calls for '%s'" % (
             n + 1, lines[n + 1], lines[n])),
        ("an item added", listing(whole(lines[:-1] + [extra, "end"])),
         differs + "%d: the list says '%s', the table calls for 'end'" % (len(lines), extra)),
        ("a name with ..", listing(whole(lines[:n] + [upward] + lines[n + 1:])),
         differs + "%d: the list says '%s', the table calls for '%s'; the uninstaller refuses "
         "it at line %d: name leaves its folder" % (n + 1, upward, lines[n], n + 1)),
        ("CRLF", listing(whole(lines).replace("\n", "\r\n")),
         differs + "1: the list says '%s\\x0D', the table calls for '%s'" % (
             lines[0], lines[0])),
        ("more after end", listing(whole(lines + ["end"])),
         differs + "%d: the list says 'end', the table calls for nothing more" % (
             len(lines) + 1)),
        ("the uninstaller changed", swapped,
         differs + "%d: the list says '%s', the table calls for 'file %d %s uninstal.exe'" % (
             m + 1, lines[m], len(bigger), hashlib.sha256(bigger).hexdigest())),
        ("the list without the uninstaller", rows[:program] + rows[program + 1:],
         "entry %d 'uninstal.lst': the uninstall list without the uninstaller: no entry "
         "writes the file uninstal.exe" % (at - (program < at))),
        ("the uninstaller without its list", rows[:at] + rows[at + 1:],
         "entry %d 'uninstal.exe': the uninstaller without its list: no entry writes the "
         "file uninstal.lst" % (program - (at < program))),
    ]
