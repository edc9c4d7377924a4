"""An installer's Authenticode signature, read and checked here, from the
file's bytes alone: no other program's verdict is taken. What it checks,
in the order a failure is told:

  1. one signature, with no second one nested in it;
  2. the digest it signs is the file's Authenticode digest, computed here
     from the PE (the whole file but its checksum, the certificate table's
     entry and the table itself);
  3. its signer's key signed its attributes, and their message digest is
     that of the signed content;
  4. its timestamp, when it has one: the timestamp authority's key signed
     it, it stamps this signature's value, and it chains to the timestamp
     roots given (a timestamp that chains to none is shown as such, and its
     time is not used);
  5. the signer's chain: each certificate signed by the next, the ones
     above the signer CAs, the signer's for code signing, every one valid
     at the timestamp's time (or now), up to a root given (--ca), or, with
     none given, up to the last certificate the signature carries.

Used by verify_release.py, and by sign_installer.py, which takes a
timestamp server's token only when (4) holds for it (token_verdict), in
Debian's own Python (python3-asn1crypto, python3-cryptography).
"""

import datetime
import hashlib
import re
import struct

from asn1crypto import algos, cms, core, parser, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, SignatureAlgorithmOID

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
# The digests a signature, a timestamp or a certificate may be made with.
DIGESTS = {"sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
# The extensions a certificate may mark critical that these checks take
# into account; any other critical one makes the certificate unusable.
UNDERSTOOD = {ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.KEY_USAGE,
              ExtensionOID.EXTENDED_KEY_USAGE, ExtensionOID.SUBJECT_ALTERNATIVE_NAME,
              ExtensionOID.SUBJECT_KEY_IDENTIFIER, ExtensionOID.AUTHORITY_KEY_IDENTIFIER,
              ExtensionOID.CERTIFICATE_POLICIES}
MAX_CHAIN = 8
# The certificates one SignedData may carry: its signer's chain and a
# countersigner's.
MAX_CARRIED = 2 * MAX_CHAIN
# The algorithms a signature's identifiers may name, by OID: every other
# OID, or one in another encoding, is bytes nobody signed.
DIGEST_OIDS = {"2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3"}
SIGNATURE_OIDS = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
                  "1.2.840.113549.1.1.13", "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3",
                  "1.2.840.10045.4.3.4"}
# What a timestamp's requester chooses and its authority signs as given:
# the nonce (osslsigncode's and openssl's are 8 bytes), the policy asked.
NONCE_BITS = 128
POLICY_BYTES = 64
# The unsigned attributes a signature may hold, and the values each may
# hold: a release's has one attribute, its timestamp, of one value. A few
# more are read, so that the report can say what they are (a second
# timestamp, a nested signature, someone's attribute); beyond that the
# signature is refused before anything else of it is read, as each value
# read is a step of the checks, and an installer has room for millions.
MAX_UNSIGNED_ATTRIBUTES = 4
MAX_ATTRIBUTE_VALUES = 4
# The parts of the content a program's signature signs (SpcIndirectData):
# what it is, and the file's digest.
PROGRAM_CONTENT_PARTS = 2
# The items of a list shown in a report's line; the rest are counted.
SHOWN_ITEMS = 3
WIN_CERT_REVISION_2 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class Unreadable(Exception):
    """The signature or the file cannot be read as what it claims to be."""


def pe_layout(data):
    """(offset of the checksum, offset of the certificate table's directory
    entry, the table's offset and size), read from the PE headers."""
    try:
        header = struct.unpack_from("<I", data, 0x3C)[0]
        if data[header:header + 4] != b"PE\0\0":
            raise Unreadable("it is not a PE file")
        optional = header + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        entry = directories + 4 * 8
        if count < 5:
            return optional + 64, None, 0, 0
        offset, size = struct.unpack_from("<II", data, entry)
    except struct.error:
        raise Unreadable("its PE headers are cut short") from None
    return optional + 64, entry, offset, size


