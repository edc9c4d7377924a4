#!/usr/bin/env python3
"""verify-release against tampered and hostile releases, without Wine.

One release of the demo is made with make-release, signed by the test
publisher and timestamped by a timestamp authority of another root, as a
public one is. verify-release must say "verified" for it, with six checks
ok and the timestamp's time once, given the test CA and the signer's
fingerprint, and for a copy under a path that holds ';'. Then each row of
the table is a copy tampered with in one way, or a verifier's call, with
the status and the words it must get: who signed it (the CA alone, the
fingerprint alone, neither; a stranger's signature alone, first or nested),
the installer's bytes, each BUILDINFO claim (with SHA256SUMS made again, as
a tamperer would), a commit only a contributor's branch holds (not built:
its CMakeLists.txt would leave a marker), and a hostile folder (names with
escape sequences or a newline, a FIFO, a link to a root-only file), where
no escape byte may reach the output and nothing may hang. The rows run side
by side, and by part (--part), each part a suite of its own on one release
made for all (--make, then --made). Exits 77 (skipped) when a tool is
missing, unless CI is set.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import release_test  # noqa: E402
import release_tools_test  # noqa: E402
from wine_driver import report  # noqa: E402

SOURCE = release_test.SOURCE
SCRIPTS = os.path.join(SOURCE, "scripts")


def certificate_table(data):
    """(offset of the directory entry, table offset, table size)."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    directory = header + 24 + 96 + 4 * 8
    offset, size = struct.unpack_from("<II", data, directory)
    return directory, offset, size


def rewrite(path, change):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(change(data))


def padded_inside(data):
    directory, offset, size = certificate_table(data)
    length = struct.unpack_from("<I", data, offset)[0]
    data = bytearray(data[:offset + size] + bytes(64) + data[offset + size:])
    struct.pack_into("<I", data, directory + 4, size + 64)
    struct.pack_into("<I", data, offset, length + 64)
    return bytes(data)


def unsigned_copy(exe, scratch, name):
    out = os.path.join(scratch, name)
    subprocess.run(["osslsigncode", "remove-signature", "-in", exe, "-out", out], check=True,
                   capture_output=True)
    return out


def resum(copy):
    """SHA256SUMS made again for the copy, as a tamperer would."""
    names = sorted(n for n in os.listdir(copy) if n != "SHA256SUMS")
    sums = subprocess.run(["sha256sum", "--", *names], cwd=copy, check=True,
                          capture_output=True).stdout
    with open(os.path.join(copy, "SHA256SUMS"), "wb") as f:
        f.write(sums)


def buildinfo(change):
    """A tamper that changes BUILDINFO's text and makes SHA256SUMS again."""
    def tamper(copy):
        rewrite(os.path.join(copy, "BUILDINFO"), lambda data: change(data.decode()).encode())
        resum(copy)
    return tamper


def signed_as(copy, scratch, name, *signers, description="Veltrane installer"):
    """The copy's installer signed again: by each (certificate, key) in turn,
    the first the main signature, each later one nested in it."""
    exe = os.path.join(copy, "veltrane-setup.exe")
    current = unsigned_copy(exe, scratch, name + "-0.exe")
    for i, (certificate, key) in enumerate(signers, 1):
        out = os.path.join(scratch, "%s-%d.exe" % (name, i))
        subprocess.run(["osslsigncode", "sign", *(["-nest"] if i > 1 else []), "-certs",
                        certificate, "-key", key, "-pass", "", "-h", "sha256", "-n",
                        description, "-in", current, "-out", out], check=True,
                       capture_output=True)
        current = out
    os.remove(exe)
    shutil.copyfile(current, exe)
    resum(copy)


def contributor_source(scratch, home):
    """The player's source with commits no default branch holds, each whose
    CMakeLists.txt leaves a trace when configured: on a branch
    review/contributor-pr, one that writes a marker file; on a tag v9, as
    she would push one, one that writes another; on a tag hostile, one
    that starts a process in a session of its own (its command line holds
    the marker's name) and leaves the built installer a FIFO, and a folder
    nobody may enter; on a tag v10, one that builds the same installer; on
    a tag runner, one that starts a process that forks as fast as it can (and
    a branch v9 beside the tag v9, at the contributor's commit); on
    its own default branch, not its upstream's, one that writes a marker
    (local-main). The clone is left with the contributor's branch checked
    out. Returns (source, {name: (commit, marker)}, with "default" the
    default branch's name)."""
    source = os.path.join(scratch, "contributor-source")
    markers = os.path.join(home, "markers")
    os.makedirs(markers)
    subprocess.run(["git", "clone", "-q", "--no-local", SOURCE, source], check=True)
    git = lambda *words: subprocess.run(  # noqa: E731
        ["git", "-C", source, "-c", "user.name=t", "-c", "user.email=t@t", *words],
        check=True, capture_output=True, text=True).stdout.strip()
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        lists = f.read()
    default = git("symbolic-ref", "--short", "HEAD")
    hostile_process = "veltrane-hostile-%d" % os.getpid()
    # A process that leaves its session and forks as fast as it can, each
    # parent ending at once, for 300 s: no snapshot of the processes finds
    # the one that lives now.
    runner, runner_process = os.path.join(markers, "runner.py"), "veltrane-runner-%d" % os.getpid()
    with open(runner, "w") as f:
        f.write("import os, sys, time\nif os.fork():\n    sys.exit(0)\nos.setsid()\n"
                "start = time.time()\nwhile time.time() - start < 300:\n"
                "    if os.fork():\n        os._exit(0)\n")
    changes = {
        "review/contributor-pr": 'file(WRITE "%s/contributor" "ran")\n' % markers,
        "v9": 'file(WRITE "%s/v9" "ran")\n' % markers,
        "v10": "# a change that builds the same installer\n",
        "runner": 'execute_process(COMMAND sh -c "/usr/bin/python3 %s %s '
                  '</dev/null >/dev/null 2>&1 &")\n' % (runner, runner_process),
        "hostile": 'execute_process(COMMAND sh -c "setsid sh -c \'sleep 900; echo %s\' '
                   '</dev/null >/dev/null 2>&1 &")\n'
                   'add_custom_command(TARGET veltrane-setup POST_BUILD\n'
                   '  COMMAND rm -f $<TARGET_FILE:veltrane-setup>\n'
                   '  COMMAND mkfifo $<TARGET_FILE:veltrane-setup>\n'
                   '  COMMAND mkdir -p sealed/inner COMMAND touch sealed/inner/file\n'
                   '  COMMAND chmod 000 sealed/inner sealed)\n' % hostile_process,
    }
    made = {}
    for name, change in changes.items():
        if name.startswith("review/"):
            git("checkout", "-q", "-b", name)
        else:
            git("checkout", "-q", "--detach")
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(lists + "\n" + change)
        git("commit", "-q", "-am", "a change of " + name)
        commit = git("rev-parse", "HEAD")
        if not name.startswith("review/"):
            git("tag", name)
        git("checkout", "-q", default)
        made[name] = (commit, os.path.join(markers, name.replace("review/contributor-pr",
                                                                  "contributor")))
    made["hostile"] = (made["hostile"][0], hostile_process)
    made["runner"] = (made["runner"][0], runner_process)
    # A change tried on the clone's own default branch, not the upstream's.
    with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
        f.write(lists + '\nfile(WRITE "%s/local-main" "ran")\n' % markers)
    git("commit", "-q", "-am", "a change tried on the local default branch")
    made["local-main"] = (git("rev-parse", "HEAD"), os.path.join(markers, "local-main"))
    # A branch of the same name as the tag v9, holding the contributor's
    # commit.
    git("branch", "v9", made["review/contributor-pr"][0])
    # Left on the contributor's branch, as a clone one reviews a change in
    # is: its default branch is still its upstream's.
    git("checkout", "-q", "review/contributor-pr")
    release_test.give_to_player(source)
    release_test.give_to_player(markers)
    made["default"] = default
    return source, made


