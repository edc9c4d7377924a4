"""Signs the installer with the publisher's Authenticode certificate, using
Debian's osslsigncode: a SHA-256 signature whose description is
"Veltrane installer". The key is in a token or HSM, reached through its
maker's PKCS#11 module (the only kind a public certificate is issued for
today), or, for tests, in a file. --time fixes the signing time, so that
the same inputs give the same signed bytes; --timestamp servers, tried in
turn, countersign it, so that it still verifies once the certificate has
expired. Each server has a bounded time to answer (--timestamp-timeout,
30 s), and its answer is read up to 64 KiB: the file is signed first, then
each server is asked in turn for its timestamp, until one gives it.
osslsigncode asks a relay of this tool's on 127.0.0.1, which sends the
request on, reads the answer within both bounds and hands it over only
when it is a timestamp granted for that request whose token verifies: its
authority's key signed it, and that authority's certificate chains, for
timestamping, to the system's roots or those of --timestamp-ca. Public
timestamp servers speak plain http, so anyone on the way to one can
answer in its place: a token of her own authority is refused as an
unanswered server is, and the next server is asked.

The PIN or password is read once, from a file or standard input, never
from the command line, and reaches each tool through a pipe; the key file,
the certificate and the installer reach osslsigncode as files in memory.
No copy of the secret is written anywhere. Nothing secret is printed.

Before signing, everything signing needs is checked: the token answers and
the PIN opens it (or the password opens the key file), the key is there,
the certificate belongs to it, and the certificate is a publisher's
code-signing one (the code-signing use, digital signatures allowed, not a
CA's, unexpired). A problem is one line ("sign-installer: the PIN in
pin.txt does not open the token of pkcs11:token=pub;object=signkey"), with
the tool's own output indented after it. --check does only that, for a
caller that wants to know before it builds anything.

Run by Debian's own Python (/usr/bin/python3).
"""

import datetime
import hashlib
import http.server
import os
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

# No bytecode of the scripts' own modules is read or written: a __pycache__
# is ignored by git, so nothing but the rule on the checkout's folders
# could tell one that another user put there (and bytecode is taken for
# its source by the source's size and time alone).
sys.dont_write_bytecode = True
sys.pycache_prefix = "/dev/null/no-bytecode"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import authenticode  # noqa: E402
import release_fs  # noqa: E402
import token_probe  # noqa: E402
from release_fs import Refused  # noqa: E402

from asn1crypto import algos, cms, tsp  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs12  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID  # noqa: E402

ME = "sign-installer"
# The roots a timestamp must chain to when --timestamp-ca names none.
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
USAGE = """\
usage: scripts/sign-installer.sh KEY-OPTIONS [OPTIONS] UNSIGNED.exe SIGNED.exe
       scripts/sign-installer.sh --check KEY-OPTIONS [OPTIONS]
A key in a token or HSM, through its PKCS#11 module:
  --pkcs11-module PATH     the token maker's PKCS#11 module (a .so file)
  --key URI                the private key, by its pkcs11: URI (RFC 7512)
  --cert FILE|URI          the certificate: a PEM file (with its chain), or a
                           pkcs11: URI of the certificate in the token
  --pin-file FILE          the token's PIN, from FILE, or "-" for standard input
A key in a file (for tests: public certificates are issued for tokens only):
  --pkcs12 FILE            the certificate, its chain and the key in one PKCS#12 file
  --cert FILE --key FILE   or a PEM certificate (with its chain) and a PEM private key
  --password-file FILE     the key's password, from FILE, or "-" for standard input
                           (none: the key has no password)
Either way:
  --timestamp URL          countersign with this RFC 3161 timestamp server; give it
                           more than once to name servers to try in turn
  --timestamp-timeout S    the seconds each timestamp server has to answer (30)
  --timestamp-ca FILE      the roots a timestamp's authority must chain to (PEM, one
                           or more certificates); default: the system's CA
                           certificates, %s.
                           A timestamp that does not verify is refused, and the
                           next server is asked
  --time SECONDS           sign at this Unix time instead of now
  --check                  only check the key, the PIN or password, the certificate,
                           and that a timestamp server answers a real request
                           with a timestamp that verifies
  --help                   this text
Options may come before or after the two file names.
Exit status: 0 signed (or ready to sign), 1 failed, 2 a wrong command line.
""" % SYSTEM_CAS

VALUED = ("--pkcs12", "--cert", "--key", "--password-file", "--pin-file", "--pkcs11-module",
          "--timestamp", "--time", "--timestamp-timeout", "--timestamp-ca")