def pe_checksum(data):
    """The PE checksum of the file as it is: its 16-bit words summed with
    their carries folded in, the checksum field itself left out, plus the
    file's length."""
    checksum_at = pe_layout(data)[0]
    body = data[:checksum_at] + b"\0\0\0\0" + data[checksum_at + 4:]
    if len(body) % 2:
        body += b"\0"
    total = sum(struct.unpack("<%dH" % (len(body) // 2), body))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def stated_checksum(data):
    return struct.unpack_from("<I", data, pe_layout(data)[0])[0]


def certificate_table(data):
    """(offset, size) of the certificate table, or None for an unsigned
    file."""
    _, entry, offset, size = pe_layout(data)
    return (offset, size) if entry is not None and size else None


def authenticode_digest(data, algorithm):
    """The file's Authenticode digest: every byte up to the certificate
    table but the checksum and the table's directory entry."""
    checksum, entry, offset, size = pe_layout(data)
    end = offset if size else len(data)
    if entry is None or not checksum + 4 <= entry <= entry + 8 <= end <= len(data):
        raise Unreadable("its certificate table is not where a signature can be")
    digest = hashlib.new(algorithm)
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:entry])
    digest.update(data[entry + 8:end])
    return digest.digest()


# The longest subject shown; the rest is cut, with "...".
SHOWN_SUBJECT = 200


def subject_of(certificate):
    """A certificate's subject as /CN=.../O=...: a "/" inside a value is
    shown escaped, so that no value passes for two, and a long one cut."""
    return _shown_name(certificate.subject)


def _shown_name(name):
    text = "/" + "/".join(part.rfc4514_string().replace("/", "\\/") for part in name)
    return text if len(text) <= SHOWN_SUBJECT else text[:SHOWN_SUBJECT] + "..."


def fingerprint_of(certificate):
    der = certificate.public_bytes(Encoding.DER)
    return ":".join("%02X" % b for b in hashlib.sha256(der).digest())


def load_pem_file(text):
    """Every certificate in a PEM file's text."""
    found = []
    for block in re.findall(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", text,
                            re.S):
        try:
            found.append(x509.load_pem_x509_certificate(block))
        except ValueError:
            continue
    return found


def is_der(data, start=0, stop=None, depth=0):
    """Whether data (from start to stop) is a run of whole DER elements,
    each length definite and in its shortest form, down to every element
    inside one: so that no byte of a signature is slack that someone could
    fill. Nesting deeper than a signature has is refused. Walked by offset,
    so that an element is never copied: its work and memory are the
    data's, however deep it nests."""
    position, stop = start, len(data) if stop is None else stop
    while position < stop:
        if depth > 40 or stop - position < 2:
            return False
        tag, first = data[position], data[position + 1]
        if tag & 0x1F == 0x1F:
            return False  # high tag numbers: no signature has them
        header = 2
        if first == 0x80:
            return False  # indefinite
        if first & 0x80:
            count = first & 0x7F
            if count > 4 or stop - position < 2 + count:
                return False
            length = int.from_bytes(data[position + 2:position + 2 + count], "big")
            if length < 0x80 or data[position + 2] == 0:
                return False  # not the shortest form
            header += count
        else:
            length = first
        end = position + header + length
        if end > stop:
            return False
        if tag & 0x20 and not is_der(data, position + header, end, depth + 1):
            return False
        position = end
    return True


def _certificates(signed):
    """The certificates a SignedData carries, as cryptography's, each once
    (a timestamp authority may carry its own twice, as openssl ts does).
    More than its signer's chain and a countersigner's can hold is
    Unreadable: each carried certificate is checked against every other
    one at hand, so thousands of them, which fit in an installer, would
    keep a verifier busy for days."""
    choices = signed["certificates"] if signed["certificates"].native is not None else []
    if len(choices) > MAX_CARRIED:
        raise Unreadable("signature carries %d certificates, more than the %d that two chains can "
                         "need" % (len(choices), MAX_CARRIED))
    found, seen = [], set()
    for choice in choices:
        if choice.name == "certificate" and choice.chosen.dump() not in seen:
            seen.add(choice.chosen.dump())
            found.append(x509.load_der_x509_certificate(choice.chosen.dump()))
    return found


def _signer_certificate(signer, certificates):
    """The certificate a SignerInfo names, among those carried."""
    sid = signer["sid"]
    for certificate in certificates:
        if sid.name == "issuer_and_serial_number":
            wanted = sid.chosen
            if certificate.serial_number == wanted["serial_number"].native and \
                    certificate.issuer.public_bytes() == wanted["issuer"].dump():
                return certificate
        else:
            try:
                own = certificate.extensions.get_extension_for_oid(
                    ExtensionOID.SUBJECT_KEY_IDENTIFIER).value.digest
            except x509.ExtensionNotFound:
                continue
            if own == sid.chosen.native:
                return certificate
    return None


def _elements(data, most, refusal):
    """(start, end) of each DER element data holds, one after another,
    walked by offset with asn1crypto's own parser: each is read where it
    starts, and nothing is copied with what follows it (a copy of the rest
    for each element is quadratic in their count). More than `most` is Unreadable(refusal), told as soon
    as one more begins, without reading the rest."""
    found, position = [], 0
    while position < len(data):
        if len(found) == most:
            raise Unreadable(refusal)
        _, end = parser._parse(data, len(data), position, lengths_only=True)
        found.append((position, end))
        position = end
    return found


def _unsigned_values(signer):
    """(OID, DER of one value) for each value of a SignerInfo's unsigned
    attributes, each loaded on its own (asn1crypto's own definition of them
    does not read a nested Authenticode signature); (OID, None) for an
    attribute with no value. More attributes, or more values in one, than
    MAX_UNSIGNED_ATTRIBUTES and MAX_ATTRIBUTE_VALUES are Unreadable."""
    found = []
    attributes = signer["unsigned_attrs"]
    if isinstance(attributes, core.Void):
        return found
    raw = attributes.contents
    for start, end in _elements(raw, MAX_UNSIGNED_ATTRIBUTES,
                                "signature has more than %d unsigned attributes, and a "
                                "release's has one, its timestamp" % MAX_UNSIGNED_ATTRIBUTES):
        attribute = core.Sequence.load(raw[start:end])
        kind = core.ObjectIdentifier.load(attribute[0].dump()).dotted
        values = attribute[1].contents
        if not values:
            found.append((kind, None))  # an attribute with no value
        for first, last in _elements(values, MAX_ATTRIBUTE_VALUES,
                                     "signature has an unsigned attribute of more than %d "
                                     "values, and a release's has one" % MAX_ATTRIBUTE_VALUES):
            found.append((kind, values[first:last]))
    return found


def _content_parts(content):
    """The DER of each part of a program's signed content (SpcIndirectData):
    more than its two are Unreadable, told before the rest is read."""
    return [content[start:end] for start, end in _elements(
        content, PROGRAM_CONTENT_PARTS, "signature signs content of more than the %d parts "
        "a program's has (what it is, and the file's digest)" % PROGRAM_CONTENT_PARTS)]


def shown_list(items):
    """items joined for a report's line: the first SHOWN_ITEMS, then how
    many more, so that a line stays a line however many there are."""
    items = list(items)
    shown = ", ".join(items[:SHOWN_ITEMS])
    if len(items) > SHOWN_ITEMS:
        shown += " and %d more" % (len(items) - SHOWN_ITEMS)
    return shown


def _attribute(signer, name):
    """The one value of a signed attribute, or None."""
    attributes = signer["signed_attrs"]
    if isinstance(attributes, core.Void):
        return None
    values = [a["values"] for a in attributes if a["type"].native == name]
    if len(values) != 1 or len(values[0]) != 1:
        return None
    return values[0][0]


def _digest_name(signer):
    return signer["digest_algorithm"]["algorithm"].native


def signed_by_key(key, signature, data, digest_name):
    """Whether key made signature over data with that digest."""
    digest = DIGESTS.get(digest_name)
    if digest is None:
        return False
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, data, padding.PKCS1v15(), digest())
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, data, ec.ECDSA(digest()))
        else:
            return False
    except (InvalidSignature, ValueError):
        return False
    return True