# Changes to a signature's unsigned parts, made with asn1crypto in Debian's
# own Python, as the release tools are: argv is the change, the installer
# read and the one written. Each puts some 4 KiB of someone's bytes where
# no signature covers them, and the PE checksum is made again for the
# file, but for "payload", which adds 64 KiB as an unsigned attribute of
# the signer and sets the checksum to DEADBEEF. "digest-algorithm" adds a
# second digest algorithm, the bytes its parameters; "timestamp-algorithm"
# the same inside the timestamp; "empty-attribute" an unsigned attribute
# with no value, the bytes in its type; "root-copy" puts them in place of
# the signature of the carried copy of the root; "signature-oid" in the
# signer's signature algorithm's identifier; "two-signers" puts a copy of
# the signer beside it, a second signer at the top; "restamp" stamps the signature
# again, with a nonce of the size given, by the timestamp authority in the
# folder given; "long-length" gives the
# signature's outer length one byte more than its shortest form; "deep"
# adds a certificate of another kind ([3]) holding 5000 nested SEQUENCEs;
# "many-values" adds an unsigned attribute of argv[4] NULL values,
# "many-attributes" argv[4] unsigned attributes with no value, and
# "long-content" argv[4] NULLs after the signed content's two parts;
# "listed-attributes" adds one unsigned attribute of four NULL values and
# two with none, as many as a signature may hold, for a list in the report.
RESIGN_PARTS = r"""
import struct, sys
from asn1crypto import algos, cms, core
change, source, target = sys.argv[1:4]
data = open(source, "rb").read()
header = struct.unpack_from("<I", data, 0x3C)[0]
entry = header + 24 + 96 + 32
offset, size = struct.unpack_from("<II", data, entry)
length = struct.unpack_from("<I", data, offset)[0]
info = cms.ContentInfo.load(data[offset + 8:offset + length])
signed = info["content"]
signer = signed["signer_infos"][0]
payload = b"#!/bin/sh\necho payload\n" + b"P" * 4000
def tlv(tag, body):
    n = len(body)
    size = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + \
        n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + size + body
def carrying(algorithms):
    sha256 = bytes.fromhex("0609608648016503040201")
    return cms.DigestAlgorithms(list(algorithms) + [
        algos.DigestAlgorithm.load(tlv(0x30, sha256 + tlv(0x04, payload)))])
if change == "payload":
    added = cms.CMSAttribute({"type": "1.3.6.1.4.1.99999.1",
                              "values": [core.OctetString(b"#!/bin/sh\n" + b"A" * 65536)]})
    signer["unsigned_attrs"] = cms.CMSAttributes(list(signer["unsigned_attrs"]) + [added])
    blob = info.dump(force=True)
elif change == "long-length":
    blob = info.dump()
    assert blob[1] == 0x82
    blob = b"\x30\x83\x00" + blob[2:]
elif change == "deep":
    deep = b""
    for _ in range(5000):
        deep = tlv(0x30, deep)
    other = tlv(0xA3, core.ObjectIdentifier("1.2.3.4").dump() + deep)
    blob = tlv(0x30, info["content_type"].dump() + tlv(0xA0, tlv(0x30, b"".join(
        signed[f].dump() for f in ("version", "digest_algorithms", "encap_content_info")) +
        tlv(0xA0, signed["certificates"].contents + other) + signed["signer_infos"].dump())))
else:
    if change == "digest-algorithm":
        signed["digest_algorithms"] = carrying(signed["digest_algorithms"])
    elif change == "empty-attribute":
        empty = cms.CMSAttribute.load(tlv(0x30, tlv(0x06, b"\x2b" + payload) + tlv(0x31, b"")))
        signer["unsigned_attrs"] = cms.CMSAttributes(list(signer["unsigned_attrs"]) + [empty])
    elif change == "timestamp-algorithm":
        stamp = signer["unsigned_attrs"][0]
        token = cms.ContentInfo.load(stamp["values"][0].dump())
        token["content"]["digest_algorithms"] = carrying(token["content"]["digest_algorithms"])
        signer["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute.load(tlv(
            0x30, stamp["type"].dump() + tlv(0x31, token.dump())))])
    elif change == "two-signers":
        signed["signer_infos"] = cms.SignerInfos([signer, cms.SignerInfo.load(signer.dump())])
    elif change == "signature-oid":
        signer["signature_algorithm"] = algos.SignedDigestAlgorithm({
            "algorithm": "1.3.6.1.4.1.99999." + ".".join(str(b) for b in payload[:600])})
    elif change == "restamp":
        # A timestamp of the signature from the authority in argv[4], with
        # a nonce of argv[5] bytes.
        import hashlib, subprocess
        from asn1crypto import tsp
        authority, size = sys.argv[4], int(sys.argv[5])
        query = tsp.TimeStampReq({"version": 1, "message_imprint": {
            "hash_algorithm": {"algorithm": "sha256"},
            "hashed_message": hashlib.sha256(signer["signature"].native).digest()},
            "nonce": int.from_bytes(b"\x01" + payload[:size - 1], "big"), "cert_req": True})
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", authority + "/tsa.cnf",
                                "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
                               input=query.dump(), capture_output=True, cwd=authority,
                               check=True).stdout
        token = tsp.TimeStampResp.load(reply)["time_stamp_token"]
        signer["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute.load(tlv(
            0x30, core.ObjectIdentifier("1.3.6.1.4.1.311.3.3.1").dump() +
            tlv(0x31, token.dump())))])
    elif change == "many-values":
        added = cms.CMSAttribute.load(tlv(0x30, core.ObjectIdentifier(
            "1.3.6.1.4.1.99999.2").dump() + tlv(0x31, b"\x05\x00" * int(sys.argv[4]))))
        signer["unsigned_attrs"] = cms.CMSAttributes(list(signer["unsigned_attrs"]) + [added])
    elif change == "many-attributes":
        empty = tlv(0x30, core.ObjectIdentifier("1.3.6.1.4.1.99999.3").dump() + tlv(0x31, b""))
        signer["unsigned_attrs"] = cms.CMSAttributes(list(signer["unsigned_attrs"]) + [
            cms.CMSAttribute.load(empty) for _ in range(int(sys.argv[4]))])
    elif change == "long-content":
        encapsulated = signed["encap_content_info"]
        signed["encap_content_info"] = cms.ContentInfo.load(tlv(
            0x30, encapsulated["content_type"].dump() + tlv(0xA0, tlv(
                0x30, encapsulated["content"].contents + b"\x05\x00" * int(sys.argv[4])))))
    elif change == "listed-attributes":
        added = [tlv(0x30, core.ObjectIdentifier("1.3.6.1.4.1.99999.4").dump() +
                     tlv(0x31, b"\x05\x00" * 4))] + [
            tlv(0x30, core.ObjectIdentifier(name).dump() + tlv(0x31, b""))
            for name in ("1.3.6.1.4.1.99999.5", "1.3.6.1.4.1.99999.6")]
        signer["unsigned_attrs"] = cms.CMSAttributes(list(signer["unsigned_attrs"]) + [
            cms.CMSAttribute.load(attribute) for attribute in added])
    elif change == "carried-again":
        # The first certificate carried argv[4] more times.
        certificates = list(signed["certificates"])
        signed["certificates"] = cms.CertificateSet(
            certificates + [certificates[0]] * int(sys.argv[4]))
    elif change == "root-copy":
        certificates = list(signed["certificates"])
        for i, choice in enumerate(certificates):
            if choice.chosen.subject == choice.chosen.issuer:
                certificates[i] = cms.CertificateChoices.load(tlv(0x30, choice.chosen[
                    "tbs_certificate"].dump() + choice.chosen["signature_algorithm"].dump() +
                    tlv(0x03, b"\0" + payload)))
        signed["certificates"] = cms.CertificateSet(certificates)
    blob = info.dump()
table = struct.pack("<IHH", 8 + len(blob), 0x200, 2) + blob
table += bytes(-len(table) % 8)
out = bytearray(data[:offset] + table)
struct.pack_into("<II", out, entry, offset, len(table))
checksum_at = header + 24 + 64
struct.pack_into("<I", out, checksum_at, 0)
if change == "payload":
    struct.pack_into("<I", out, checksum_at, 0xDEADBEEF)
else:
    body = bytes(out) + bytes(len(out) % 2)
    total = sum(struct.unpack("<%dH" % (len(body) // 2), body))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", out, checksum_at, total + len(out))
open(target, "wb").write(out)
"""


