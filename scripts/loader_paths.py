"""What the system's loader takes for a program or a library besides the
file itself, read from the file's own bytes: a script's interpreter (its
"#!" line), an ELF file's interpreter (PT_INTERP), the libraries it needs
(DT_NEEDED) and the folders its RPATH and RUNPATH name, where the loader
looks for them before the system's own. The release tools hold each of these to the same
rule as the file, so that a module or an mkpackage of root's cannot load a
library another user put in a folder of hers.

Run by Debian's own Python (/usr/bin/python3).
"""

import os
import struct

# The most of a file read to find these: an ELF file's headers and its
# dynamic section's strings lie well within it for any module or tool.
HEADER_LIMIT = 64 * 1024 * 1024
SHEBANG_LIMIT = 256
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NULL, DT_NEEDED, DT_STRTAB, DT_RPATH, DT_RUNPATH = 0, 1, 5, 15, 29


class Unreadable(Exception):
    """The file claims to be an ELF file, but its headers cannot be read."""


def _read_at(fd, offset, size):
    data = os.pread(fd, size, offset)
    if len(data) != size:
        raise Unreadable("its headers run past the file")
    return data


def interpreter_of_script(fd):
    """The program a "#!" line names, or None for a file that has none."""
    head = os.pread(fd, SHEBANG_LIMIT, 0)
    if not head.startswith(b"#!"):
        return None
    line = head[2:].split(b"\n", 1)[0].strip()
    words = line.split()
    return os.fsdecode(words[0]) if words else ""


def _elf_layout(fd):
    """(format for addresses, program headers as (type, offset, vaddr,
    filesz)) of an ELF file, or None when the file is no ELF file."""
    ident = os.pread(fd, 16, 0)
    if len(ident) < 16 or ident[:4] != b"\x7fELF":
        return None
    if ident[5] != 1:
        raise Unreadable("it is not a little-endian ELF file")
    wide = ident[4] == 2
    if wide:
        phoff, = struct.unpack("<Q", _read_at(fd, 0x20, 8))
        phentsize, phnum = struct.unpack("<HH", _read_at(fd, 0x36, 4))
        entry = "<IIQQQQQQ"
    else:
        phoff, = struct.unpack("<I", _read_at(fd, 0x1C, 4))
        phentsize, phnum = struct.unpack("<HH", _read_at(fd, 0x2A, 4))
        entry = "<IIIIIIII"
    if phentsize < struct.calcsize(entry) or phoff + phentsize * phnum > HEADER_LIMIT:
        raise Unreadable("its program headers are not where they can be")
    headers = []
    for index in range(phnum):
        fields = struct.unpack(entry, _read_at(fd, phoff + index * phentsize,
                                               struct.calcsize(entry)))
        if wide:
            kind, _, offset, vaddr, _, filesz = fields[:6]
        else:
            kind, offset, vaddr, _, filesz = fields[:5]
        headers.append((kind, offset, vaddr, filesz))
    return ("<qQ" if wide else "<iI"), headers


def _file_offset(headers, address):
    """Where in the file the loaded address lies, by the PT_LOAD headers."""
    for kind, offset, vaddr, filesz in headers:
        if kind == PT_LOAD and vaddr <= address < vaddr + filesz:
            return offset + address - vaddr
    raise Unreadable("its dynamic strings lie outside what is loaded")


def _string_at(fd, offset):
    data = os.pread(fd, 4096, offset)
    end = data.find(b"\0")
    if end < 0:
        raise Unreadable("a string of its dynamic section does not end")
    return os.fsdecode(data[:end])


def _dynamic_entries(fd, pair, headers):
    """The (tag, value) entries of an ELF file's dynamic section, read where
    the loader reads it: at the address PT_DYNAMIC names, in the file as
    the PT_LOAD headers map it (not at PT_DYNAMIC's own offset, which the
    loader never reads)."""
    dynamic = [(vaddr, filesz) for kind, _, vaddr, filesz in headers if kind == PT_DYNAMIC]
    if not dynamic:
        return []
    if len(dynamic) > 1:
        raise Unreadable("it has more than one dynamic section")
    vaddr, filesz = dynamic[0]
    start, size = _file_offset(headers, vaddr), struct.calcsize(pair)
    entries = []
    for index in range(min(filesz, HEADER_LIMIT) // size):
        tag, value = struct.unpack(pair, _read_at(fd, start + index * size, size))
        if tag == DT_NULL:
            break
        entries.append((tag, value))
    return entries


def elf_loading(fd):
    """What the loader takes with an ELF file, as {"interpreter": path or
    None, "rpath": [...], "runpath": [...], "needed": [...]} (the folders
    as written, $ORIGIN and all), or None when the file is no ELF file."""
    layout = _elf_layout(fd)
    if layout is None:
        return None
    pair, headers = layout
    found = {"interpreter": None, "rpath": [], "runpath": [], "needed": []}
    for kind, offset, _, filesz in headers:
        if kind == PT_INTERP:
            found["interpreter"] = os.fsdecode(
                _read_at(fd, offset, min(filesz, 4096)).split(b"\0")[0])
    entries = _dynamic_entries(fd, pair, headers)
    tables = [value for tag, value in entries if tag == DT_STRTAB]
    named = [(tag, value) for tag, value in entries if tag in (DT_NEEDED, DT_RPATH, DT_RUNPATH)]
    if named and len(tables) != 1:
        raise Unreadable("it names libraries but has no one string table")
    for tag, value in named:
        text = _string_at(fd, _file_offset(headers, tables[0] + value))
        if tag == DT_NEEDED:
            found["needed"].append(text)
        else:
            found["rpath" if tag == DT_RPATH else "runpath"] += text.split(":")
    return found


def expanded_folder(folder, origin):
    """A folder of RPATH or RUNPATH as the loader takes it: $ORIGIN (or
    ${ORIGIN}) the file's own folder, an empty entry the working folder;
    None for one that names $LIB or $PLATFORM, which the loader fills in
    by the machine."""
    if folder == "":
        return "."
    for name in ("$ORIGIN", "${ORIGIN}"):
        folder = folder.replace(name, origin)
    if "$" in folder:
        return None
    return folder