def _attributes_signed(signer, certificate, content):
    """Why a SignerInfo's signature does not hold, or None: its message
    digest is content's, and the certificate's key signed its attributes."""
    name = _digest_name(signer)
    if name not in DIGESTS:
        return "it is made with %s, which is not accepted" % name
    if signer["signature_algorithm"]["algorithm"].native == "rsassa_pss":
        return "it is an RSA-PSS signature, which is not accepted"
    digest = _attribute(signer, "message_digest")
    if digest is None or digest.native != hashlib.new(name, content).digest():
        return "its signed attributes do not hold the digest of what it signs"
    attributes = b"\x31" + signer["signed_attrs"].dump()[1:]  # signed as a SET
    try:
        key = certificate.public_key()
    except (UnsupportedAlgorithm, ValueError):
        return "its certificate's key is of a kind that is not accepted"
    if not signed_by_key(key, signer["signature"].native, attributes, name):
        return "its signature does not verify with its own certificate"
    return None


def _issued_by(child, issuer):
    """Whether issuer's key signed child."""
    if child.issuer != issuer.subject:
        return False
    if child.signature_algorithm_oid == SignatureAlgorithmOID.RSASSA_PSS:
        return False
    try:
        key = issuer.public_key()
        if isinstance(key, ed25519.Ed25519PublicKey):
            key.verify(child.signature, child.tbs_certificate_bytes)
            return True
        digest = child.signature_hash_algorithm
    except (InvalidSignature, UnsupportedAlgorithm, ValueError):
        return False
    if digest is None or digest.name not in DIGESTS:
        return False
    return signed_by_key(key, child.signature, child.tbs_certificate_bytes, digest.name)