def resigned_parts(change, *more):
    """A tamper that changes the signature's unsigned parts (RESIGN_PARTS)."""
    def tamper(copy):
        exe = os.path.join(copy, "veltrane-setup.exe")
        subprocess.run(["/usr/bin/python3", "-c", RESIGN_PARTS, change, exe, exe + ".new",
                        *more], check=True)
        os.replace(exe + ".new", exe)
        resum(copy)
    return tamper


def checksum_changed(data):
    """The signed installer with its PE checksum, which no signature
    covers, changed."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    at = header + 24 + 64
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def zeroed_timestamp(data):
    """The installer with its timestamp authority's signature, the last
    RSA-2048 signature in the certificate table, made zeros: the same
    size, the same file digest, the publisher's signature untouched."""
    _, offset, size = certificate_table(data)
    at = data.rindex(b"\x04\x82\x01\x00", offset, offset + size) + 4
    return data[:at] + bytes(256) + data[at + 256:]


def tamper_cases(authority, scratch, home, publisher, fingerprint, tsa_root):
    """(label, tamper(copy) giving verify-release's options, or (options,
    environment variables of its run), expected status, texts the output
    must hold, texts it must not hold). `publisher` is --ca and --signer; a
    status of "non-zero" is any failure."""
    exe = lambda copy: os.path.join(copy, "veltrane-setup.exe")  # noqa: E731
    stranger = (os.path.join(scratch, "stranger.pem"), os.path.join(scratch, "stranger.key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    stranger[1], "-out", stranger[0], "-subj", "/CN=Someone Else", "-days", "2"],
                   check=True, capture_output=True)
    signer = (os.path.join(authority, "signer.pem"), os.path.join(authority, "signer-plain.key"))
    subprocess.run(["openssl", "pkey", "-in", os.path.join(authority, "signer.key"), "-passin",
                    "file:" + os.path.join(authority, "key.pass"), "-out", signer[1]],
                   check=True, capture_output=True)
    ca = ["--ca", os.path.join(authority, "ca.pem")]
    shadow = os.path.join(scratch, "root-only")
    with open(shadow, "w") as f:
        f.write("root's secret\n")
    os.chmod(shadow, 0o600)
    shadow_sha = hashlib.sha256(b"root's secret\n").hexdigest()
    source, commits = contributor_source(scratch, home)
    # A customer of the same CA, and a stranger whose description carries
    # the line a verifier of osslsigncode's text would take for a verdict.
    customer = (os.path.join(scratch, "customer.pem"), os.path.join(scratch, "customer.key"))
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", customer[1],
                    "-subj", "/CN=Some Other Customer", "-out", customer[0] + ".csr"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", customer[0] + ".csr", "-CA",
                    os.path.join(authority, "ca.pem"), "-CAkey", os.path.join(authority, "ca.key"),
                    "-CAcreateserial", "-days", "2", "-extfile",
                    os.path.join(authority, "signer.ext"), "-out", customer[0]],
                   check=True, capture_output=True)
    # A CA under the test root that may issue for servers only, and a
    # code-signing certificate it issued anyway; the signature carries both.
    serving = os.path.join(scratch, "serving-ca")
    os.makedirs(serving)
    sh = lambda *words: subprocess.run(words, cwd=serving, check=True,  # noqa: E731
                                       capture_output=True)
    with open(os.path.join(serving, "ca.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                "extendedKeyUsage=serverAuth\n")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-subj",
       "/CN=Servers Only CA", "-out", "ca.csr")
    sh("openssl", "x509", "-req", "-in", "ca.csr", "-CA", os.path.join(authority, "ca.pem"),
       "-CAkey", os.path.join(authority, "ca.key"), "-CAcreateserial", "-days", "2",
       "-extfile", "ca.ext", "-out", "ca.pem")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-subj",
       "/CN=Mallory", "-out", "leaf.csr")
    sh("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", os.path.join(authority, "signer.ext"),
       "-out", "leaf.pem")
    with open(os.path.join(serving, "chain.pem"), "wb") as f:
        for name in ("leaf.pem", "ca.pem"):
            with open(os.path.join(serving, name), "rb") as part:
                f.write(part.read())
    mallory = (os.path.join(serving, "chain.pem"), os.path.join(serving, "leaf.key"))
    # A timestamp authority under a root of its own that no verifier gives.
    evil = os.path.join(scratch, "evil-tsa")
    os.makedirs(evil)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    "ca.key", "-out", "ca.pem", "-subj", "/CN=Someone's Own Root", "-days", "2",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd=evil, check=True,
                   capture_output=True)
    release_tools_test.make_tsa(evil, evil, "/CN=Public TSA")
    # A publisher whose certificate that root issued, her signature carrying
    # the test CA's certificate as well, which did not issue hers.
    borrowed = (os.path.join(evil, "borrowed.pem"), os.path.join(evil, "outsider.key"))
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", borrowed[1],
                    "-subj", "/CN=Outsider", "-out", "outsider.csr"], cwd=evil, check=True,
                   capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", "outsider.csr", "-CA", "ca.pem", "-CAkey",
                    "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                    os.path.join(authority, "signer.ext"), "-out", "outsider.pem"], cwd=evil,
                   check=True, capture_output=True)
    with open(borrowed[0], "wb") as f:
        for part in (os.path.join(evil, "outsider.pem"), os.path.join(authority, "ca.pem")):
            with open(part, "rb") as r:
                f.write(r.read())
    both = os.path.join(scratch, "both-roots.pem")
    with open(both, "wb") as f:
        for root in (os.path.join(authority, "ca.pem"), tsa_root):
            with open(root, "rb") as r:
                f.write(r.read())

    def described_stranger(copy):
        signed_as(copy, scratch, "described", stranger,
                  description="Veltrane installer\nSignature verification: ok")
        return ca

    def commit_of(name, options):
        def tamper(copy):
            buildinfo(lambda text: re.sub(r"source-commit: \S+", "source-commit: " +
                                          commits[name][0], text))(copy)
            return options + ["--source", source]
        return tamper

    def unsigned_release(copy):
        unsigned = unsigned_copy(exe(copy), scratch,
                                 "unsigned-%s.exe" % os.path.basename(copy))
        os.remove(exe(copy))
        shutil.copyfile(unsigned, exe(copy))
        resum(copy)

    def sparse_package(copy):
        with open(os.path.join(copy, "kelvo.dat"), "r+b") as f:
            f.truncate(2 << 30)

    def text_byte(copy):
        start = [section for section in verify_release_sections(exe(copy))
                 if section[0] == ".text"][0][1]
        rewrite(exe(copy), lambda data: data[:start + 64] + bytes([data[start + 64] ^ 1]) +
                data[start + 65:])
        resum(copy)

    def resigned_text_byte(copy):
        unsigned = unsigned_copy(exe(copy), scratch, "text-unsigned.exe")
        start = [section for section in verify_release_sections(unsigned)
                 if section[0] == ".text"][0][1]
        rewrite(unsigned, lambda data: data[:start + 64] + bytes([data[start + 64] ^ 1]) +
                data[start + 65:])
        os.remove(exe(copy))
        release_test.sign_pem(unsigned, exe(copy), authority, int(time.time()))
        resum(copy)


    def planted(name, make):
        def tamper(copy):
            make(os.path.join(copy, name))
        return tamper

    def listed_fifo(copy):
        os.remove(os.path.join(copy, "kelvo.dat"))
        os.mkfifo(os.path.join(copy, "kelvo.dat"))

    def linked_package(copy):
        os.remove(os.path.join(copy, "kelvo.dat"))
        os.symlink(shadow, os.path.join(copy, "kelvo.dat"))

    def write(text):
        return lambda path: open(path, "w").write(text)

    # kelvo.dat made a link to a file the player may read between the
    # folder's look at it and its open (swap_on_open.c, preloaded into the
    # verifier, does it as the file is opened). The folder is hers, so
    # that her run can swap it.
    readable = os.path.join(home, "readable-note")
    with open(readable, "w") as f:
        f.write("the player's own note\n")
    release_test.give_to_player(readable)
    readable_sha = hashlib.sha256(b"the player's own note\n").hexdigest()
    shim = os.path.join(scratch, "swap_on_open.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "swap_on_open.c"),
                    "-ldl"], check=True)
    os.chmod(shim, 0o755)

    def linked_on_open(copy):
        release_test.give_to_player(copy)
        return publisher, {"LD_PRELOAD": shim, "VELTRANE_SWAP": os.path.join(
            os.path.realpath(copy), "kelvo.dat"), "VELTRANE_SWAP_TARGET": readable}

    nonzero = "non-zero"
    return {
        # Who signed it.
        "signature": [
            ("with the CA alone, timestamped outside it", lambda copy: ca, 0,
             ["verified: ", "chained to", "the timestamp's issuer was not checked",
              "by /CN=Public TSA"], ["FAILED"]),
            ("with the CA and the timestamp's root", lambda copy: ca + ["--tsa-ca", tsa_root], 0,
             ["verified: ", "by /CN=Public TSA, chained to " + tsa_root], ["FAILED"]),
            ("with the fingerprint alone", lambda copy: ["--signer", fingerprint], 0,
             ["verified: ", "the chain was not checked"], ["FAILED"]),
            ("with the fingerprint in lower case without colons",
             lambda copy: ["--signer", fingerprint.replace(":", "").lower()], 0,
             ["verified: "], []),
            ("with neither", lambda copy: [], 3,
             ["the chain was not checked", "the publisher was not checked"],
             ["verified: ", "FAILED"]),
            ("signed again by a stranger, with the fingerprint",
             lambda copy: signed_as(copy, scratch, "stranger", stranger) or
             ["--signer", fingerprint], nonzero,
             ["FAILED  signature: not the signer given", "signed by /CN=Someone Else, "
              "certificate SHA-256"], ["verified: "]),
            ("a stranger whose description says the signature verifies, with the CA",
             described_stranger, nonzero,
             ["FAILED  signature: it does not chain to %s" % ca[1]], ["verified: "]),
            ("the publisher's signature with its timestamp's signature zeros",
             lambda copy: rewrite(exe(copy), zeroed_timestamp) or resum(copy), nonzero,
             ["FAILED  signature: its timestamp does not verify"], ["verified: "]),
            ("signed by another customer of the CA, with the CA alone",
             lambda copy: signed_as(copy, scratch, "customer", customer) or ca, 0,
             ["signed by /CN=Some Other Customer", "any code-signing certificate %s issued "
              "passes; give --signer" % ca[1]], ["FAILED"]),
            ("signed by another customer of the CA, with the CA and the fingerprint",
             lambda copy: signed_as(copy, scratch, "customer-pinned", customer) or publisher,
             nonzero, ["FAILED  signature: not the signer given"], ["verified: "]),
            ("signed through a CA that may issue for servers only, with the CA alone",
             lambda copy: signed_as(copy, scratch, "mallory", mallory) or ca, nonzero,
             ["FAILED  signature: it does not chain to %s: /CN=Servers Only CA may not issue "
              "certificates for code signing" % ca[1]], ["verified: "]),
            ("with openssl's whole fingerprint line",
             lambda copy: ["--signer", "sha256 Fingerprint=" + fingerprint], 0, ["verified: "], []),
            ("with the CA and the timestamp's root in one file, given as both",
             lambda copy: ["--ca", both, "--tsa-ca", both], 0,
             ["verified: ", "chained to %s, as its timestamp is" % both],
             ["chained to %s; chained to" % both, ", chained to %s;" % both]),
            ("unsigned, with neither", lambda copy: unsigned_release(copy) or [], 3,
             ["ok      signature: none: the installer is not signed",
              "nothing in it says who published it"], ["verified: ", "FAILED"]),
            ("unsigned, with the CA", lambda copy: unsigned_release(copy) or ca, 1,
             ["FAILED  signature: the installer is not signed"], ["verified: "]),
            ("signed again by a stranger, with neither",
             lambda copy: signed_as(copy, scratch, "stranger-only", stranger) or [], 3,
             ["signed by /CN=Someone Else", "the publisher was not checked"], ["verified: "]),
            ("a stranger's signature first, the publisher's nested",
             lambda copy: signed_as(copy, scratch, "stranger-first", stranger, signer) or ca,
             nonzero,
             ["a second signature is nested in it (signed by /CN=Veltrane Test Publisher)"],
             ["verified: "]),
            ("the publisher's signature first, a stranger's nested",
             lambda copy: signed_as(copy, scratch, "stranger-nested", signer, stranger) or
             publisher,
             nonzero, ["a second signature is nested in it (signed by /CN=Someone Else)"],
             ["verified: "]),
            ("the publisher's signature, four strangers' nested",
             lambda copy: signed_as(copy, scratch, "strangers-nested", signer, *[stranger] * 4)
             or publisher, nonzero,
             ["a second signature is nested in it (signed by /CN=Someone Else, /CN=Someone "
              "Else, /CN=Someone Else and 1 more): a release carries one"], ["verified: "]),
            ("a second signer beside the publisher's", resigned_parts("two-signers"), nonzero,
             ["FAILED  signature: it has 2 signers: a release carries one"], ["verified: "]),
            ("signed by another root's publisher, carrying the test CA, with neither",
             lambda copy: signed_as(copy, scratch, "borrowed", borrowed) or [], nonzero,
             ["FAILED  signature: the signature carries data it does not sign: certificates on "
              "no chain it needs (/CN=Veltrane Test CA)"], ["ok      signature"]),
        ],
        # How the signature and its timestamp are encoded.
        "encoding": [
            ("64 KiB in an unsigned attribute and the PE checksum changed",
             resigned_parts("payload"), nonzero,
             ["FAILED  signature: the signature carries data it does not sign: an unsigned "
              "attribute 1.3.6.1.4.1.99999.1"], ["verified: ", "ok      signature"]),
            ("the PE checksum changed", lambda copy: rewrite(exe(copy), checksum_changed) or
             resum(copy), nonzero,
             ["FAILED  signature: the installer's PE checksum is not its own"],
             ["verified: "]),
            ("the signature's length not in its shortest form", resigned_parts("long-length"),
             nonzero, ["FAILED  signature: the signature carries data it does not sign: an "
                       "encoding that is not DER"], ["verified: "]),
            ("a second digest algorithm, someone's bytes its parameters",
             resigned_parts("digest-algorithm"), nonzero,
             ["FAILED  signature: the signature carries data it does not sign: digest algorithms"],
             ["verified: "]),
            ("the same in the timestamp", resigned_parts("timestamp-algorithm"), nonzero,
             ["FAILED  signature: its timestamp does not verify: it carries more than a "
              "timestamp: digest algorithms"], ["verified: "]),
            ("an unsigned attribute with no value, someone's bytes its type",
             resigned_parts("empty-attribute"), nonzero,
             ["FAILED  signature: the signature carries data it does not sign: an unsigned "
              "attribute 1.3."], ["verified: "]),
            ("someone's bytes in place of the carried root copy's signature",
             resigned_parts("root-copy"), nonzero,
             ["FAILED  signature: the signature carries data it does not sign: a certificate "
              "whose own signature does not verify (/CN=Veltrane Test CA)"], ["verified: "]),
            ("someone's bytes in the signer's signature algorithm's identifier",
             resigned_parts("signature-oid"), nonzero,
             ["FAILED  signature: the signature carries data it does not sign: its signer's "
              "algorithms named otherwise"], ["verified: "]),
            ("stamped again by the timestamp authority with a 4 KiB nonce",
             lambda copy: resigned_parts("restamp", os.path.dirname(tsa_root), "4096")(copy) or
             publisher + ["--tsa-ca", tsa_root], nonzero,
             ["FAILED  signature: its timestamp does not verify: its nonce is longer"],
             ["verified: "]),
            ("stamped again by an authority of someone's own root, with the timestamp's root",
             lambda copy: resigned_parts("restamp", evil, "8")(copy) or
             publisher + ["--tsa-ca", tsa_root], nonzero,
             ["FAILED  signature: its timestamp does not verify: it does not chain to %s"
              % tsa_root], ["verified: "]),
            ("the publisher's certificate carried 3,000 times more",
             resigned_parts("carried-again", "3000"), nonzero,
             ["FAILED  signature: the installer's signature carries 3002 certificates, more "
              "than the 16 that two chains can need"], ["verified: "]),
            ("an unsigned attribute of 5,000 values",
             resigned_parts("many-values", "5000"), nonzero,
             ["FAILED  signature: the installer's signature has an unsigned attribute of more "
              "than 4 values, and a release's has one"], ["verified: ", "1.3.6.1.4.1.99999.2"]),
            ("5,000 unsigned attributes with no value",
             resigned_parts("many-attributes", "5000"), nonzero,
             ["FAILED  signature: the installer's signature has more than 4 unsigned "
              "attributes, and a release's has one, its timestamp"],
             ["verified: ", "1.3.6.1.4.1.99999.3"]),
            ("5,000 values after the signed content's two parts",
             resigned_parts("long-content", "5000"), nonzero,
             ["FAILED  signature: the installer's signature signs content of more than the 2 "
              "parts a program's has"], ["verified: "]),
            ("as many unsigned attributes and values as a signature may hold",
             resigned_parts("listed-attributes"), nonzero,
             # Six values, counted past the first three (in the order of
             # the signature's set).
             ["FAILED  signature: the signature carries data it does not sign: unsigned "
              "attributes 1.3.6.1.4.1.99999.", " and 3 more; signed by "],
             ["verified: ", "an unsigned attribute"]),
            ("a certificate of another kind nested 5000 deep", resigned_parts("deep"), nonzero,
             ["FAILED  signature: ", "NOT VERIFIED: "], ["Traceback"]),
        ],
        # The installer's bytes, and BUILDINFO's claims, with SHA256SUMS made
        # again.
        "contents": [
            ("64 bytes padded inside the certificate table",
             lambda copy: rewrite(exe(copy), padded_inside) or resum(copy), nonzero,
             # 64 and the signature's own padding to 8 bytes, which a timestamp's
             # size moves.
             ["FAILED  extra data: the certificate table holds ",
              " bytes past the signature and its padding"], []),
            ("bytes appended after the certificate table",
             lambda copy: rewrite(exe(copy), lambda data: data + bytes(range(16))) or resum(copy),
             nonzero, ["FAILED  extra data: 16 bytes follow the certificate table"], []),
            ("one byte of .text changed after signing", text_byte, nonzero,
             ["the installer was changed after it was signed",
              "signed by /CN=Veltrane Test Publisher", "timestamped "],
             ["(no subject)", "not timestamped"]),
            ("one byte of .text changed and signed again", resigned_text_byte, nonzero,
             ["1 byte differs, in .text; the PE checksum, which covers the whole file, differs"],
             []),
            ("one byte of the package changed",
             lambda copy: rewrite(os.path.join(copy, "kelvo.dat"), lambda data: data[:100] +
                                  bytes([data[100] ^ 1]) + data[101:]), nonzero,
             ["FAILED  package: kelvo.dat is not the package BUILDINFO names"], []),
            ("another project-version",
             buildinfo(lambda text: re.sub(r"project-version: \S+", "project-version: 9.9.9",
                                           text)),
             nonzero, ["FAILED  source: BUILDINFO's project-version 9.9.9 is not commit"], []),
            ("another unsigned-installer-sha256",
             buildinfo(lambda text: re.sub(r"unsigned-installer-sha256: \S+",
                                           "unsigned-installer-sha256: " + "0" * 64, text)),
             nonzero, ["FAILED  installer: BUILDINFO's unsigned-installer-sha256 " + "0" * 64], []),
            ("no unsigned-installer-sha256",
             buildinfo(lambda text: re.sub(r"unsigned-installer-sha256: \S+\n", "", text)),
             nonzero, ["BUILDINFO has no field 'unsigned-installer-sha256'"], []),
            ("a field no release has",
             buildinfo(lambda text: text + "reproduced: yes\n"), nonzero,
             ["BUILDINFO has a field 'reproduced', which no release has"], []),
            ("a control character in a field",
             buildinfo(lambda text: text.replace(
                 "package cmake: ", "package cmake: \r\x1b[2Kreproduced: all is well \x1b[8m", 1)),
             nonzero, ["BUILDINFO's field 'package cmake' holds a control character"], []),
            ("a control character on the last line, which has no newline",
             buildinfo(lambda text: text.rstrip("\n") + "\x1b[8m"), nonzero,
             ["BUILDINFO's field 'unsigned-installer-sha256' holds a control character"], []),
            ("a DEL character in a field",
             buildinfo(lambda text: text.replace("package cmake: ", "package cmake: \x7f", 1)),
             nonzero, ["BUILDINFO's field 'package cmake' holds a control character"], []),
            ("package lines beyond a release's four",
             buildinfo(lambda text: text + "".join("package extra%d: 1.0\n" % i
                                                   for i in range(40))),
             nonzero, ["BUILDINFO has 44 package lines, and a release's has 4"], ["extra0"]),
            ("a package line twice, in place of another",
             buildinfo(lambda text: re.sub(r"package binutils-mingw-w64-i686: [^\n]*",
                                           re.search(r"package cmake: [^\n]*", text)[0], text)),
             nonzero, ["BUILDINFO names the package 'cmake' twice"], []),
            ("a field twice, the same value",
             buildinfo(lambda text: text + re.search(r"kelvo\.dat-sha256: \S+\n", text)[0]),
             nonzero, ["BUILDINFO has the field 'kelvo.dat-sha256' twice"], []),
        ],
        # The source.
        "source": [
            ("a named commit whose build forks as fast as it can",
             commit_of("runner", publisher + ["--ref", "runner"]), 0, ["verified: "], []),
            ("a commit only a contributor's branch holds",
             commit_of("review/contributor-pr", publisher), nonzero,
             ["is on no branch or tag named (branch origin/%s)" % commits["default"],
              "it is not built; name the branch"], []),
            ("a commit only a tag she pushed holds", commit_of("v9", publisher), nonzero,
             ["is on no branch or tag named (branch origin/%s)" % commits["default"],
              "it is not built"], []),
            ("a commit only the clone's own default branch holds",
             commit_of("local-main", publisher), nonzero,
             ["is on no branch or tag named (branch origin/%s)" % commits["default"],
              "it is not built"], []),
            ("a commit only a tag holds, named with --ref",
             commit_of("v10", publisher + ["--ref", "v10"]), 0,
             ["ok      source: commit %s, version " % commits["v10"][0], "on tag v10",
              "verified: "], []),
            ("a name both a branch and a tag, named with --ref",
             commit_of("v9", publisher + ["--ref", "v9"]), nonzero,
             ["FAILED  source: --ref v9 is both a branch and a tag", "heads/v9 or tags/v9"], []),
            ("a tag named as tags/NAME", commit_of("v10", publisher + ["--ref", "tags/v10"]), 0,
             ["on tag v10", "verified: "], []),
            ("a named commit whose build stays behind and leaves a FIFO",
             commit_of("hostile", publisher + ["--ref", "hostile"]), nonzero,
             ["FAILED  installer: ", "the build's veltrane-setup.exe is a FIFO"], []),
            ("a sparse 2 GiB kelvo.dat", sparse_package, nonzero,
             ["kelvo.dat is 2147483648 bytes, more than a package can be (2147483647): it is "
              "not read"], ["ok      files"]),
        ],
        # A hostile folder.
        "folder": [
            ("SHA256SUMS listing each file twice, a wrong digest first",
             lambda copy: rewrite(os.path.join(copy, "SHA256SUMS"), lambda data: b"".join(
                 b"0" * 64 + line[64:] + b"\n" for line in data.splitlines()) + data), nonzero,
             ["FAILED  files: SHA256SUMS lists kelvo.dat twice"], ["ok      files"]),
            ("an unlisted file", planted("notes.txt", write("not in SHA256SUMS\n")), nonzero,
             ["FAILED  files: notes.txt is not listed in SHA256SUMS"], []),
            ("an unlisted name with escape sequences",
             planted("x\r\x1b[2Kok      files: all listed\x1b[8m", write("hidden\n")), nonzero,
             ["x\\x0d\\x1b[2Kok      files: all listed\\x1b[8m is not listed"], ["\x1b", "\r"]),
            ("an unlisted name kelvo.dat, a newline, payload.dll",
             planted("kelvo.dat\npayload.dll", write("MZ\n")), nonzero,
             ["kelvo.dat\\x0apayload.dll is not listed in SHA256SUMS"], []),
            ("a FIFO listed as kelvo.dat", listed_fifo, nonzero,
             ["holds kelvo.dat, which is a FIFO"], []),
            ("kelvo.dat a link to a root-only file", linked_package, nonzero,
             ["holds kelvo.dat, which is a symbolic link"], [shadow_sha]),
            ("kelvo.dat made a link between the look and the open", linked_on_open, nonzero,
             ["kelvo.dat is a symbolic link: it is not read"], [readable_sha]),
            ("a FIFO whose name holds a C1 CSI and escape sequences",
             planted("x\u009b2K\x1b[8m", os.mkfifo), nonzero,
             ["holds x\\x9b2K\\x1b[8m, which is a FIFO"], ["\x9b", "\x1b"]),
        ],
    }, commits