# What the tool reads from outside, at most.
SECRET_LIMIT = 4096
KEY_LIMIT = 1 << 20
# A file of root certificates (--timestamp-ca, the system's) is read up to
# this.
ROOTS_LIMIT = 16 << 20
INSTALLER_LIMIT = 256 << 20
ANSWER_LIMIT = 64 * 1024
HEADERS_LIMIT = 16 * 1024
# How long the steps that are not a timestamp server's may take.
TOOL_SECONDS = 120
SIGN_SECONDS = 600
PROBE_DATA = b"veltrane timestamp probe"
AGENT = "veltrane-sign-installer"
CODE_SIGNING = ExtendedKeyUsageOID.CODE_SIGNING
# openssl's names for the uses and key usages, as a publisher has seen them.
USE_NAMES = {"1.3.6.1.5.5.7.3.1": "TLS Web Server Authentication",
             "1.3.6.1.5.5.7.3.2": "TLS Web Client Authentication",
             "1.3.6.1.5.5.7.3.3": "Code Signing", "1.3.6.1.5.5.7.3.4": "E-mail Protection",
             "1.3.6.1.5.5.7.3.8": "Time Stamping", "1.3.6.1.5.5.7.3.9": "OCSP Signing"}
KEY_USAGE_NAMES = [("digital_signature", "Digital Signature"),
                   ("content_commitment", "Non Repudiation"),
                   ("key_encipherment", "Key Encipherment"),
                   ("data_encipherment", "Data Encipherment"), ("key_agreement", "Key Agreement"),
                   ("key_cert_sign", "Certificate Sign"), ("crl_sign", "CRL Sign")]


class Failed(Exception):
    """The run fails: one line in the publisher's terms, then what a tool
    said (indented), status 1."""

    def __init__(self, line, said=""):
        super().__init__(line)
        self.line, self.said = line, said


class BadUsage(Exception):
    pass


def said_text(data):
    if isinstance(data, bytes):
        data = data.decode("utf-8", "replace")
    return data.strip("\n")


def show_failure(me, line, said=""):
    """The one line, then what a tool or a server said, indented; both
    escaped, since either may hold a server's words."""
    print("%s: %s" % (me, release_fs.escaped(line, backslash=False)), file=sys.stderr)
    for text in release_fs.escaped_lines(said):
        print("    " + text, file=sys.stderr)


def read_options(argv):
    o = dict(pkcs12="", cert="", key="", module="", secret_file="", secret_option="",
             check=False, timestamps=[], time=None, timestamp_timeout=30, timestamp_ca="",
             names=[])
    index = 0
    while index < len(argv):
        word = argv[index]
        if word in ("--help", "-h"):
            sys.stdout.write(USAGE)
            sys.exit(0)
        if word == "--check":
            o["check"] = True
            index += 1
            continue
        if word in VALUED:
            if index + 1 >= len(argv):
                raise BadUsage("%s needs a value" % word)
            value = argv[index + 1]
            index += 2
            if word == "--pkcs12":
                o["pkcs12"] = value
            elif word == "--cert":
                o["cert"] = value
            elif word == "--key":
                o["key"] = value
            elif word == "--pkcs11-module":
                o["module"] = value
            elif word in ("--password-file", "--pin-file"):
                if o["secret_option"] and o["secret_option"] != word:
                    raise BadUsage("give --password-file for a key file, --pin-file for a "
                                   "token, not both")
                o["secret_option"], o["secret_file"] = word, value
            elif word == "--timestamp":
                o["timestamps"].append(value)
            elif word == "--timestamp-ca":
                o["timestamp_ca"] = value
            elif word == "--timestamp-timeout":
                if not (value.isascii() and value.isdigit() and value[0] != "0" and
                        len(value) <= 4):
                    raise BadUsage("--timestamp-timeout %s: give a whole number of seconds, 1 "
                                   "to 9999" % value)
                o["timestamp_timeout"] = int(value)
            else:
                o["time"] = value
            continue
        if word == "--":
            o["names"] += argv[index + 1:]
            break
        if word.startswith("-") and len(word) > 1:
            raise BadUsage("unknown option %s" % word)
        o["names"].append(word)
        index += 1
    if o["check"]:
        if o["names"]:
            raise BadUsage("--check takes no file names")
    elif len(o["names"]) != 2:
        raise BadUsage("give UNSIGNED.exe and SIGNED.exe (got %d names)" % len(o["names"]))
    key = o["key"]
    o["token"] = bool(o["module"]) or key.startswith("pkcs11:")
    if o["token"]:
        if not (o["module"] and key.startswith("pkcs11:")):
            raise BadUsage("a key in a token needs --pkcs11-module PATH and --key 'pkcs11:...'")
        if not o["cert"]:
            raise BadUsage("give the certificate with --cert FILE or --cert 'pkcs11:...'")
        if o["pkcs12"]:
            raise BadUsage("give --pkcs12, or a key in a token, not both")
        if o["secret_option"] == "--password-file":
            raise BadUsage("a token's PIN is given with --pin-file")
        if "pin-value=" in key or "pin-source=" in key:
            raise BadUsage("the PIN goes in --pin-file, not in the key's URI")
    else:
        if not (o["pkcs12"] or (o["cert"] and key)):
            raise BadUsage("give --pkcs11-module and --key 'pkcs11:...' with --cert, or "
                           "--pkcs12 FILE, or --cert FILE and --key FILE")
        if o["pkcs12"] and (o["cert"] or key):
            raise BadUsage("give --pkcs12, or --cert and --key, not both")
        if o["secret_option"] == "--pin-file":
            raise BadUsage("a key file's password is given with --password-file")
    return o