def _extension(certificate, oid):
    try:
        return certificate.extensions.get_extension_for_oid(oid).value
    except x509.ExtensionNotFound:
        return None


def _usable(certificate, at, as_ca, below, usage):
    """Why a certificate cannot take its place in a chain at time at, or
    None: as a CA with `below` CAs under it, or as the signer with an
    extended key usage of usage."""
    who = subject_of(certificate)
    if not certificate.not_valid_before <= at <= certificate.not_valid_after:
        return "%s is not valid on %s (valid %s to %s)" % (
            who, at.strftime("%b %d %H:%M:%S %Y GMT"),
            certificate.not_valid_before.strftime("%b %d %Y"),
            certificate.not_valid_after.strftime("%b %d %Y"))
    try:
        extensions = list(certificate.extensions)
    except ValueError:
        return "%s has an extension that cannot be read" % who
    for extension in extensions:
        if extension.critical and extension.oid not in UNDERSTOOD:
            return "%s has a critical extension %s that is not understood" % (
                who, extension.oid.dotted_string)
    constraints = _extension(certificate, ExtensionOID.BASIC_CONSTRAINTS)
    key_usage = _extension(certificate, ExtensionOID.KEY_USAGE)
    if as_ca:
        if constraints is None or not constraints.ca:
            return "%s issued a certificate but is not a CA" % who
        if constraints.path_length is not None and below > constraints.path_length:
            return "%s may have %d CAs below it, and has %d" % (who, constraints.path_length,
                                                               below)
        if key_usage is not None and not key_usage.key_cert_sign:
            return "%s may not sign certificates" % who
        # A CA that names the uses of its certificates must name this one.
        usages = _extension(certificate, ExtensionOID.EXTENDED_KEY_USAGE)
        if usages is not None and usage not in usages and \
                ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE not in usages:
            return "%s may not issue certificates for %s" % (who, _usage_name(usage))
        return None
    if constraints is not None and constraints.ca:
        return "%s is a CA's certificate, not a signer's" % who
    if key_usage is not None and not key_usage.digital_signature:
        return "%s does not allow digital signatures" % who
    usages = _extension(certificate, ExtensionOID.EXTENDED_KEY_USAGE)
    if usages is None or usage not in usages:
        return "%s is not for %s" % (who, _usage_name(usage))
    return None


def _usage_name(usage):
    return "code signing" if usage == ExtendedKeyUsageOID.CODE_SIGNING else "timestamping"