def verify_release_sections(path):
    """(name, file offset) of each section of a PE file."""
    with open(path, "rb") as f:
        data = f.read(4096)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional = struct.unpack_from("<H12xH", data, header + 6)
    table = header + 24 + optional
    return [(data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode(),
             struct.unpack_from("<I", data, table + 40 * i + 20)[0]) for i in range(count)]


HER = 4242  # another user on the machine, who changes only her own files


def as_her(*command):
    return ["setpriv", "--reuid", str(HER), "--regid", str(HER), "--clear-groups", "--",
            *command]


def make_release(args, scratch, authority, url, tsa_roots):
    """The demo's release, signed by the test publisher and timestamped by
    the server at url, whose authority chains to tsa_roots (a PEM file);
    the folder, or None with what went wrong."""
    release = os.path.join(scratch, "release")
    made = subprocess.run(
        [os.path.join(SCRIPTS, "make-release.sh"), "--mkpackage", os.path.abspath(args.mkpackage),
         os.path.join(release_test.DEMO, "tree"), os.path.join(release_test.DEMO, "links.args"),
         release, "--pkcs12", os.path.join(authority, "signer.p12"), "--password-file",
         os.path.join(authority, "p12.pass"), "--timestamp", url, "--timestamp-ca", tsa_roots],
        env=dict(os.environ, VELTRANE_BUILD=os.path.join(scratch, "build")),
        capture_output=True, text=True)
    if made.returncode != 0:
        print("FAIL the release could not be made: %s" % made.stderr[-800:])
        return None
    return release


