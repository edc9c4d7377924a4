"""What a PKCS#11 module reaches, asked through the module itself, so that
sign-installer tells a missing token, a token that is not the one named, a
wrong PIN and a missing key apart by the module's return codes rather than
by any tool's wording. Run by sign-installer as a step of its own (a
module may hang on a reader), never loaded into sign-installer itself:

  token_probe.py key MODULE URI    (the PIN on standard input)
  token_probe.py cert MODULE URI   (the certificate's DER on standard output)

The exit status is the answer: see the constants below.

Run by Debian's own Python (/usr/bin/python3).
"""

import ctypes
import sys
import urllib.parse

FOUND = 0
NO_MODULE = 10      # the module does not load, or is not a PKCS#11 module
NO_TOKEN = 11       # no slot of the module holds a token
NO_MATCH = 12       # tokens, but none the URI names
WRONG_PIN = 13
PIN_LOCKED = 14
NO_OBJECT = 15      # the token holds no such key or certificate
FAILED = 16         # another error of the module's

CERT_LIMIT = 64 * 1024

CK_ULONG = ctypes.c_ulong
CKF_SERIAL_SESSION = 4
CKU_USER = 1
CKO_CERTIFICATE, CKO_PRIVATE_KEY = 1, 3
CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_ID = 0, 3, 0x11, 0x102
CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED = 0xA0, 0xA1, 0xA2, 0xA4
CKR_USER_ALREADY_LOGGED_IN = 0x100

# Where each call sits in CK_FUNCTION_LIST, after its version.
CALLS = {"C_Initialize": 0, "C_GetSlotList": 4, "C_GetTokenInfo": 6, "C_OpenSession": 12,
         "C_Login": 18, "C_GetAttributeValue": 24, "C_FindObjectsInit": 26,
         "C_FindObjects": 27, "C_FindObjectsFinal": 28}


class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class FunctionList(ctypes.Structure):
    _fields_ = [("version", Version), ("calls", ctypes.c_void_p * 68)]


class TokenInfo(ctypes.Structure):
    _fields_ = [("label", ctypes.c_char * 32), ("manufacturerID", ctypes.c_char * 32),
                ("model", ctypes.c_char * 16), ("serialNumber", ctypes.c_char * 16),
                ("counts", CK_ULONG * 11), ("hardwareVersion", Version),
                ("firmwareVersion", Version), ("utcTime", ctypes.c_char * 16)]


class Attribute(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


def uri_fields(uri):
    """The path attributes of a pkcs11: URI (RFC 7512), percent-decoded, as
    bytes."""
    path = uri[len("pkcs11:"):].split("?", 1)[0]
    fields = {}
    for part in path.split(";"):
        name, _, value = part.partition("=")
        if name and name not in fields:
            fields[name] = urllib.parse.unquote_to_bytes(value)
    return fields


class Module:
    def __init__(self, path):
        library = ctypes.CDLL(path)
        get_list = library.C_GetFunctionList
        get_list.restype = CK_ULONG
        pointer = ctypes.POINTER(FunctionList)()
        if get_list(ctypes.byref(pointer)) != 0 or not pointer:
            raise OSError("no function list")
        self.calls = pointer.contents.calls

    def __call__(self, name, *arguments):
        """A call of the module's; each argument an int (a handle, a number
        or an address), None, a CK_ULONG or bytes (passed by address)."""
        function = ctypes.CFUNCTYPE(CK_ULONG, *[ctypes.c_void_p] * len(arguments))(
            self.calls[CALLS[name]])
        kept, passed = [], []
        for argument in arguments:
            if isinstance(argument, CK_ULONG):
                argument = argument.value
            elif isinstance(argument, bytes):
                kept.append(ctypes.create_string_buffer(argument, len(argument) or 1))
                argument = ctypes.addressof(kept[-1])
            passed.append(argument)
        return function(*passed)


def find(module, session, template):
    """The handles of the objects that match template, a list of
    (attribute, bytes or int)."""
    kept, attributes = [], (Attribute * len(template))()
    for slot, (kind, value) in zip(attributes, template):
        data = CK_ULONG(value) if isinstance(value, int) else ctypes.create_string_buffer(
            value, len(value))
        kept.append(data)
        slot.type, slot.pValue, slot.ulValueLen = kind, ctypes.addressof(data), \
            ctypes.sizeof(data)
    if module("C_FindObjectsInit", session, ctypes.addressof(attributes), len(template)):
        return []
    handles, count = (CK_ULONG * 4)(), CK_ULONG(0)
    module("C_FindObjects", session, ctypes.addressof(handles), 4, ctypes.addressof(count))
    module("C_FindObjectsFinal", session)
    return list(handles[:count.value])


def probe(what, path, uri, pin):
    try:
        module = Module(path)
    except (OSError, AttributeError):
        return NO_MODULE, b""
    if module("C_Initialize", None) not in (0, 0x191):
        return NO_MODULE, b""
    count = CK_ULONG(0)
    if module("C_GetSlotList", 1, None, ctypes.addressof(count)) or not count.value:
        return NO_TOKEN, b""
    slots = (CK_ULONG * count.value)()
    if module("C_GetSlotList", 1, ctypes.addressof(slots), ctypes.addressof(count)):
        return NO_TOKEN, b""
    fields = uri_fields(uri)
    chosen = None
    for slot in slots[:count.value]:
        info = TokenInfo()
        if module("C_GetTokenInfo", slot, ctypes.addressof(info)):
            continue
        have = {"token": info.label, "manufacturer": info.manufacturerID,
                "model": info.model, "serial": info.serialNumber}
        if all(bytes(have[k]).rstrip(b" \0") == fields[k] for k in have if k in fields):
            chosen = slot
            break
    if chosen is None:
        return NO_MATCH, b""
    session = CK_ULONG(0)
    if module("C_OpenSession", chosen, CKF_SERIAL_SESSION, None, None, ctypes.addressof(session)):
        return FAILED, b""
    template = [(CKA_CLASS, CKO_PRIVATE_KEY if what == "key" else CKO_CERTIFICATE)]
    template += [(attribute, fields[name]) for name, attribute in (("object", CKA_LABEL),
                                                                   ("id", CKA_ID))
                 if name in fields]
    if what == "key":
        status = module("C_Login", session, CKU_USER, pin, len(pin))
        if status in (CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE):
            return WRONG_PIN, b""
        if status == CKR_PIN_LOCKED:
            return PIN_LOCKED, b""
        if status not in (0, CKR_USER_ALREADY_LOGGED_IN):
            return FAILED, b""
        return (FOUND if find(module, session, template) else NO_OBJECT), b""
    handles = find(module, session, template)
    if not handles:
        return NO_OBJECT, b""
    value = Attribute(CKA_VALUE, None, 0)
    if module("C_GetAttributeValue", session, handles[0], ctypes.addressof(value), 1) or \
            not 0 < value.ulValueLen <= CERT_LIMIT:
        return FAILED, b""
    data = ctypes.create_string_buffer(value.ulValueLen)
    value.pValue = ctypes.addressof(data)
    if module("C_GetAttributeValue", session, handles[0], ctypes.addressof(value), 1):
        return FAILED, b""
    return FOUND, data.raw[:value.ulValueLen]


def main(argv):
    if len(argv) != 3 or argv[0] not in ("key", "cert"):
        return FAILED
    pin = sys.stdin.buffer.read(4096).rstrip(b"\n") if argv[0] == "key" else b""
    status, data = probe(argv[0], argv[1], argv[2], pin)
    sys.stdout.buffer.write(data)
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
