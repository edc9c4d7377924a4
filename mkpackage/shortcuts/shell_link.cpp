// Writes shortcut files as the Shell Link binary format lays them out:
//
//   header (76 bytes)        size, class id, which parts follow, the
//                            target's attributes and size, icon index,
//                            show command; times left 0
//   link information         the volume (a fixed disk) and the target's
//                            local path, in 1252 and in UTF-16
//   string data              counted UTF-16 strings: description,
//                            working folder, arguments, icon location
//   extra data               ended by a 4-byte zero block
//
// No item list of the target is written: the local path in the link
// information is what Wine's shell reads, and what Windows' falls back on
// when a shortcut has no item list; an item list would also tie the link to
// the layout of the machine that made it.
#include "mkpackage/shortcuts/shell_link.h"

#include "platform/host/host.h"

namespace {

// Which parts follow the header (its LinkFlags).
constexpr uint32_t kHasLinkInfo = 0x02;
constexpr uint32_t kHasName = 0x04;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

constexpr uint32_t kFileAttributeArchive = 0x20;  // what a file just copied has
constexpr uint32_t kShowNormal = 1;               // SW_SHOWNORMAL
constexpr uint32_t kDriveFixed = 3;               // DRIVE_FIXED
constexpr uint32_t kVolumeIdAndLocalBasePath = 1;

// The shell link class, {00021401-0000-0000-C000-000000000046}, as stored.
const unsigned char kShellLinkClass[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

void put16(std::string* out, uint32_t value) {
    out->push_back(static_cast<char>(value & 0xFF));
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string* out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A 1252 text as UTF-16LE code units, without a terminator. Every 1252
// letter is in the basic plane, so each byte is one unit.
std::string utf16From1252(const std::string& text) {
    std::string units;
    for (unsigned char byte : text) put16(&units, codePointOf1252(byte));
    return units;
}

// One string of the string data: its length in characters, then UTF-16.
void putCountedString(std::string* out, const std::string& text) {
    put16(out, static_cast<uint32_t>(text.size()));
    *out += utf16From1252(text);
}

// The link information block for a target on a fixed local disk.
std::string linkInfo(const std::string& target) {
    constexpr uint32_t kHeaderSize = 0x24;  // with the UTF-16 path offsets
    constexpr uint32_t kVolumeIdSize = 0x11;  // four fields and an empty label
    std::string volume;
    put32(&volume, kVolumeIdSize);
    put32(&volume, kDriveFixed);
    put32(&volume, 0);     // serial number: none, so nothing of this machine
    put32(&volume, 0x10);  // the label follows the four fields
    volume.push_back('\0');

    std::string ansiPath = target + '\0';
    std::string ansiSuffix(1, '\0');
    std::string widePath = utf16From1252(target) + std::string(2, '\0');
    std::string wideSuffix(2, '\0');

    uint32_t volumeAt = kHeaderSize;
    uint32_t pathAt = volumeAt + static_cast<uint32_t>(volume.size());
    uint32_t suffixAt = pathAt + static_cast<uint32_t>(ansiPath.size());
    uint32_t widePathAt = suffixAt + static_cast<uint32_t>(ansiSuffix.size());
    uint32_t wideSuffixAt = widePathAt + static_cast<uint32_t>(widePath.size());
    uint32_t size = wideSuffixAt + static_cast<uint32_t>(wideSuffix.size());

    std::string block;
    put32(&block, size);
    put32(&block, kHeaderSize);
    put32(&block, kVolumeIdAndLocalBasePath);
    put32(&block, volumeAt);
    put32(&block, pathAt);
    put32(&block, 0);  // no network location
    put32(&block, suffixAt);
    put32(&block, widePathAt);
    put32(&block, wideSuffixAt);
    return block + volume + ansiPath + ansiSuffix + widePath + wideSuffix;
}

}  // namespace

std::string shellLinkBytes(const ShellLink& link) {
    uint32_t flags = kHasLinkInfo | kHasName | kHasWorkingDir | kHasIconLocation | kIsUnicode;
    if (!link.arguments.empty()) flags |= kHasArguments;

    std::string out;
    put32(&out, 0x4C);  // the header's size
    out.append(reinterpret_cast<const char*>(kShellLinkClass), sizeof kShellLinkClass);
    put32(&out, flags);
    put32(&out, kFileAttributeArchive);
    out.append(3 * 8, '\0');  // creation, access and write times
    put32(&out, link.targetSize);
    put32(&out, 0);  // icon index: the first icon
    put32(&out, kShowNormal);
    put16(&out, 0);  // no hot key
    out.append(2 + 4 + 4, '\0');  // reserved

    out += linkInfo(link.target);
    putCountedString(&out, link.description);
    putCountedString(&out, link.workingFolder);
    if (!link.arguments.empty()) putCountedString(&out, link.arguments);
    putCountedString(&out, link.iconFile);
    put32(&out, 0);  // the terminal extra data block
    return out;
}

bool isShellLink(const std::string& bytes) {
    static const char header[4] = {0x4C, 0, 0, 0};
    return bytes.size() >= 0x4C && bytes.compare(0, 4, header, 4) == 0 &&
           bytes.compare(4, sizeof kShellLinkClass,
                         reinterpret_cast<const char*>(kShellLinkClass),
                         sizeof kShellLinkClass) == 0;
}