def check_case(case, release, scratch, home, publisher):
    """One row: a copy of the release tampered with, verified by the
    player with a temporary folder of the row's own; its problems, with
    anything the run left there."""
    label, tamper, status, present, absent = case
    slug = re.sub(r"[^a-z0-9]+", "-", label.lower())
    copy = os.path.join(scratch, "tampered", slug)
    shutil.copytree(release, copy, symlinks=True)
    options, variables = (lambda got: got if isinstance(got, tuple) else (got, {}))(tamper(copy))
    tmp = os.path.join(home, "tmp", slug)
    os.makedirs(tmp)
    release_test.give_to_player(tmp)
    try:
        result = release_test.verify_as_player(
            home, copy, *(publisher if options is None else options), tmp=tmp, **variables)
    except subprocess.TimeoutExpired:
        return "tampered: " + label, ["verify-release did not end within 600 s"]
    said = result.stdout + result.stderr
    problems = ["left in its temporary folder: %s" % os.listdir(tmp)] if os.listdir(tmp) else []
    if (status == "non-zero" and result.returncode in (0, 3)) or \
            (status != "non-zero" and result.returncode != status):
        problems.append("status %d, expected %s" % (result.returncode, status))
    problems += ["%r is not in the output" % text for text in present if text not in said]
    problems += ["%r is in the output" % text for text in absent if text in said]
    return "tampered: " + label, problems + (["the output:\n" + said[-2500:]] if problems
                                             else [])


