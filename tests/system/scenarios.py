"""The system scenarios, shared by the host run and the Windows run under Wine.

Each scenario says how the drive looks before the run, which package files
lie where, what the user answers, and what must follow: the boxes shown, in
order, and the tree under the installer's target folders afterwards. Both
runners build the packages with mkpackage and compare against the same
expectations, so a scenario whose two runs differ fails in one of them.
"""

from dataclasses import dataclass, field

CAPTION = "Veltrane installer"
ASK_INSTALL = "Do you want to install Veltrane ?"
ASK_START_MENU = "Do you want to add Veltrane to the start menu ?"
ASK_DESKTOP = "Do you want to create desktop shortcuts ?"
INSTALLED = "Veltrane succesfully installed to 'c:\\Program Files\\Veltrane\\'"
FINISHED = "Finished"
LOAD_FAILED = "Failed to load a kelvo.dat file"

# The package candidates, as the installer names them, in the order it tries
# them, relative to the start folder.
CANDIDATES = ["kelvo.dat", "backup\\kelvo.dat", "..\\kelvo.dat"]
# Why the host build passed a candidate over, as its note after the box says.
ABSENT = "no such file"
EMPTY = "empty (0 bytes)"
FOLDER = "a folder, not a file"
NOT_A_FILE = "not a regular file (a FIFO or a device)"
DENIED = "not readable: permission denied"
TOO_LARGE = "over the 2147483647 bytes the installer can load"
NOT_RELEASE = "not the package this installer was made for"  # a bound build's


# The checker's words for the rules the damaged packages break.
LEAVES = "name leaves its folder"
OUTSIDE = "content outside the file"
CUT_OFF = "entry cut off by the end of the file"


def refused(problem, entry=None, name=None):
    """The note for a package the installer's checker refuses: its own words
    for the rule broken, and the entry it stopped at when the file holds
    that record whole, named as the terminal shows it."""
    at = "" if entry is None else "entry %d '%s': " % (entry, name)
    return "refused by the installer's checker: %s%s; check it with mkpackage --check" % (
        at, problem)

# The all-users shortcut folders of a prefix as wineboot makes it (and of
# every Windows since XP, under other names), used where the classic
# folders are missing.
WINE_PROGRAMS = "ProgramData/Microsoft/Windows/Start Menu/Programs"
WINE_DESKTOP = "users/Public/Desktop"
WINE_PROGRAMS_PATH = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"

# Folders under drive_c whose whole contents each run compares.
WATCHED = ["Program Files/Veltrane", "windows/start menu", "windows/desktop",
           WINE_PROGRAMS + "/Veltrane", WINE_DESKTOP]
# Of those, the folders a fresh prefix has: emptied between runs, not removed.
PREFIX_OWN = [WINE_DESKTOP]

DIR = "<dir>"  # tree value of a folder
FIFO = "<fifo>"  # tree value of a FIFO
LINK = "<link> "  # tree value of a symbolic link: this, then its target

# Bytes that a text mode would change, and every byte value once.
BINARY = b"\r\n\n\x1a\x00" + bytes(range(256)) + b"\r"
LNK_GAME = b"L\x00\x00\x00\x01\x14\x02\x00game shortcut"
LNK_README = b"L\x00\x00\x00\x01\x14\x02\x00readme shortcut"
LNK_UNINSTALL = b"L\x00\x00\x00\x01\x14\x02\x00uninstall shortcut"


def text(content):
    """mkpackage content for these bytes, every byte escaped."""
    return "text:" + "".join("%%%02X" % b for b in content)