def chain_of(leaf, carried, anchors, at, usage):
    """The chain from leaf to a certificate in anchors, through those
    carried, each checked at time at (see _usable); with anchors None, up
    to the last certificate carried. Returns (chain, None) or (None, why)."""
    chain = [leaf]
    while True:
        current = chain[-1]
        if anchors is not None:
            roots = [a for a in anchors if _issued_by(current, a)]
            if roots:
                chain.append(roots[0])
                break
        above = [c for c in carried if c not in chain and _issued_by(current, c)]
        if not above:
            if anchors is not None:
                return None, "%s was issued by %s, which is not in the roots given" % (
                    subject_of(current), _shown_name(current.issuer))
            if current.issuer != current.subject and any(
                    c.subject == current.issuer for c in carried):
                return None, "%s is not signed by its issuer's key" % subject_of(current)
            break
        if len(chain) > MAX_CHAIN:
            return None, "its chain is longer than %d certificates" % MAX_CHAIN
        chain.append(above[0])
    for index, certificate in enumerate(chain):
        if anchors is None:
            # Nothing is trusted: only that each was valid then is told.
            if not certificate.not_valid_before <= at <= certificate.not_valid_after:
                return None, "%s is not valid on %s" % (
                    subject_of(certificate), at.strftime("%b %d %H:%M:%S %Y GMT"))
            continue
        problem = _usable(certificate, at, index > 0, max(0, index - 1), usage)
        if problem:
            return None, problem
    return chain, None


def carried_walk(leaf, carried):
    """leaf and the certificates carried above it, each issued by the next:
    the certificates a signature needs to carry for it."""
    chain = [leaf]
    while True:
        above = [c for c in carried if c not in chain and _issued_by(chain[-1], c)]
        if not above or len(chain) > MAX_CHAIN:
            return chain
        chain.append(above[0])


def _extras(signed, needed, roots):
    """What a SignedData holds beyond what it needs. Its unsigned parts are
    covered by no signature, so each must be exactly what the checks use,
    in its one encoding, or it is data someone added: a list of what.
    Needed are the certificates of the chains it must carry; each carried
    one's own signature must verify (by one carried, a root given, or
    itself) where its issuer is at hand, so that none of its bytes is
    free."""
    found = []
    if not _shortest(signed["version"]):
        found.append("a version in a longer form than its own")
    signers = signed["signer_infos"]
    if len(signed["digest_algorithms"]) != 1 or len(signers) != 1 or \
            signed["digest_algorithms"][0].dump() != signers[0]["digest_algorithm"].dump():
        found.append("digest algorithms other than its signer's one")
    if signed["crls"].native is not None:
        found.append("revocation lists")
    choices = signed["certificates"] if signed["certificates"].native is not None else []
    if any(choice.name != "certificate" for choice in choices):
        found.append("a certificate of another kind")
    carried = _certificates(signed)
    wanted = {c.public_bytes(Encoding.DER) for c in needed}
    spare = [c for c in carried if c.public_bytes(Encoding.DER) not in wanted]
    if spare:
        found.append("certificates on no chain it needs (%s)" % shown_list(
            subject_of(c) for c in spare))
    # One whose issuer is not at hand (a timestamp authority's, whose root
    # was not given) cannot be checked, and the report says so.
    at_hand = carried + list(roots or ())
    unverified = [c for c in carried if any(by.subject == c.issuer for by in at_hand) and
                  not any(_issued_by(c, by) for by in at_hand)]
    if unverified:
        found.append("a certificate whose own signature does not verify (%s)" % shown_list(
            subject_of(c) for c in unverified))
    for signer in signed["signer_infos"]:
        if not _shortest(signer["version"]):
            found.append("a signer's version in a longer form than its own")
        if not _known_algorithm(signer["digest_algorithm"], DIGEST_OIDS) or \
                not _known_algorithm(signer["signature_algorithm"], SIGNATURE_OIDS):
            found.append("its signer's algorithms named otherwise than by their own "
                         "identifiers, without parameters")
    return found


def _shortest(integer):
    """Whether an INTEGER is in its one encoding, not padded longer."""
    return integer.dump() == type(integer)(integer.native).dump()