def read_input(path, limit, kind, missing):
    """A file the publisher named, read whole (no link followed, no FIFO
    waited on, at most limit bytes), on a way walked by the user-or-root
    rule, the caller's or root's and no other user's to write: what signs
    the release, and what its signature carries, is the publisher's;
    missing is the line for a file that is not there."""
    try:
        return release_fs.read_own_file(path, limit, kind, path)
    except Refused as refused:
        if not os.path.lexists(path):
            raise Failed(missing) from None
        raise Failed(str(refused)) from None


# Timestamps.

class Unanswered(Exception):
    """Why a timestamp server gave no timestamp, in a few words."""


class Exchange:
    """One HTTP request and its answer on a socket of its own, non-blocking:
    every wait for the server (the TLS handshake, each send, each read) is
    bounded by what is left of one deadline, so that a server that sends a
    byte at a time, or answer after interim answer, cannot hold it longer."""

    def __init__(self, sock, deadline):
        self.sock, self.deadline = sock, deadline
        self.buffer = b""
        self.closed = False

    def wait(self, reading):
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError
        ready = select.select([self.sock] if reading else [], [] if reading else [self.sock],
                              [], remaining)
        if not any(ready):
            raise TimeoutError

    def step(self, operation, reading):
        while True:
            if self.deadline - time.monotonic() <= 0:
                raise TimeoutError
            try:
                return operation()
            except ssl.SSLWantReadError:
                self.wait(True)
            except ssl.SSLWantWriteError:
                self.wait(False)
            except BlockingIOError:
                self.wait(reading)

    def handshake(self):
        self.step(self.sock.do_handshake, True)

    def send(self, data):
        view = memoryview(data)
        while view:
            view = view[self.step(lambda: self.sock.send(view), False):]

    def fill(self):
        """More of the answer into the buffer; False at its end."""
        if self.closed:
            return False
        try:
            block = self.step(lambda: self.sock.recv(65536), True)
        except ssl.SSLZeroReturnError:
            block = b""
        if not block:
            self.closed = True
            return False
        self.buffer += block
        return True

    def take(self, count):
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def line(self, limit):
        while b"\r\n" not in self.buffer[:limit + 2]:
            if len(self.buffer) > limit or not self.fill():
                raise Unanswered("its answer is not HTTP")
        at = self.buffer.index(b"\r\n")
        line = self.take(at)
        self.take(2)
        return line


def post(url, body, seconds):
    """body POSTed to url as an RFC 3161 query; the answer's bytes, read
    within seconds (one deadline over the whole exchange: connecting, the
    TLS handshake, sending, and every read) and up to ANSWER_LIMIT. An
    interim answer (1xx) is refused: none is asked for."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise Unanswered("not an http or https URL")
    deadline = time.monotonic() + seconds
    try:
        port = parts.port or (443 if parts.scheme == "https" else 80)
    except ValueError:
        raise Unanswered("its port is not a number") from None
    sock = None
    try:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError
        sock = socket.create_connection((parts.hostname, port), timeout=remaining)
        sock.setblocking(False)
        if parts.scheme == "https":
            sock = ssl.create_default_context().wrap_socket(
                sock, server_hostname=parts.hostname, do_handshake_on_connect=False)
        exchange = Exchange(sock, deadline)
        if parts.scheme == "https":
            exchange.handshake()
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        host = parts.hostname if ":" not in parts.hostname else "[%s]" % parts.hostname
        if parts.port:
            host += ":%d" % parts.port
        exchange.send(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/timestamp-"
                       "query\r\nAccept: application/timestamp-reply\r\nUser-Agent: %s\r\n"
                       "Content-Length: %d\r\nConnection: close\r\n\r\n"
                       % (path, host, AGENT, len(body))).encode("ascii") + body)
        return read_answer(exchange)
    except TimeoutError:
        raise Unanswered("no answer in %d s" % seconds) from None
    except ConnectionRefusedError:
        raise Unanswered("connection refused") from None
    except ssl.SSLError as error:
        raise Unanswered("TLS: %s" % (error.reason or error)) from None
    except (UnicodeError, ValueError) as error:
        raise Unanswered("its answer is not HTTP (%s)" % str(error)[:80]) from None
    except OSError as error:
        raise Unanswered(getattr(error, "strerror", None) or str(error) or
                         type(error).__name__) from None
    finally:
        if sock is not None:
            sock.close()


def read_answer(exchange):
    """The body of the server's answer, when its status is 200."""
    status_line = exchange.line(HEADERS_LIMIT).decode("latin-1")
    words = status_line.split(" ", 2)
    if len(words) < 2 or not words[0].startswith("HTTP/1.") or not (
            len(words[1]) == 3 and words[1].isdigit()):
        raise Unanswered("its answer is not HTTP")
    status, reason = int(words[1]), (words[2] if len(words) > 2 else "")
    if 100 <= status < 200:
        raise Unanswered("it gave an interim answer (HTTP status %d %s), which was not asked "
                         "for" % (status, reason[:80]))
    if status != 200:
        raise Unanswered("HTTP status %d %s" % (status, reason[:80]))
    headers, size = {}, len(status_line)
    while True:
        line = exchange.line(HEADERS_LIMIT).decode("latin-1")
        size += len(line) + 2
        if size > HEADERS_LIMIT:
            raise Unanswered("its answer's headers are more than %d bytes" % HEADERS_LIMIT)
        if not line:
            break
        name, colon, value = line.partition(":")
        if not colon:
            raise Unanswered("its answer is not HTTP")
        headers[name.strip().lower()] = value.strip()
    too_much = Unanswered("its answer is more than a timestamp can be (%d bytes): it is not "
                          "read" % ANSWER_LIMIT)
    if "chunked" in headers.get("transfer-encoding", "").lower():
        chunks, total = [], 0
        while True:
            size_word = exchange.line(1024).split(b";", 1)[0].strip()
            if not size_word or any(c not in b"0123456789abcdefABCDEF" for c in size_word) \
                    or len(size_word) > 8:
                raise Unanswered("its answer is not HTTP")
            count = int(size_word, 16)
            if count == 0:
                return b"".join(chunks)
            total += count
            if total > ANSWER_LIMIT:
                raise too_much
            while len(exchange.buffer) < count + 2:
                if not exchange.fill():
                    raise Unanswered("its answer ended early")
            chunks.append(exchange.take(count))
            if exchange.take(2) != b"\r\n":
                raise Unanswered("its answer is not HTTP")
    length = headers.get("content-length")
    if length is not None:
        if not length.isdigit():
            raise Unanswered("its answer is not HTTP")
        if int(length) > ANSWER_LIMIT:
            raise Unanswered("its answer is %s bytes, more than a timestamp can be (%d): it is "
                             "not read" % (int(length), ANSWER_LIMIT))
        while len(exchange.buffer) < int(length):
            if not exchange.fill():
                raise Unanswered("its answer ended early")
        return exchange.take(int(length))
    while exchange.fill():
        if len(exchange.buffer) > ANSWER_LIMIT:
            raise too_much
    return exchange.take(len(exchange.buffer))