# The standard package: folders and nested folders, a 0-byte file, shared
# content, flags 0 and high flag bits, binary content, and the shortcut run
# starting mid-table, with a later entry of the same name that must never be
# chosen.
STANDARD = [
    ("readme.txt", 2, text(b"Welcome to Veltrane\r\n")),
    ("data", 1, "-"),
    ("data\\maps", 1, "-"),
    ("data\\maps\\m1", 2, text(BINARY)),
    ("data\\empty.bin", 2, "zeros:0"),
    ("data\\copy.bin", 2, "same:3"),
    ("skipped.txt", 0, text(b"flags 0")),
    ("high.bits", 0xFFFFFF00, text(b"no bit in the low byte")),
    ("bit2.txt", 0x06, text(b"bit 2 means nothing")),
    ("kelvo320.lnk", 2, text(LNK_GAME)),
    ("readme.lnk", 0, text(LNK_README)),
    ("uninst.lnk", 0, text(LNK_UNINSTALL)),
    ("after.txt", 2, text(b"after the shortcuts")),
    ("kelvo320.lnk", 0, text(b"a later duplicate, never chosen")),
]

STANDARD_INSTALLED = {
    "Program Files/Veltrane": DIR,
    "Program Files/Veltrane/readme.txt": b"Welcome to Veltrane\r\n",
    "Program Files/Veltrane/data": DIR,
    "Program Files/Veltrane/data/maps": DIR,
    "Program Files/Veltrane/data/maps/m1": BINARY,
    "Program Files/Veltrane/data/empty.bin": b"",
    "Program Files/Veltrane/data/copy.bin": BINARY,
    "Program Files/Veltrane/bit2.txt": b"bit 2 means nothing",
    "Program Files/Veltrane/kelvo320.lnk": LNK_GAME,
    "Program Files/Veltrane/after.txt": b"after the shortcuts",
}
START_MENU = {
    "windows/start menu/programs/Veltrane": DIR,
    "windows/start menu/programs/Veltrane/kelvo320.lnk": LNK_GAME,
    "windows/start menu/programs/Veltrane/readme.lnk": LNK_README,
    "windows/start menu/programs/Veltrane/uninst.lnk": LNK_UNINSTALL,
}
DESKTOP = {
    "windows/desktop": DIR,
    "windows/desktop/kelvo320.lnk": LNK_GAME,
    "windows/desktop/readme.lnk": LNK_README,
}

WINE_START_MENU = {
    WINE_PROGRAMS + "/Veltrane": DIR,
    WINE_PROGRAMS + "/Veltrane/kelvo320.lnk": LNK_GAME,
    WINE_PROGRAMS + "/Veltrane/readme.lnk": LNK_README,
    WINE_PROGRAMS + "/Veltrane/uninst.lnk": LNK_UNINSTALL,
}
WINE_DESKTOP_TREE = {
    WINE_DESKTOP: DIR,
    WINE_DESKTOP + "/kelvo320.lnk": LNK_GAME,
    WINE_DESKTOP + "/readme.lnk": LNK_README,
}

SMALL = [
    ("small.txt", 2, text(b"small package")),
    ("kelvo320.lnk", 0, text(LNK_GAME)),
    ("b.lnk", 0, text(LNK_README)),
    ("c.lnk", 0, text(LNK_UNINSTALL)),
]
SMALL_INSTALLED = {
    "Program Files/Veltrane": DIR,
    "Program Files/Veltrane/small.txt": b"small package",
}

SMALL_DISK = 64 * 1024  # bytes of the small disk's tmpfs
TOO_LARGE_FOR_32_BITS = 2000000000  # a valid package size, below 2**31 - 1

BASE_DRIVE = ["Program Files", "windows"]
# The classic layout: a start menu under the Windows folder.
FULL_DRIVE = BASE_DRIVE + ["windows/start menu", "windows/start menu/programs"]
# What wineboot makes: no classic folders, the all-users ones instead.
WINE_DRIVE = BASE_DRIVE + [WINE_PROGRAMS, WINE_DESKTOP]
# Folders a Wine runner moves aside when a scenario wants them missing.
SYSTEM_FOLDERS = BASE_DRIVE + [WINE_PROGRAMS, WINE_DESKTOP]


def ask(text_):
    return ("ask", text_)


def show(text_):
    return ("show", text_)


def merged(*trees):
    result = {}
    for tree in trees:
        result.update(tree)
    return result


@dataclass
class Package:
    rows: list
    options: list = field(default_factory=list)  # mkpackage options
    raw: bytes = None  # exact file bytes instead of rows
    sparse_size: int = None  # the file then extended with a hole to this size