def _known_algorithm(identifier, known):
    """Whether an algorithm identifier is one of known, in its one
    encoding, with no parameters or NULL ones."""
    oid = identifier["algorithm"]
    return oid.dotted in known and oid.dump() == core.ObjectIdentifier(oid.dotted).dump() and \
        _plain_algorithm(identifier)


def _plain_algorithm(identifier):
    """Whether an algorithm identifier has no parameters, or NULL ones."""
    parameters = identifier["parameters"]
    return isinstance(parameters, core.Void) or parameters.dump() == b"\x05\x00"


def _naive_utc(moment):
    if moment.tzinfo is not None:
        moment = moment.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return moment


def _token_content(value):
    """An RFC 3161 timestamp token's (SignedData, TSTInfo's DER, TSTInfo),
    or a str with why it is not one: what it holds besides the data it
    stamps is read and bounded here, for _rfc3161 and token_verdict."""
    info = cms.ContentInfo.load(value)
    if info["content_type"].native != "signed_data":
        return "it is not a signed timestamp"
    signed = info["content"]
    encapsulated = signed["encap_content_info"]
    if encapsulated["content_type"].native != "tst_info":
        return "it does not hold a timestamp"
    token_der = encapsulated["content"].contents
    token = tsp.TSTInfo.load(token_der)
    nonce = token["nonce"].native
    if nonce is not None and abs(nonce).bit_length() > NONCE_BITS:
        return "its nonce is longer than a nonce is (%d bits)" % abs(nonce).bit_length()
    if token["extensions"].native is not None:
        return "it carries extensions"
    if len(token["policy"].dump()) > POLICY_BYTES:
        return "its policy is longer than a policy's name is"
    return signed, token_der, token


def _rfc3161(value, stamped, roots):
    """An RFC 3161 timestamp token over the bytes stamped: a dict of its
    time, its authority's subject and whether it chains to roots, or
    Unreadable/str with why it does not verify."""
    content = _token_content(value)
    if isinstance(content, str):
        return content
    imprint = content[2]["message_imprint"]
    algorithm = imprint["hash_algorithm"]["algorithm"].native
    if algorithm not in DIGESTS or \
            imprint["hashed_message"].native != hashlib.new(algorithm, stamped).digest():
        return "it stamps something other than this signature"
    return _token_signed(value, *content, roots)


def _token_signed(value, signed, token_der, token, roots):
    """The rest of _rfc3161, what does not depend on the bytes stamped: one
    signer, whose certificate the token carries, whose key signed the
    TSTInfo, and nothing carried beyond what it needs; then its chain to
    roots (see _stamp)."""
    if len(signed["signer_infos"]) != 1:
        return "it has %d signers" % len(signed["signer_infos"])
    signer = signed["signer_infos"][0]
    certificates = _certificates(signed)
    authority = _signer_certificate(signer, certificates)
    if authority is None:
        return "it does not carry its authority's certificate"
    kind = _attribute(signer, "content_type")
    if kind is None or kind.native != "tst_info":
        return "its signed attributes do not say it is a timestamp"
    extras = _extras(signed, carried_walk(authority, certificates), roots)
    if not isinstance(signer["unsigned_attrs"], core.Void):
        extras.append("unsigned attributes")
    if extras or not is_der(value):
        return "it carries more than a timestamp: %s" % (", ".join(extras) or
                                                           "an encoding that is not DER")
    problem = _attributes_signed(signer, authority, token_der)
    if problem:
        return problem
    return _stamp(_naive_utc(token["gen_time"].native), authority, certificates, roots)


def token_verdict(value, roots):
    """A timestamp server's token as sign-installer takes it before the
    signature carries it: a dict as _stamp's when its authority's key
    signed it and nothing rides in it, a string saying why not. What it
    stamps is the caller's to compare with its query; whether it chains to
    roots is the dict's "chained" (roots is a list: None would trust what
    the token carries)."""
    content = _read_safely(_token_content, value)
    if isinstance(content, str):
        return content
    return _read_safely(_token_signed, value, *content, roots)