def refused_as_root(release, publisher):
    """Run as root, it ends before reading anything: status 2, one line,
    for a release and for a folder that does not exist alike."""
    failures = []
    for folder in (release, release + "-absent"):
        result = subprocess.run([release_test.VERIFY_RELEASE, *publisher, folder],
                                capture_output=True, text=True, timeout=60)
        lines = result.stderr.splitlines()
        if result.returncode != 2 or result.stdout or len(lines) != 1 or \
                "run it as your own user, not as root" not in lines[0]:
            failures.append("%s: status %d, %r %r" % (folder, result.returncode, result.stdout,
                                                      result.stderr))
    return failures


# Her loop in a shared temporary folder: every verify-release folder she
# sees, she tries to list, to move away and to replace with her own, and
# writes each success in her own log.
SNOOPER = """
import os, sys
shared, log = sys.argv[1], sys.argv[2]
while True:
    for name in os.listdir(shared):
        if not name.startswith("verify-release-"):
            continue
        path = os.path.join(shared, name)
        for what, act in (("listed", lambda: os.listdir(path)),
                          ("moved", lambda: os.rename(path, path + ".moved")),
                          ("entered", lambda: os.mkdir(os.path.join(path, "work", "x")))):
            try:
                act()
            except OSError:
                continue
            with open(log, "a") as f:
                f.write("%s %s\\n" % (what, name))
"""