@dataclass
class Scenario:
    name: str
    answers: list            # one per question, "y" or "n", in order
    boxes: list              # ("ask" | "show", text) in order
    tree: dict               # what the run leaves in the WATCHED folders, over what was there
    packages: dict = field(default_factory=dict)  # path under the start folder -> Package
    drive: list = field(default_factory=lambda: list(FULL_DRIVE))  # folders made first
    drive_files: dict = field(default_factory=dict)  # files made first
    # A folder under drive_c that a 64 KiB tmpfs is mounted on for the run
    # (root only); the tree is then not compared.
    small_disk: str = None
    read_only: list = field(default_factory=list)  # files under drive_c made mode 0444
    # What else may stand at a path before the run: FIFOs (no reader), and
    # symbolic links (path -> target as written in the link).
    fifos: list = field(default_factory=list)
    symlinks: dict = field(default_factory=dict)
    builds: tuple = ("host", "wine")  # the builds the scenario runs on
    beside_binary: Package = None  # a package next to the executable, never used
    # The drive is a prefix exactly as wineboot makes it: a Wine runner lays
    # out none of `drive` by hand and fails if the prefix lacks any of it.
    fresh_prefix: bool = False
    # When no package loads: why the host build passed over each candidate,
    # in CANDIDATES' order, as its notes on standard error after the box say.
    # None: it writes nothing there. The Windows build writes no notes.
    passed_over: tuple = None
    # Files under drive_c made mode 0000. Root reads them all the same, so
    # the host runner runs the scenario as another user when it is root.
    unreadable: list = field(default_factory=list)


def standard(**changes):
    return {"kelvo.dat": Package(STANDARD), **changes}


BAD_NAMES = ["--allow-bad-names"]  # mkpackage refuses them otherwise


def damaged(rows, options=()):
    """A package the checker must refuse, made past mkpackage's own checks."""
    return Package(rows, options=BAD_NAMES + list(options))


def load_failure(name, package, reason, **extra):
    """A scenario whose only candidate must be passed over, for reason; the
    other two are not there."""
    return Scenario(name, ["y"], [ask(ASK_INSTALL), show(LOAD_FAILED)], {},
                    packages={"kelvo.dat": package} if package else {},
                    passed_over=(reason, ABSENT, ABSENT), **extra)


def shown_name(name):
    """A manifest's name (%XX for any byte, 1252) as the host's terminal
    shows it: its letters in UTF-8, a control byte (C0, DEL, and the five
    bytes 1252 leaves undefined) as \\xNN."""
    raw = bytearray()
    at = 0
    while at < len(name):
        if name[at] == "%":
            raw.append(int(name[at + 1:at + 3], 16))
            at += 3
        else:
            raw += name[at].encode("cp1252")
            at += 1
    controls = set(range(0x20)) | {0x7F, 0x81, 0x8D, 0x8F, 0x90, 0x9D}
    return "".join("\\x%02X" % b if b in controls else bytes([b]).decode("cp1252") for b in raw)


# Names Windows would not store as given, each after a good entry, so that a
# checker that looked at entries only as it reached them would already have
# written something; with the checker's words for the rule each breaks.
DEVICE = "a device name"
DOT_OR_SPACE = "a name ending in a dot or a space"
REFUSED_NAMES = [
    ("device name", "nul", DEVICE),
    ("device name with an extension", "com9.dat", DEVICE),
    ("device name, space before the dot", "NUL .log", DEVICE),
    ("device name inside a folder", "data\\aux.txt", DEVICE),
    ("device name COM0", "com0", DEVICE),
    ("device name with a superscript digit", "lpt%B9", DEVICE),
    ("trailing dot", "readme.txt.", DOT_OR_SPACE),
    ("trailing space", "readme.txt%20", DOT_OR_SPACE),
    ("folder with a trailing dot", "dir.\\f.txt", DOT_OR_SPACE),
    ("only dots", "...", DOT_OR_SPACE),
    ("empty component", "data\\\\f.txt", "an empty folder or file name"),
    ("reserved character", "what?.txt", "a character Windows refuses in a name"),
    ("control character", "a%01b", "a character Windows refuses in a name"),
]