def _countersignature(value, stamped, certificates, roots):
    """A PKCS #9 countersignature over the bytes stamped: as _rfc3161."""
    signer = cms.SignerInfo.load(value)
    authority = _signer_certificate(signer, certificates)
    if authority is None:
        return "the signature does not carry its authority's certificate"
    if not isinstance(signer["unsigned_attrs"], core.Void):
        return "it carries unsigned attributes"
    if not _shortest(signer["version"]) or \
            not _known_algorithm(signer["digest_algorithm"], DIGEST_OIDS) or \
            not _known_algorithm(signer["signature_algorithm"], SIGNATURE_OIDS):
        return "its algorithms are named otherwise than by their own identifiers"
    problem = _attributes_signed(signer, authority, stamped)
    if problem:
        return problem
    when = _attribute(signer, "signing_time")
    if when is None:
        return "it has no time"
    return _stamp(_naive_utc(when.native), authority, certificates, roots)


def _stamp(when, authority, certificates, roots):
    chain, problem = chain_of(authority, certificates, roots, when,
                              ExtendedKeyUsageOID.TIME_STAMPING)
    return {"time": when, "by": subject_of(authority), "chained": chain is not None,
            "chain_problem": problem}


def read(data):
    """What the signature says of itself, or None for an unsigned file.
    Raises Unreadable when it cannot be read, or when it holds more unsigned
    attributes, values of one or parts of its signed content than a
    release's can (counted first: each is a step of the checks)."""
    table = certificate_table(data)
    if table is None:
        return None
    offset, size = table
    try:
        length, revision, kind = struct.unpack_from("<IHH", data, offset)
        if offset + size > len(data) or length > size or length < 8:
            raise Unreadable("its certificate table runs past the file")
        if revision != WIN_CERT_REVISION_2 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            raise Unreadable("its certificate table holds no Authenticode signature")
        blob = data[offset + 8:offset + length]
        info = cms.ContentInfo.load(blob, strict=False)
        if info["content_type"].native != "signed_data":
            raise Unreadable("it is not a signature")
        signed = info["content"]
        signers = signed["signer_infos"]
        if len(signers) == 0:
            raise Unreadable("it has no signer")
        signer = signers[0]
        certificates = _certificates(signed)
        encapsulated = signed["encap_content_info"]
        # What a release needs of the parts that come in numbers, counted
        # before anything else of them is read.
        unsigned = _unsigned_values(signer)
        if encapsulated["content_type"].dotted == SPC_INDIRECT_DATA:
            _content_parts(encapsulated["content"].contents)
        facts = {"signers": len(signers), "certificates": certificates,
                 "certificate": _signer_certificate(signer, certificates),
                 "signer_info": signer, "content_type": encapsulated["content_type"].dotted,
                 "content": encapsulated["content"].contents, "nested": [], "stamps": [],
                 "other_unsigned": [], "signed_data": signed,
                 "der": is_der(blob[:len(info.dump())])}
        for kind, value in unsigned:
            if kind == NESTED_SIGNATURE and value is not None:
                inner = cms.ContentInfo.load(value)["content"]
                inner_certificate = _signer_certificate(inner["signer_infos"][0],
                                                        _certificates(inner))
                facts["nested"].append(subject_of(inner_certificate) if inner_certificate
                                       else "(no subject)")
            elif kind in (RFC3161_TIMESTAMP, COUNTERSIGNATURE) and value is not None:
                facts["stamps"].append((kind, value))
            else:
                facts["other_unsigned"].append(kind)
        return facts
    except Unreadable:
        raise
    except (ValueError, KeyError, IndexError, TypeError, struct.error, RecursionError) as error:
        raise Unreadable("its signature cannot be read (%s)" % error) from None


def signed_digest(facts):
    """(digest name, digest) that the signed content claims for the file."""
    if facts["content_type"] != SPC_INDIRECT_DATA:
        raise Unreadable("it signs something other than a program")
    try:
        digest_info = algos.DigestInfo.load(_content_parts(facts["content"])[1])
        return digest_info["digest_algorithm"]["algorithm"].native, digest_info["digest"].native
    except (ValueError, IndexError, TypeError, RecursionError) as error:
        raise Unreadable("its signed content cannot be read (%s)" % error) from None