def timestamp_query(data):
    """An RFC 3161 query for data's SHA-256, asking for the server's
    certificate; (its DER, its nonce)."""
    nonce = secrets.randbits(63)
    query = tsp.TimeStampReq({
        "version": "v1",
        "message_imprint": {"hash_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
                            "hashed_message": hashlib.sha256(data).digest()},
        "nonce": nonce, "cert_req": True})
    return query.dump(), nonce


def judge_answer(query_der, answer, trust):
    """Why answer is not a timestamp granted for the query, or None when
    it is one: the status, the token's imprint and nonce, and the token
    itself (authenticode.token_verdict), which must chain to the roots of
    trust, (their file's name, the roots): a token only parsed could be
    anyone's on the way to the server."""
    try:
        query = tsp.TimeStampReq.load(query_der)
        reply = tsp.TimeStampResp.load(answer, strict=True)
        status = reply["status"]["status"].native
        if status not in ("granted", "granted_with_mods"):
            return "its answer is not a timestamp granted (status: %s)" % status
        token = reply["time_stamp_token"]
        if token["content_type"].native != "signed_data":
            return "its answer holds no signed timestamp"
        content = token["content"]["encap_content_info"]
        if content["content_type"].native != "tst_info":
            return "its answer holds no timestamp"
        info = content["content"].parsed
        if info["message_imprint"].dump() != query["message_imprint"].dump():
            return "its timestamp is for other data than the one asked"
        if query["nonce"].native is not None and info["nonce"].native != query["nonce"].native:
            return "its timestamp does not carry the request's nonce"
        if not token["content"]["signer_infos"]:
            return "its timestamp is not signed"
        verdict = authenticode.token_verdict(token.dump(), trust[1])
    except (ValueError, TypeError, KeyError) as error:
        return "its answer is not a timestamp (%s)" % str(error)[:100]
    if isinstance(verdict, str):
        return "its timestamp does not verify: %s" % verdict
    if not verdict["chained"]:
        return "its timestamp does not verify: it does not chain to %s: %s" % (
            trust[0], verdict["chain_problem"])
    return None


def ask_timestamp(url, query, seconds, trust):
    """The server's granted answer to query, its token chained to trust's
    roots; Unanswered says why not."""
    answer = post(url, query, seconds)
    wrong = judge_answer(query, answer, trust)
    if wrong:
        raise Unanswered(wrong)
    return answer


# The digests a query's imprint may be made with, by their names in
# asn1crypto and in hashlib.
IMPRINT_DIGESTS = {"sha1": "sha1", "sha224": "sha224", "sha256": "sha256", "sha384": "sha384",
                   "sha512": "sha512"}