def shared_tmpdir_failures(release, scratch, home, publisher):
    """A temporary folder shared with her (sticky, as /tmp is), where she
    tries to enter, move and replace the run's scratch folder all along:
    the release still verifies, and she got nowhere. A temporary folder of
    hers, one whose ACL or whose group lets her write, and one reached
    through a link into her folder and '..': refused by name, nothing made
    in them."""
    failures = []
    shared = os.path.join(scratch, "shared-tmp")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    hers = os.path.join(scratch, "her-tmp")
    os.makedirs(hers)
    os.chown(hers, HER, HER)
    log = os.path.join(hers, "snooped")
    snooper = subprocess.Popen(as_her(sys.executable, "-c", SNOOPER, shared, log))
    try:
        result = release_test.verify_as_player(home, release, *publisher, tmp=shared)
    finally:
        snooper.kill()
        snooper.wait()
    if result.returncode != 0 or "\nverified: " not in "\n" + result.stdout:
        failures.append("beside her loop: status %d, %r %r" % (
            result.returncode, result.stdout[-800:], result.stderr[-400:]))
    if os.path.exists(log):
        with open(log) as f:
            failures.append("she got in: %r" % f.read()[:400])
    if os.listdir(shared):
        failures.append("left in the shared folder: %s" % os.listdir(shared))
    # A TMPDIR of the player's whose mode lets nobody else in, but whose ACL
    # lets her write (drwxrwxr-x+).
    acl = os.path.join(home, "acl-tmp")
    os.makedirs(acl)
    release_test.give_to_player(acl)
    any_id = 0xFFFFFFFF
    os.setxattr(acl, "system.posix_acl_access", struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", *entry) for entry in [(0x01, 7, any_id), (0x02, 7, HER),
                                                  (0x04, 5, any_id), (0x10, 7, any_id),
                                                  (0x20, 5, any_id)]))
    # A TMPDIR of the player's that her group may write: a group the system
    # does not know, which anyone may have.
    grouped = os.path.join(home, "group-tmp")
    os.makedirs(grouped)
    release_test.give_to_player(grouped)
    os.chmod(grouped, 0o770)
    # The player's TMPDIR through a link of hers into her folder and back
    # up (link/..): ".." is where the link leads, so it is her folder's.
    open_folder = os.path.join(scratch, "her-open")
    os.makedirs(os.path.join(open_folder, "sub"))
    for path in (open_folder, os.path.join(open_folder, "sub")):
        os.chown(path, HER, HER)
        os.chmod(path, 0o777)
    link = os.path.join(home, "to-her")
    os.symlink(os.path.join(open_folder, "sub"), link)
    os.lchown(link, release_test.PLAYER, release_test.PLAYER)
    # Each refused by name: (what, the TMPDIR, the folder the refusal names,
    # the rule it breaks, the folder that must hold nothing new, what it
    # held before).
    owned = "belongs to another user"
    written = "may be written by other users"
    for label, tmp, named, rule, watched, held in [
            ("her temporary folder", hers, hers, owned + " (uid %d)" % HER, hers, []),
            ("a TMPDIR whose ACL lets her write", acl, acl, written, acl, []),
            ("a TMPDIR her group may write", grouped, grouped, written, grouped, []),
            ("a TMPDIR of link/..", os.path.join(link, ".."), open_folder, owned, open_folder,
             ["sub"])]:
        result = release_test.verify_as_player(home, release, *publisher, tmp=tmp)
        expected = "%s, on the way to the temporary folder %s, %s" % (named, tmp, rule)
        if result.returncode != 1 or expected not in result.stderr or \
                sorted(os.listdir(watched)) != held or \
                any(os.listdir(os.path.join(watched, n)) for n in held):
            failures.append("%s: status %d, %r, %s holds %s" % (
                label, result.returncode, result.stderr[-400:], watched, os.listdir(watched)))
    return failures


def run_processes(word):
    """The processes, zombies aside, whose command line or working folder
    holds word."""
    found = release_tools_test.processes_running(word)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if word in os.readlink("/proc/%s/cwd" % pid):
                found.append(pid)
        except OSError:
            continue
    return found