def timestamp(facts, roots):
    """The signature's one timestamp: None when it has none, a dict (see
    _stamp) when it verifies, a string saying why it does not."""
    if not facts["stamps"]:
        return None
    if len(facts["stamps"]) > 1:
        return "it has %d timestamps, and a release has one" % len(facts["stamps"])
    kind, value = facts["stamps"][0]
    stamped = facts["signer_info"]["signature"].native
    if kind == RFC3161_TIMESTAMP:
        return _read_safely(_rfc3161, value, stamped, roots)
    return _read_safely(_countersignature, value, stamped, facts["certificates"], roots)


def _read_safely(reader, *arguments):
    """reader(*arguments), a timestamp's bytes being anyone's: what cannot
    be read is a string saying so, as a timestamp that does not verify."""
    try:
        return reader(*arguments)
    except Unreadable as error:
        return "its %s" % error
    except (ValueError, KeyError, IndexError, TypeError, RecursionError) as error:
        return "it cannot be read (%s)" % error


def check(data, facts, stamp, anchors, now):
    """The first reason the signature does not hold, in the order above
    (the nesting, told by the caller, first), as (what failed: "digest",
    "signer", "timestamp" or "chain", why), or None; and the chain, which
    goes up to a root in anchors, or, with anchors None, to the last
    certificate carried."""
    try:
        return _check(data, facts, stamp, anchors, now)
    except (ValueError, KeyError, IndexError, TypeError, RecursionError,
            UnsupportedAlgorithm) as error:
        raise Unreadable("its signature cannot be read (%s)" % error) from None


def _check(data, facts, stamp, anchors, now):
    algorithm, claimed = signed_digest(facts)
    if algorithm not in DIGESTS:
        return ("digest", "the file's digest is signed as %s, which is not accepted"
                % algorithm), None
    if claimed != authenticode_digest(data, algorithm):
        return ("digest", "the installer was changed after it was signed: its digest is not "
                "the one the signature covers"), None
    kind = _attribute(facts["signer_info"], "content_type")
    if kind is None or kind.dotted != SPC_INDIRECT_DATA:
        return ("signer", "its signed attributes do not name the content it signs"), None
    problem = _attributes_signed(facts["signer_info"], facts["certificate"], facts["content"])
    if problem:
        return ("signer", "the signature does not hold: %s" % problem), None
    if isinstance(stamp, str):
        return ("timestamp", "its timestamp does not verify: %s" % stamp), None
    # Nothing but the signer's chain, and a countersigner's, may ride in the
    # parts no signature covers; nor may the file's checksum be other than
    # the file's.
    needed = carried_walk(facts["certificate"], facts["certificates"])
    for kind, value in facts["stamps"]:
        if kind == COUNTERSIGNATURE:
            countersigner = _signer_certificate(cms.SignerInfo.load(value),
                                                facts["certificates"])
            needed += carried_walk(countersigner, facts["certificates"]) if countersigner else []
    extras = _extras(facts["signed_data"], needed, anchors)
    others = [oid if len(oid) <= 40 else oid[:40] + "..." for oid in facts["other_unsigned"]]
    if others:
        extras.append("%s %s" % ("an unsigned attribute" if len(others) == 1 else
                                 "unsigned attributes", shown_list(others)))
    if not facts["der"]:
        extras.append("an encoding that is not DER")
    if extras:
        return ("signer", "the signature carries data it does not sign: %s" %
                ", ".join(extras)), None
    if stated_checksum(data) != pe_checksum(data):
        return ("digest", "the installer's PE checksum is not its own (%08X, computed %08X): "
                "bytes outside the signature were changed" % (stated_checksum(data),
                                                              pe_checksum(data))), None
    at = stamp["time"] if stamp and stamp["chained"] else now
    chain, problem = chain_of(facts["certificate"], facts["certificates"], anchors, at,
                              ExtendedKeyUsageOID.CODE_SIGNING)
    if problem:
        return ("chain", problem), None
    return None, chain