def signature_value(exe):
    """The signer's signature value in a signed PE file's certificate
    table: what a timestamp for its signature is asked for."""
    try:
        pe = int.from_bytes(exe[0x3C:0x40], "little")
        magic = int.from_bytes(exe[pe + 24:pe + 26], "little")
        entry = pe + 24 + (96 if magic == 0x10B else 112) + 4 * 8
        offset = int.from_bytes(exe[entry:entry + 4], "little")
        size = int.from_bytes(exe[entry + 4:entry + 8], "little")
        if not offset or size < 8 or offset + size > len(exe):
            return None
        length = int.from_bytes(exe[offset:offset + 4], "little")
        info = cms.ContentInfo.load(exe[offset + 8:offset + min(length, size)])
        return info["content"]["signer_infos"][0]["signature"].native
    except (ValueError, TypeError, KeyError, IndexError):
        return None


def is_query_for(query_der, signature):
    """Whether query_der is an RFC 3161 query for signature: its imprint
    the digest of the signature value, by the query's own algorithm."""
    try:
        query = tsp.TimeStampReq.load(query_der, strict=True)
        imprint = query["message_imprint"]
        name = IMPRINT_DIGESTS.get(imprint["hash_algorithm"]["algorithm"].native)
        return name is not None and secrets.compare_digest(
            imprint["hashed_message"].native, hashlib.new(name, signature).digest())
    except (ValueError, TypeError, KeyError):
        return False


def connected_by_us(peer, relay):
    """Whether the TCP connection from peer to the relay on 127.0.0.1 was
    made by this user: the kernel's table of sockets (/proc/net/tcp) gives
    the owner of the peer's end."""
    def address(host_port):
        host, port = host_port[:2]
        return "%08X:%04X" % (int.from_bytes(socket.inet_aton(host), "little"), port)
    ends = (address(peer), address(relay))
    try:
        with open("/proc/net/tcp") as table:
            for line in table.read().splitlines()[1:]:
                fields = line.split()
                if (fields[1], fields[2]) == ends:
                    return int(fields[7]) == os.geteuid()
    except (OSError, ValueError, IndexError):
        pass
    return False


class Relay:
    """An HTTP server on 127.0.0.1 for osslsigncode's timestamp request.
    Anyone on the machine can reach it, so it takes only a connection made
    by this user, only the query for the signature being stamped (at most
    ANSWER_LIMIT bytes; another who foresaw that signature could send it
    too), and that once: anything else is answered 403 and changes
    nothing. It asks the real
    server, and gives back only a granted answer to that query whose token
    chains to trust's roots. `reason` says why the signature's request got
    none."""

    def __init__(self, url, seconds, signature, trust):
        self.reason = "no request came from osslsigncode"
        self.served = False
        claim = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = seconds + 10

            def do_POST(self):
                length = self.headers.get("Content-Length", "")
                if not connected_by_us(self.client_address, self.server.server_address) or \
                        outer.served or not length.isdigit() or int(length) > ANSWER_LIMIT:
                    self.send_error(403)
                    return
                query = self.rfile.read(int(length))
                if not is_query_for(query, signature):
                    self.send_error(403)
                    return
                with claim:
                    if outer.served:
                        self.send_error(403)
                        return
                    outer.served = True
                try:
                    answer = ask_timestamp(url, query, seconds, trust)
                except Unanswered as why:
                    outer.reason = str(why)
                    self.send_error(502)
                    return
                outer.reason = None
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *_):
                pass
        self.server = QuietServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuietServer(http.server.ThreadingHTTPServer):
    """The relay's server: a client that went away before its answer (an
    osslsigncode that gave up) is no error to print."""

    def handle_error(self, request, client_address):
        pass


# The key and the certificate.

def end_date(certificate):
    """The certificate's end, as openssl x509 -enddate prints it."""
    when = certificate.not_valid_after
    return "%s %2d %s %d GMT" % (when.strftime("%b"), when.day, when.strftime("%H:%M:%S"),
                                 when.year)


def public_der(key):
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


def fingerprint(certificate):
    """The SHA-256 fingerprint, as openssl x509 -fingerprint -sha256 gives
    it: colons, upper case."""
    return ":".join("%02X" % b for b in certificate.fingerprint(hashes.SHA256()))


def key_from_file(o, secret, secret_named):
    """(the key file's private key, the PKCS#12 file's certificate or None,
    the file's bytes), the password checked."""
    path = o["pkcs12"] or o["key"]
    data = read_input(path, KEY_LIMIT, "a key file", "%s: no such file" % path)

    def no_open(said):
        if secret is None:
            raise Failed("%s needs a password: give it with --password-file" % path, said)
        raise Failed("the password %s does not open %s" % (secret_named, path), said)
    if o["pkcs12"]:
        passwords = [secret] if secret is not None else [None, b""]
        for password in passwords:
            try:
                key, certificate, _ = pkcs12.load_key_and_certificates(data, password)
                break
            except (ValueError, TypeError) as error:
                said = str(error)
        else:
            no_open(said)
        if key is None:
            raise Failed("%s holds no private key" % path)
        return key, certificate, data
    loaders = (serialization.load_pem_private_key, serialization.load_der_private_key)
    said = ""
    for password in ([secret, None] if secret is not None else [None]):
        for loader in loaders:
            try:
                return loader(data, password), None, data
            except TypeError as error:
                said = str(error)
                if secret is None and "encrypted" in said:
                    no_open(said)
            except ValueError as error:
                said = said or str(error)
    no_open(said)