def refused_name_scenarios():
    """Each refused name alone, and again with a good backup\\kelvo.dat."""
    result = []
    for label, name, problem in REFUSED_NAMES:
        rows = [("readme.txt", 2, text(b"first")), ("data", 1, "-"), (name, 2, text(b"x"))]
        result.append(load_failure("refused name: " + label, damaged(rows),
                                   refused(problem, 2, shown_name(name))))
        result.append(Scenario("refused name, backup installs: " + label, ["y", "n", "n"],
                               FULL_SEQUENCE, SMALL_INSTALLED,
                               packages={"kelvo.dat": damaged(rows),
                                         "backup\\kelvo.dat": Package(SMALL)}))
    return result


# Names Windows stores as given, however odd they look.
ALLOWED_NAMES = [" lead", "LONGFI~1.TXT", "com10", "nul1", "conf.txt", "a.b.c", "del%7F",
                 "x.nul", ".hidden"]
ALLOWED_PLAIN = [n.replace("%7F", "\x7f") for n in ALLOWED_NAMES]
ALLOWED_INSTALLED = merged({"Program Files/Veltrane": DIR},
                           {"Program Files/Veltrane/" + n: n.encode() for n in ALLOWED_PLAIN})

# Code page 1252: the package's bytes are letters of 1252, and both builds
# store them as those letters (Wine's UTF-8 names on Linux).
CAFE = "caf%E9"
CODE_PAGE = [(CAFE, 1, "-"), (CAFE + "\\x.txt", 2, text(b"x")), ("%A3.txt", 2, text(b"pound")),
             ("%80.txt", 2, text(b"euro")), ("%81%8D%8F%90%9D", 2, text(b"undefined")),
             ("%8A%8C%8E%9F", 1, "-"), ("%9A%9C%9E%FF\\%D6", 2, text(b"folded"))]
CODE_PAGE_INSTALLED = {
    "Program Files/Veltrane": DIR,
    "Program Files/Veltrane/caf\u00e9": DIR,
    "Program Files/Veltrane/caf\u00e9/x.txt": b"x",
    "Program Files/Veltrane/\u00a3.txt": b"pound",
    "Program Files/Veltrane/\u20ac.txt": b"euro",
    "Program Files/Veltrane/\x81\x8d\x8f\x90\x9d": b"undefined",
    "Program Files/Veltrane/\u0160\u0152\u017d\u0178": DIR,
    "Program Files/Veltrane/\u0160\u0152\u017d\u0178/\u00d6": b"folded",
}


def saved_failure(path):
    return show("failed to save file '%s'" % path)


def dir_failure(path):
    return show("failed to create new directory '%s'" % path)


FULL_SEQUENCE = [ask(ASK_INSTALL), show(INSTALLED), ask(ASK_START_MENU), ask(ASK_DESKTOP),
                 show(FINISHED)]