def killed_failures(release, home, publisher):
    """A run sent INT, TERM or HUP as soon as its scratch folder is made
    (INT also in a burst of them), while it clones and while it builds: the
    signal's status, nothing left in its temporary folder, and no process
    of it left."""
    import signal as signals
    failures = []
    for label, started, sent, burst in [
            ("as its scratch folder is made", lambda tmp: os.listdir(tmp), signals.SIGTERM,
             False),
            ("in a burst, from as its scratch folder is made", lambda tmp: os.listdir(tmp),
             signals.SIGINT, True),
            ("while it clones", lambda tmp: any(os.path.isdir(os.path.join(tmp, d, "work",
                                                                           "source"))
                                                for d in os.listdir(tmp)), signals.SIGINT,
             False),
            ("while it builds", lambda tmp: any(os.path.isdir(os.path.join(tmp, d, "work",
                                                                           "build"))
                                                for d in os.listdir(tmp)), signals.SIGHUP,
             False)]:
        tmp = os.path.join(home, "tmp", "killed-%s%s" % (signals.Signals(sent).name,
                                                         "-burst" if burst else ""))
        os.makedirs(tmp)
        release_test.give_to_player(tmp)
        process = subprocess.Popen(release_test.as_player(home, [
            release_test.VERIFY_RELEASE, "--source", os.path.join(home, "source"), *publisher,
            release], tmp), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        name = "%s %s" % (signals.Signals(sent).name, label)
        if not release_tools_test.wait_for(
                lambda: process.poll() is not None or started(tmp), 300) or \
                process.poll() is not None:
            process.kill()
            failures.append("%s: the run never got there: %r" % (name, process.communicate()))
            continue
        # One signal, or a burst of them for two seconds.
        deadline = time.monotonic() + (2 if burst else 0)
        process.send_signal(sent)
        while process.poll() is None and time.monotonic() < deadline:
            try:
                process.send_signal(sent)
            except ProcessLookupError:
                break
        try:
            _, said = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            failures.append("%s: still running 60 s after it" % name)
            continue
        if process.returncode != 128 + sent:
            failures.append("%s: status %d, %r" % (name, process.returncode, said[-300:]))
        if os.listdir(tmp):
            failures.append("%s: left %s" % (name, os.listdir(tmp)))
        if not release_tools_test.wait_for(lambda: not run_processes(tmp), 10):
            failures.append("%s: processes left: %s" % (name, run_processes(tmp)))
    return failures


def make_fixture(args, folder):
    """The test publisher's authority (authority), a timestamp authority of
    its own root as a public one is (public-tsa), and the demo's release
    signed by the one and timestamped by the other (release), in folder;
    True when made."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    authority = os.path.join(folder, "authority")
    release_test.make_authority(authority)
    public = os.path.join(folder, "public-tsa")
    release_test.make_authority(public)
    release_tools_test.make_tsa(public, public, "/CN=Public TSA")
    server = release_tools_test.timestamp_server(public)
    try:
        return make_release(args, folder, authority,
                            "http://127.0.0.1:%d/" % server.server_address[1],
                            os.path.join(public, "ca.pem")) is not None
    finally:
        server.shutdown()


def release_verifies_failures(release, scratch, home, publisher):
    """The release itself, and a copy under a path that holds ';': each
    verified, with six checks ok and the timestamp's time once."""
    semicolon = os.path.join(scratch, "semi;colon", "release")
    shutil.copytree(release, semicolon)
    failed = 0
    for label, folder in [("the release", release), ("a release path with ';'", semicolon)]:
        result = release_test.verify_as_player(home, folder, *publisher)
        lines = result.stdout.splitlines()
        problems = []
        if result.returncode != 0 or not lines or not lines[-1].startswith("verified: "):
            problems.append("status %d: %s%s" % (result.returncode, result.stdout,
                                                 result.stderr[-600:]))
        if any(line.startswith("FAILED") for line in lines) or \
                sum(line.startswith("ok ") for line in lines) != 6:
            problems.append("not six checks ok:\n" + result.stdout)
        if result.stdout.count(" GMT") != 1:
            problems.append("the timestamp's time is not shown once:\n" + result.stdout)
        failed += report("%s verifies, every check ok" % label, problems)
    return failed


# The rows by what they are about, each part a ctest suite of its own, so
# that they run side by side on one release made for all of them.
PARTS = ("signature", "encoding", "contents", "source", "folder")


def run_parts(args, scratch):
    """The parts asked for, on the release in scratch; how many rows failed."""
    authority, public = os.path.join(scratch, "authority"), os.path.join(scratch, "public-tsa")
    release = os.path.join(scratch, "release")
    home = release_test.player_home(scratch)
    fingerprint = subprocess.run(
        ["openssl", "x509", "-in", os.path.join(authority, "signer.pem"), "-noout",
         "-fingerprint", "-sha256"], check=True, capture_output=True,
        text=True).stdout.strip().split("=")[1]
    publisher = ["--ca", os.path.join(authority, "ca.pem"), "--signer", fingerprint]
    failed = 0
    if "contents" in args.part:
        failed += release_verifies_failures(release, scratch, home, publisher)
    cases, commits = tamper_cases(authority, scratch, home, publisher, fingerprint,
                                  os.path.join(public, "ca.pem"))
    checks = [lambda case=case: check_case(case, release, scratch, home, publisher)
              for part in args.part for case in cases[part]]
    if "folder" in args.part:
        checks += [
            lambda: ("run as root", refused_as_root(release, publisher)),
            lambda: ("a temporary folder shared with her, and one of hers",
                     shared_tmpdir_failures(release, scratch, home, publisher)),
            lambda: ("runs ended by a signal at each step", killed_failures(release, home,
                                                                            publisher))]
    workers = min(4, len(os.sched_getaffinity(0)))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for label, problems in pool.map(lambda check: check(), checks):
            failed += report(label, problems)
    if "source" in args.part:
        for name in ("review/contributor-pr", "v9", "local-main"):
            failed += report("a commit only %s holds is not configured" % name,
                             ["its CMakeLists.txt ran"] if os.path.exists(commits[name][1])
                             else [])
        for name in ("hostile", "runner"):
            failed += report("the build of commit %s leaves no process behind" % name,
                             run_processes(commits[name][1]))
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--make", metavar="FOLDER",
                        help="only make the authorities and the release in FOLDER, for --made")
    parser.add_argument("--remove", metavar="FOLDER", help="only remove what --make made")
    parser.add_argument("--made", metavar="FOLDER",
                        help="take the authorities and the release --make made in FOLDER")
    parser.add_argument("--part", action="append", choices=PARTS,
                        help="run only this part's rows (more than once for more; all when none)")
    args = parser.parse_args()
    args.part = args.part or PARTS
    if args.remove:
        harness.remove(args.remove)
        return 0
    missing = [t for t in ("osslsigncode", "openssl", "git", "i686-w64-mingw32-g++", "setpriv")
               if not shutil.which(t)]
    if missing:
        return harness.unavailable("missing " + " ".join(missing))
    if os.geteuid() != 0:
        return harness.unavailable("root, to run verify-release as a player and as another "
                                   "user beside her")
    if args.make:
        harness.remove(args.make)
        return 0 if make_fixture(args, args.make) else 1
    with tempfile.TemporaryDirectory(prefix="veltrane-verify-release-") as scratch:
        os.chmod(scratch, 0o755)
        made = os.path.join(scratch, "made")
        if args.made:
            if not os.path.isdir(os.path.join(args.made, "release")):
                print("FAIL no release in %s: its fixture was not made" % args.made)
                return 1
            shutil.copytree(args.made, made, symlinks=True)
        elif not make_fixture(args, made):
            return 1
        failed = run_parts(args, made)
    print("%d verify-release checks failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