def ask_token(what, o, secret=b""):
    """token_probe.py, as a step: (its status, its output)."""
    command = [sys.executable, "-I", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "token_probe.py"), what, o["module_path"],
               o["key"] if what == "key" else o["cert"]]
    status, out, err = release_fs.run(command, TOOL_SECONDS, input=secret + b"\n"
                                      if what == "key" else None, pass_fds=(o["module_fd"],))
    if status is None:
        raise Failed("the PKCS#11 module %s did not answer in %d s" % (o["module"],
                                                                       TOOL_SECONDS))
    return status, out, err


def token_key(o, secret, secret_named):
    """The public key of the key in the token, the PIN checked."""
    if o["secret_file"] == "":
        raise Failed("the token needs its PIN: give it with --pin-file")
    status, _, err = ask_token("key", o, secret)
    module, key = o["module"], o["key"]
    lines = {
        token_probe.NO_MODULE: "the PKCS#11 module %s cannot be loaded" % module,
        token_probe.NO_TOKEN: "no token was found through the PKCS#11 module %s: is the token "
                              "plugged in?" % module,
        token_probe.NO_MATCH: "no token the module %s reaches matches %s" % (module, key),
        token_probe.WRONG_PIN: "the PIN %s does not open the token of %s" % (secret_named, key),
        token_probe.PIN_LOCKED: "the PIN of the token of %s is locked" % key,
        token_probe.NO_OBJECT: "no private key %s in the token" % key}
    if status in lines:
        raise Failed(lines[status], err)
    if status != token_probe.FOUND:
        raise Failed("the PKCS#11 module %s failed (status %d)" % (module, status), err)
    # The key's public half, through OpenSSL's PKCS#11 engine, as
    # osslsigncode reaches it: the PIN through the URI's pin-source, before
    # any query part.
    path, _, query = key.partition("?")
    pin = release_fs.secret_pipe(secret)
    try:
        status, out, err = release_fs.run(
            ["openssl", "pkey", "-engine", "pkcs11", "-inform", "engine", "-in",
             "%s;pin-source=/dev/fd/%d%s" % (path, pin, "?" + query if query else ""),
             "-pubout"], TOOL_SECONDS, pass_fds=(pin, o["module_fd"]),
            env=dict(os.environ, PKCS11_MODULE_PATH=o["module_path"], OPENSSL_CONF="/dev/null"))
    finally:
        os.close(pin)
    if status != 0:
        raise Failed("no private key %s in the token" % key, err)
    try:
        return serialization.load_pem_public_key(out)
    except ValueError as error:
        raise Failed("no private key %s in the token" % key, str(error)) from None


def certificate_of(o, from_pkcs12):
    """The signer's certificate, from the token, the PKCS#12 file or its
    PEM file."""
    cert = o["cert"]
    if cert.startswith("pkcs11:"):
        status, out, err = ask_token("cert", o)
        try:
            if status == token_probe.FOUND:
                return x509.load_der_x509_certificate(out), out
        except ValueError as error:
            err = str(error)
        raise Failed("no certificate %s in the token" % cert, err)
    if o["pkcs12"]:
        if from_pkcs12 is None:
            raise Failed("%s holds no certificate" % o["pkcs12"])
        return from_pkcs12, None
    data = read_input(cert, KEY_LIMIT, "a certificate file", "%s: no such file" % cert)
    try:
        return x509.load_pem_x509_certificate(data), data
    except ValueError as error:
        raise Failed("%s holds no PEM certificate" % cert, str(error)) from None


def check_certificate(certificate, named, public):
    """A publisher's code-signing certificate, unexpired, for this key."""
    if certificate.not_valid_after <= datetime.datetime.utcnow():
        raise Failed("the certificate in %s has expired (notAfter=%s)" % (
            named, end_date(certificate)))
    extensions = certificate.extensions
    try:
        if extensions.get_extension_for_class(x509.BasicConstraints).value.ca:
            raise Failed("the certificate in %s is a CA's, not a publisher's: sign with the "
                         "code-signing certificate it issued" % named)
    except x509.ExtensionNotFound:
        pass
    try:
        uses = list(extensions.get_extension_for_class(x509.ExtendedKeyUsage).value)
    except x509.ExtensionNotFound:
        uses = []
    if CODE_SIGNING not in uses:
        raise Failed("the certificate in %s is not for code signing (it is for: %s)" % (
            named, ", ".join(USE_NAMES.get(u.dotted_string, u.dotted_string) for u in uses)
            or "no use named"))
    try:
        usage = extensions.get_extension_for_class(x509.KeyUsage).value
        names = [n for attribute, n in KEY_USAGE_NAMES if getattr(usage, attribute)]
        if usage.key_agreement:
            names += [n for attribute, n in (("encipher_only", "Encipher Only"),
                                             ("decipher_only", "Decipher Only"))
                      if getattr(usage, attribute)]
        signs = usage.digital_signature
    except x509.ExtensionNotFound:
        names, signs = [], False
    if not signs:
        raise Failed("the certificate in %s does not allow digital signatures (its key "
                     "usage: %s)" % (named, ", ".join(names) or "none named"))
    if public_der(certificate.public_key()) != public_der(public):
        return False
    return True