SCENARIOS = [
    Scenario("decline", ["n"], [ask(ASK_INSTALL)], {}, packages=standard()),
    *refused_name_scenarios(),
    Scenario("names Windows stores as given", ["y", "n", "n"], FULL_SEQUENCE,
             ALLOWED_INSTALLED,
             packages={"kelvo.dat": Package([(n, 2, text(p.encode()))
                                             for n, p in zip(ALLOWED_NAMES, ALLOWED_PLAIN)])}),
    Scenario("code page 1252 names", ["y", "n", "n"], FULL_SEQUENCE, CODE_PAGE_INSTALLED,
             packages={"kelvo.dat": Package(CODE_PAGE)}),
    Scenario("code page 1252 name in a failure", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\caf\u00e9\\x.txt")],
             {"Program Files/Veltrane": DIR},
             packages={"kelvo.dat": Package([(CAFE + "\\x.txt", 2, text(b"x"))])}),
    Scenario("code page 1252 letter case follows what exists", ["y", "n", "n"], FULL_SEQUENCE,
             {"Program Files/Veltrane": DIR, "Program Files/Veltrane/CAF\u00c9": DIR,
              "Program Files/Veltrane/CAF\u00c9/x.txt": b"x"},
             packages={"kelvo.dat": Package([(CAFE, 1, "-"), (CAFE + "\\x.txt", 2, text(b"x"))])},
             drive=FULL_DRIVE + ["Program Files/Veltrane/CAF\u00c9"]),
    Scenario("yes to all three", ["y", "y", "y"], FULL_SEQUENCE,
             merged(STANDARD_INSTALLED, START_MENU, DESKTOP),
             packages=standard()),
    Scenario("yes, no, no", ["y", "n", "n"], FULL_SEQUENCE,
             STANDARD_INSTALLED, packages=standard()),
    Scenario("start menu only", ["y", "y", "n"], FULL_SEQUENCE,
             merged(STANDARD_INSTALLED, START_MENU), packages=standard()),
    Scenario("desktop only", ["y", "n", "y"], FULL_SEQUENCE,
             merged(STANDARD_INSTALLED, DESKTOP), packages=standard()),
    Scenario("missing package", ["y"], [ask(ASK_INSTALL), show(LOAD_FAILED)], {},
             beside_binary=Package(SMALL), passed_over=(ABSENT, ABSENT, ABSENT)),
    Scenario("empty kelvo.dat, backup used before parent", ["y", "n", "n"], FULL_SEQUENCE,
             SMALL_INSTALLED,
             packages={"kelvo.dat": Package([], raw=b""), "backup\\kelvo.dat": Package(SMALL),
                       "..\\kelvo.dat": Package(STANDARD)}),
    Scenario("parent folder package", ["y", "n", "n"], FULL_SEQUENCE,
             SMALL_INSTALLED,
             packages={"..\\kelvo.dat": Package(SMALL)}),
    Scenario("damaged kelvo.dat passed over for the backup", ["y", "n", "n"], FULL_SEQUENCE,
             SMALL_INSTALLED,
             packages={"kelvo.dat": damaged([("..\\..\\evil", 2, text(b"x"))]),
                       "backup\\kelvo.dat": Package(SMALL)}),
    load_failure("damaged: name climbs out", damaged([("a\\..\\..\\x", 2, text(b"x"))]),
                 refused(LEAVES, 0, "a\\..\\..\\x")),
    load_failure("damaged: absolute name", damaged([("\\windows\\x", 2, text(b"x"))]),
                 refused(LEAVES, 0, "\\windows\\x")),
    load_failure("damaged: drive in name", damaged([("d:x", 1, "-")]), refused(LEAVES, 0, "d:x")),
    load_failure("damaged: slash in name", damaged([("a/b", 1, "-")]), refused(LEAVES, 0, "a/b")),
    load_failure("damaged: name not terminated",
                 damaged([("ok", 1, "-"), ("0123456789abcdef", 0, "-")]),
                 refused("name not terminated", 1, "0123456789abcdef")),
    load_failure("damaged: content past the end",
                 Package([("a", 1, "-"), ("a\\b", 2, "raw:0:1000000")]),
                 refused(OUTSIDE, 1, "a\\b")),
    load_failure("damaged: offset and size wrap",
                 Package([("a", 2, "raw:0xFFFFFFF0:0x20")]), refused(OUTSIDE, 0, "a")),
    load_failure("damaged: no terminator",
                 Package([("a", 1, "-"), ("b", 1, "-")], options=["--no-terminator"]),
                 refused("table has no terminator")),
    load_failure("damaged: last record cut off",
                 Package([("a", 1, "-"), ("b", 1, "-")], options=["--truncate", "40"]),
                 refused(CUT_OFF)),
    # Smaller than one record: the file ends inside the first.
    load_failure("damaged: a file too small for its table", Package([], raw=b"kelvo"),
                 refused(CUT_OFF)),
    load_failure("damaged: shortcut content outside",
                 Package([("kelvo320.lnk", 0, text(b"x")), ("b", 0, "raw:10:1000000"),
                          ("c", 0, "-")]), refused(OUTSIDE, 1, "b")),
    # What else may stand at kelvo.dat: each passed over, and said why. The
    # notes are the host's: under Wine these would show the box alone, as the
    # rows above do, and Wine would open a FIFO as a pipe.
    load_failure("empty kelvo.dat", Package([], raw=b""), EMPTY, builds=("host",)),
    load_failure("a folder named kelvo.dat", None, FOLDER, builds=("host",),
                 drive=FULL_DRIVE + ["setup/kelvo.dat"]),
    load_failure("a FIFO named kelvo.dat", None, NOT_A_FILE, builds=("host",),
                 fifos=["setup/kelvo.dat"]),
    load_failure("an unreadable kelvo.dat", Package(SMALL), DENIED, builds=("host",),
                 unreadable=["setup/kelvo.dat"]),
    # Each candidate with a reason of its own, each told.
    Scenario("three candidates, three reasons", ["y"], [ask(ASK_INSTALL), show(LOAD_FAILED)], {},
             packages={"kelvo.dat": damaged([("data", 1, "-"), ("con", 1, "-")]),
                       "..\\kelvo.dat": Package([], raw=b"")},
             drive=FULL_DRIVE + ["setup/backup/kelvo.dat"],
             passed_over=(refused(DEVICE, 1, "con"), FOLDER, EMPTY), builds=("host",)),
    Scenario("install folder parent missing", ["y"],
             [ask(ASK_INSTALL), dir_failure("c:\\Program Files\\Veltrane\\")], {},
             packages=standard(), drive=["windows"]),
    Scenario("file before its folder", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\sub\\a.txt")],
             {"Program Files/Veltrane": DIR, "Program Files/Veltrane/first.txt": b"1"},
             packages={"kelvo.dat": Package([("first.txt", 2, text(b"1")),
                                             ("sub\\a.txt", 2, text(b"a")),
                                             ("sub", 1, "-")])}),
    Scenario("both flag bits", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\x")],
             {"Program Files/Veltrane": DIR, "Program Files/Veltrane/x": DIR},
             packages={"kelvo.dat": Package([("x", 3, text(b"x"))])}),
    Scenario("file in the way of a folder", ["y"],
             [ask(ASK_INSTALL), dir_failure("c:\\Program Files\\Veltrane\\data")],
             {"Program Files/Veltrane": DIR, "Program Files/Veltrane/data": b"a file",
              "Program Files/Veltrane/readme.txt": b"Welcome to Veltrane\r\n"},
             packages=standard(), drive_files={"Program Files/Veltrane/data": b"a file"}),
    Scenario("fresh Wine prefix: yes to all three", ["y", "y", "y"], FULL_SEQUENCE,
             merged(STANDARD_INSTALLED, WINE_START_MENU, WINE_DESKTOP_TREE),
             packages=standard(), drive=WINE_DRIVE, fresh_prefix=True),
    Scenario("fresh Wine prefix: desktop only", ["y", "n", "y"], FULL_SEQUENCE,
             merged(STANDARD_INSTALLED, WINE_DESKTOP_TREE),
             packages=standard(), drive=WINE_DRIVE, fresh_prefix=True),
    Scenario("both layouts: the classic folders win", ["y", "y", "y"], FULL_SEQUENCE,
             merged(STANDARD_INSTALLED, START_MENU, DESKTOP),
             packages=standard(), drive=FULL_DRIVE + ["windows/desktop", WINE_PROGRAMS,
                                                      WINE_DESKTOP]),
    Scenario("Wine start menu: a file in the way of the program's folder", ["y", "y"],
             [ask(ASK_INSTALL), show(INSTALLED), ask(ASK_START_MENU),
              dir_failure(WINE_PROGRAMS_PATH + "\\Veltrane\\")],
             merged(STANDARD_INSTALLED, {WINE_PROGRAMS + "/Veltrane": b"a file"}),
             packages=standard(), drive=WINE_DRIVE,
             drive_files={WINE_PROGRAMS + "/Veltrane": b"a file"}),
    # Neither layout: the classic start menu fails as it always has, and the
    # classic desktop folder is made.
    Scenario("start-menu parent missing", ["y", "y"],
             [ask(ASK_INSTALL), show(INSTALLED), ask(ASK_START_MENU),
              dir_failure("c:\\windows\\start menu\\programs\\Veltrane\\")],
             STANDARD_INSTALLED, packages=standard(), drive=BASE_DRIVE),
    Scenario("no shortcut folders: the classic desktop is made", ["y", "n", "y"],
             FULL_SEQUENCE, merged(STANDARD_INSTALLED, DESKTOP), packages=standard(),
             drive=BASE_DRIVE),
    Scenario("no shortcut entry", ["y", "y"],
             [ask(ASK_INSTALL), show(INSTALLED), ask(ASK_START_MENU),
              show("missing shortcut entry 'kelvo320.lnk' in the package")],
             SMALL_INSTALLED,
             packages={"kelvo.dat": Package([("small.txt", 2, text(b"small package"))])}),
    # The run is written into the shortcut folders under its names, where no
    # folder of the package's is made: a name with a folder is refused before
    # the offer makes its own folder.
    Scenario("shortcut entry with a folder in its name", ["y", "y"],
             [ask(ASK_INSTALL), show(INSTALLED), ask(ASK_START_MENU),
              show("shortcut entry 'sub\\b.lnk' in the package names a folder")],
             {"Program Files/Veltrane": DIR, "Program Files/Veltrane/sub": DIR},
             packages={"kelvo.dat": Package([("sub", 1, "-"), ("kelvo320.lnk", 0, text(LNK_GAME)),
                                             ("sub\\b.lnk", 0, text(LNK_README)),
                                             ("c.lnk", 0, text(LNK_UNINSTALL))])}),
    Scenario("too few shortcut entries", ["y", "n", "y"],
             [ask(ASK_INSTALL), show(INSTALLED), ask(ASK_START_MENU), ask(ASK_DESKTOP),
              show("too few shortcut entries after 'kelvo320.lnk' in the package")],
             SMALL_INSTALLED,
             packages={"kelvo.dat": Package([("small.txt", 2, text(b"small package")),
                                             ("kelvo320.lnk", 0, text(LNK_GAME))])}),
    Scenario("full disk", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\big.bin")],
             None, packages={"kelvo.dat": Package([("big.bin", 2, "zeros:262144")])},
             small_disk="Program Files"),
    # The disk fills within a write that a C runtime buffers whole, so that
    # only its flush can tell.
    Scenario("full disk: a file fills it exactly, then a 1-byte file", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\next.bin")],
             None, packages={"kelvo.dat": Package([("fill.bin", 2, "zeros:%d" % SMALL_DISK),
                                                   ("next.bin", 2, text(b"x"))])},
             small_disk="Program Files"),
    # The disk fills within a file's last part, less than a buffer: the C
    # runtime writes the whole buffers as they fill, and keeps the rest for
    # the close, where Wine's msvcrt reports success even though that last
    # write failed; only the flush before it tells.
    Scenario("full disk: a file's last part, less than a buffer, finds no room", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\big.bin")],
             None, packages={"kelvo.dat": Package([("fill.bin", 2, "zeros:%d" % (SMALL_DISK - 4096)),
                                                   ("big.bin", 2, "zeros:5000")])},
             small_disk="Program Files"),
    Scenario("full disk: a file one byte too big", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\big.bin")],
             None, packages={"kelvo.dat": Package([("big.bin", 2, "zeros:%d" % (SMALL_DISK + 1))])},
             small_disk="Program Files"),
    # Each 2,000-byte file takes a 4 KiB page: the 17th finds none.
    Scenario("full disk: many small files", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\f16.bin")],
             None, packages={"kelvo.dat": Package([("f%d.bin" % i, 2, "zeros:2000")
                                                   for i in range(40)])},
             small_disk="Program Files"),
    Scenario("full disk: desktop shortcuts", ["y", "n", "y"],
             [ask(ASK_INSTALL), show(INSTALLED), ask(ASK_START_MENU), ask(ASK_DESKTOP),
              saved_failure("C:\\users\\Public\\Desktop\\b.lnk")],
             None, packages={"kelvo.dat": Package([
                 ("small.txt", 2, text(b"small package")),
                 ("kelvo320.lnk", 0, "zeros:%d" % SMALL_DISK), ("b.lnk", 0, text(LNK_README)),
                 ("c.lnk", 0, text(LNK_UNINSTALL))])},
             drive=WINE_DRIVE, small_disk=WINE_DESKTOP),
    Scenario("read-only file in the install folder", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\readme.txt")],
             {"Program Files/Veltrane": DIR,
              "Program Files/Veltrane/readme.txt": b"the user's own readme"},
             packages=standard(),
             drive_files={"Program Files/Veltrane/readme.txt": b"the user's own readme"},
             read_only=["Program Files/Veltrane/readme.txt"],
             # Wine run as root writes a read-only file as Linux lets root do;
             # Windows refuses even an administrator, and so does the host build.
             builds=("host",)),
    # What else may stand where a file goes, as Wine has it: a dangling
    # symbolic link is followed and its target written, whatever the case of
    # the link's name.
    Scenario("dangling symbolic link at a file's path", ["y", "n", "n"], FULL_SEQUENCE,
             merged(STANDARD_INSTALLED,
                    {"Program Files/Veltrane/readme.txt": LINK + "gone.txt",
                     "Program Files/Veltrane/gone.txt": b"Welcome to Veltrane\r\n"}),
             packages=standard(), drive=FULL_DRIVE + ["Program Files/Veltrane"],
             symlinks={"Program Files/Veltrane/readme.txt": "gone.txt"}),
    Scenario("dangling symbolic link named in another case", ["y", "n", "n"], FULL_SEQUENCE,
             merged({k: v for k, v in STANDARD_INSTALLED.items()
                     if k != "Program Files/Veltrane/readme.txt"},
                    {"Program Files/Veltrane/README.TXT": LINK + "gone.txt",
                     "Program Files/Veltrane/gone.txt": b"Welcome to Veltrane\r\n"}),
             packages=standard(), drive=FULL_DRIVE + ["Program Files/Veltrane"],
             symlinks={"Program Files/Veltrane/README.TXT": "gone.txt"}),
    # A FIFO is no Windows file: Wine would open it as a pipe and drop the
    # bytes, so both builds refuse it rather than say "Finished" over a file
    # never saved, and neither waits for a reader.
    Scenario("FIFO with no reader at a file's path", ["y"],
             [ask(ASK_INSTALL), saved_failure("c:\\Program Files\\Veltrane\\readme.txt")],
             {"Program Files/Veltrane": DIR, "Program Files/Veltrane/readme.txt": FIFO},
             packages=standard(), drive=FULL_DRIVE + ["Program Files/Veltrane"],
             fifos=["Program Files/Veltrane/readme.txt"]),
    # Wine's ftell gives only the low 32 bits of a position: this file would
    # measure 512 MiB and more, and its table lies in that first stretch.
    load_failure("package of 4.5 GiB", Package(SMALL, sparse_size=9 << 29), TOO_LARGE),
    # No 32-bit process has a free stretch of 1,907 MiB, large address aware
    # or not; a 64-bit host does, so only the Windows build meets this.
    Scenario("package too large for a 32-bit process", ["y"],
             [ask(ASK_INSTALL),
              show("not enough memory to load 'kelvo.dat' (%d bytes)" % TOO_LARGE_FOR_32_BITS)],
             {}, packages={"kelvo.dat": Package(SMALL, sparse_size=TOO_LARGE_FOR_32_BITS)},
             builds=("wine",)),
    Scenario("existing install overwritten", ["y", "n", "n"], FULL_SEQUENCE,
             merged({k: v for k, v in STANDARD_INSTALLED.items()
                     if k != "Program Files/Veltrane/readme.txt"},
                    {"Program Files/Veltrane/README.TXT": b"Welcome to Veltrane\r\n",
                     "Program Files/Veltrane/old.txt": b"left alone"}),
             packages=standard(),
             drive_files={"Program Files/Veltrane/README.TXT": b"an older, longer readme",
                          "Program Files/Veltrane/old.txt": b"left alone",
                          "Program Files/Veltrane/data/maps/m1": b"old map"}),
]