def timestamp_roots(o):
    """(the file's name, the roots in it) that a timestamp's authority must
    chain to: those of --timestamp-ca (the publisher's file, read as the
    certificate is), or the system's when there is a server to ask; None
    when neither."""
    path = o["timestamp_ca"]
    if not path and not o["timestamps"]:
        return None
    if path:
        data = read_input(path, ROOTS_LIMIT, "a file of root certificates",
                          "%s: no such file" % path)
    else:
        path = SYSTEM_CAS
        data = read_input(path, ROOTS_LIMIT, "a file of root certificates",
                          "the system's CA certificates (%s) are not there, and a timestamp "
                          "must chain to a root: give --timestamp-ca FILE" % path)
    roots = authenticode.load_pem_file(data)
    if not roots:
        raise Failed("%s holds no PEM certificate" % path)
    return path, roots


def no_timestamp(seconds, reasons):
    return Failed("no timestamp server answered in %d s: %s; the installer is not signed" % (
        seconds, ", ".join(url for url, _ in reasons)),
        "\n".join("%s: %s" % (url, why) for url, why in reasons))


def main(argv):
    release_fs.private_umask()
    release_fs.end_on_signals()
    release_fs.become_subreaper()
    release_fs.own_environment(ME)
    try:
        o = read_options(argv)
    except BadUsage as wrong:
        show_failure(ME, str(wrong))
        sys.stderr.write(USAGE)
        return 2
    made = []
    try:
        return sign(o, made)
    except Failed as failure:
        show_failure(ME, failure.line, failure.said)
        return 1
    except Refused as refused:
        show_failure(ME, str(refused))
        return 1
    except release_fs.Interrupted as interrupted:
        return interrupted.status
    finally:
        release_fs.end_leftovers()
        for fd, name in made:
            release_fs.remove_tree(fd, name)
            os.close(fd)


def sign(o, made):
    # token_probe.py beside this script is run by its name, as root too:
    # the way to it must be one nobody else can change.
    here = os.path.dirname(os.path.abspath(__file__))
    held, _, missing = release_fs.walk(here, "the folder of sign-installer %s" % here)
    os.close(held)
    if missing:
        raise Failed("%s is not there" % here)
    # The PIN or password, read once (standard input can be read only
    # once); each tool gets it through a pipe of its own.
    secret = None
    if o["secret_file"] == "-":
        secret = sys.stdin.buffer.read(SECRET_LIMIT + 1)
        if len(secret) > SECRET_LIMIT:
            raise Failed("the %s on standard input is more than %d bytes" % (
                "PIN" if o["token"] else "password", SECRET_LIMIT))
        secret_named = "on standard input"
    elif o["secret_file"]:
        secret = read_input(o["secret_file"], SECRET_LIMIT, "a PIN or a password",
                            "%s: no such %s file" % (o["secret_file"], o["secret_option"][2:]))
        secret_named = "in %s" % o["secret_file"]
    else:
        secret_named = ""
    if secret is not None:
        secret = secret.rstrip(b"\n")
    if o["module"] and not os.path.isfile(o["module"]):
        raise Failed("%s: no such file" % o["module"])
    if o["module"]:
        # The module is opened once: every step loads that file.
        o["module_fd"] = release_fs.hold_library(o["module"], "the PKCS#11 module")
        o["module_path"] = "/dev/fd/%d" % o["module_fd"]

    if o["token"]:
        public = token_key(o, secret, secret_named)
        key_file, from_pkcs12, key_data = o["key"], None, None
    else:
        key, from_pkcs12, key_data = key_from_file(o, secret, secret_named)
        public = key.public_key()
        key_file = o["pkcs12"] or o["key"]
    cert_named = o["cert"] or o["pkcs12"]
    certificate, cert_data = certificate_of(o, from_pkcs12)
    if not check_certificate(certificate, cert_named, public):
        raise Failed("the key %s does not belong to the certificate in %s (their public keys "
                     "differ)" % (key_file, cert_named))

    seconds = o["timestamp_timeout"]
    trust = timestamp_roots(o)
    if o["check"]:
        # A real RFC 3161 timestamp of a few bytes, asked of each server
        # within the bound, its token checked as the signing checks it:
        # those that answered, and why each other did not.
        answered, unanswered = [], []
        for url in o["timestamps"]:
            query, _ = timestamp_query(PROBE_DATA)
            try:
                ask_timestamp(url, query, seconds, trust)
                answered.append(url)
            except Unanswered as why:
                unanswered.append((url, str(why)))
        if o["timestamps"] and not answered:
            raise no_timestamp(seconds, unanswered)
        print(release_fs.escaped(
            "ready to sign: %s opens, and the certificate in %s is a code-signing "
            "certificate for it, valid until %s%s" % (
                key_file, cert_named, end_date(certificate),
                "; timestamp servers that answered: " + " ".join(answered)
                if answered else ""), backslash=False))
        print("signer's SHA-256 fingerprint: %s" % fingerprint(certificate))
        for url, why in unanswered:
            print("    did not answer: %s" % release_fs.escaped("%s: %s" % (url, why),
                                                              backslash=False))
        return 0

    unsigned, signed = o["names"]
    installer = read_input(unsigned, INSTALLER_LIMIT, "an installer",
                           "%s: no such file" % unsigned)
    # The folder the signed file goes to, walked now, so that a way
    # another user could change is refused before the signing.
    target = os.path.dirname(os.path.abspath(signed))
    target_fd, _, missing = release_fs.walk(target, "the folder of %s" % signed)
    if missing:
        os.close(target_fd)
        raise Failed("%s: no such folder" % target)
    tmp = os.environ.get("TMPDIR") or "/tmp"
    tmp_fd, tmp_at, tmp_missing = release_fs.walk(tmp, "the temporary folder")
    if tmp_missing:
        os.close(tmp_fd)
        os.close(target_fd)
        raise Failed("the temporary folder %s does not exist" % tmp)
    scratch_fd, scratch_name = release_fs.private_folder(tmp_fd, "sign-installer.")
    made.append((tmp_fd, scratch_name))
    scratch = os.path.join(tmp_at, scratch_name)
    held = []

    def in_memory(name, data):
        fd = release_fs.memory_file(name, data)
        held.append(fd)
        return "/dev/fd/%d" % fd
    try:
        def secret_fd():
            fd = release_fs.secret_pipe(secret if secret is not None else b"")
            held.append(fd)
            return fd
        if o["token"]:
            engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so"
            status, out, _ = release_fs.run(["openssl", "version", "-e"], TOOL_SECONDS)
            for line in out.decode("utf-8", "replace").splitlines():
                if line.startswith('ENGINESDIR: "') and line.endswith('"'):
                    engine = line[len('ENGINESDIR: "'):-1] + "/pkcs11.so"
            # Held to the rule as the module is, but loaded by its path:
            # OpenSSL takes an engine's name from its file's, which
            # /dev/fd/N is not. The rule keeps that path the file checked.
            os.close(release_fs.hold_library(engine, "OpenSSL's PKCS#11 engine",
                                             through_fd=False))
            key_options = ["-pkcs11engine", engine, "-pkcs11module", o["module_path"],
                           "-key", o["key"]]
            held.append(o["module_fd"])
            if o["cert"].startswith("pkcs11:"):
                key_options += ["-pkcs11cert", o["cert"]]
            else:
                key_options += ["-certs", in_memory("certificate", cert_data)]
        elif o["pkcs12"]:
            key_options = ["-pkcs12", in_memory("key", key_data)]
        else:
            key_options = ["-certs", in_memory("certificate", cert_data), "-key",
                           in_memory("key", key_data)]
        if o["token"] or secret is not None:
            pin = secret_fd()
            key_options += ["-readpass", "/dev/fd/%d" % pin]
        extra = ["-time", o["time"]] if o["time"] is not None else []
        source = in_memory("unsigned", installer)
        # Signed first without a timestamp, in the private folder; then each
        # server is asked in turn, each under the bound, through the relay.
        status, out, err = release_fs.run(
            ["osslsigncode", "sign", *key_options, "-h", "sha256", "-n", "Veltrane installer",
             *extra, "-in", source, "-out", scratch + "/partial"], SIGN_SECONDS,
            pass_fds=tuple(held))
        if status != 0:
            said = "\n".join(line for line in said_text(out + err).splitlines()
                             if '"-t" option' not in line)
            raise Failed("osslsigncode could not sign %s with %s" % (unsigned, key_file), said)
        result = "partial"
        reasons = []
        signature = None
        if o["timestamps"]:
            signature = signature_value(release_fs.read_file(
                scratch_fd, "partial", INSTALLER_LIMIT + ANSWER_LIMIT * 4, "a signed installer"))
            if signature is None:
                raise Failed("osslsigncode's signed file holds no signature to timestamp")
        for url in o["timestamps"]:
            relay = Relay(url, seconds, signature, trust)
            try:
                status, out, err = release_fs.run(
                    ["osslsigncode", "add", "-ts", relay.url, "-in", scratch + "/partial",
                     "-out", scratch + "/stamped"], seconds + 10)
            finally:
                relay.close()
            if status == 0 and relay.reason is None:
                result = "stamped"
                reasons = []
                break
            release_fs.remove_tree(scratch_fd, "stamped")
            if status is None or relay.reason == "no answer in %d s" % seconds:
                reasons.append((url, "no answer in %d s" % seconds))
            else:
                reasons.append((url, relay.reason or "osslsigncode could not add its "
                                "timestamp"))
        if reasons:
            raise no_timestamp(seconds, reasons)
        data = release_fs.read_file(scratch_fd, result, INSTALLER_LIMIT + ANSWER_LIMIT * 4,
                                    "a signed installer")
        # Written beside the target under a name of its own and renamed
        # when whole: a failed or interrupted signing leaves no half-signed
        # file under the release's name.
        release_fs.write_file(target_fd, os.path.basename(signed), data)
    finally:
        for fd in held:
            os.close(fd)
        os.close(target_fd)
    print("signed %s" % signed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
