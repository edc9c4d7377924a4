// Linux host side of the platform layer: what tests and tools may use beyond
// the common interface of platform.h. The host's files here, by concern:
// dialogue.cpp (the terminal dialogue), prefix.cpp (where the prefix is),
// paths.cpp with folder_names.cpp (the path mapping), descriptors.cpp (the
// prefix and its folders opened by the user-or-root rule), files.cpp
// (folder and file operations), desktop.cpp (Wine's menu builder),
// code_page.cpp (code page 1252 and Windows letter case), digest.cpp
// (SHA-256), image.cpp (the package image and memory), writers.cpp (who
// may write a file) and process.cpp (process end with the candidates'
// notes, formatting), with main in main.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The host path that a Windows path names: "c:" is the folder drive_c of the
// Wine-style prefix in $WINEPREFIX (or ~/.wine), backslashes become slashes,
// relative paths stay relative (so a start folder of any depth works), each
// component's 1252 bytes become UTF-8, and an existing component whose name
// differs only in letter case is used in place of a missing exact one.
std::string hostPath(const char* windowsPath);

// Finds, once, the Wine loader that runs the prefix's menu builder for each
// shortcut placed (desktop.cpp), before the installer changes folder.
// Until it is called, or when the prefix is not a real one (wineboot made
// no menu builder in it) or no loader is found, no builder runs.
void hostFindWineLoader();

// Forgets what the platform layer remembers of folder contents, and closes
// the prefix and the folders it holds open. Only needed by a caller that
// changes the drive behind the installer's back, as a test harness that
// runs several installs in one process, or unmounts a folder, does.
void hostForgetFolders();

// Makes platformExit call handler(status), after flushing standard output,
// instead of ending the process; a handler that returns ends it all the
// same. For a harness that runs the installer many times in one process,
// as the fuzz targets do; nullptr undoes it.
void hostHandleExit(void (*handler)(int status));

// Why the last platformOpenFile for reading gave no stream, which the notes
// on the package candidates tell (process.cpp). none: it gave one. absent:
// nothing stands at the path, or a folder on the way is missing; folder: a
// folder stands there; notAFile: neither a file nor a folder (a FIFO, a
// device, a socket); denied: the user may not read it; othersWay: a folder
// or link of another user's on the way, or in its place, which is never
// followed; other: any other failure.
enum class OpenFailure { none, absent, folder, notAFile, denied, othersWay, other };
OpenFailure hostLastOpenFailure();

// Makes every allocation of more than `size` bytes fail from now on, as it
// does in a process whose address space has no stretch that large; SIZE_MAX
// undoes it. For tests of what the installer says then.
void hostFailAllocationsOver(size_t size);

// Makes platformHoldImage find no mapping from now on, as on a file system
// that cannot map files, so that it reads the package instead; false
// undoes it. For tests of that way.
void hostRefuseMappings(bool refused);

// Code page 1252, the system code page of the English (United Kingdom)
// Windows the game is made for, and the UTF-8 of Linux file names
// (code_page.cpp).
//
// The Unicode code point a 1252 byte stands for; the five bytes 1252 leaves
// undefined stand for the C1 control of the same value, as on Windows.
uint32_t codePointOf1252(unsigned char byte);
// The 1252 byte for a code point, or -1 when 1252 has none.
int byteOf1252(uint32_t codePoint);
// True when every byte is ASCII, which 1252, UTF-8 and Windows' letter case
// all take as it is but for the case of a to z: most names are, and they
// skip the byte-by-byte work.
bool isAscii(std::string_view text);
// A 1252 name as UTF-8.
std::string utf8From1252(const char* text, size_t length);
// A 1252 text as the terminal dialogue shows it, so that it stays one line:
// its letters as UTF-8, its control bytes (C0, DEL, and the five bytes 1252
// leaves undefined, which stand for the C1 controls) as \xNN.
std::string terminalFormOf1252(std::string_view text);
// A host path or name (UTF-8, or any bytes) as a terminal line shows it,
// so that it stays one line and cannot rewrite the screen: C0 controls and
// DEL as \xNN, C1 controls (U+0080 to U+009F; a terminal takes U+009B for
// the start of a command) as \uNNNN, everything else as it is.
std::string terminalFormOfHostText(std::string_view text);
// The 1252 form of a UTF-8 name; false when it is not well-formed UTF-8 or
// holds a character 1252 lacks.
bool utf8To1252(const std::string& text, std::string* out);
// A UTF-8 name with each letter of 1252 in capitals, as Windows compares
// names: two names are one on Windows when their folded forms are equal.
// Bytes that are not well-formed UTF-8 are kept as they are.
std::string foldedName(std::string_view utf8Name);
// A hash of a UTF-8 name that is the same for names that are one on Windows,
// and the test that two names are one (their folded forms are equal): for
// the tables of names kept as they are on the drive and found whatever
// their case.
uint64_t windowsNameHash(std::string_view utf8Name);
bool sameOnWindows(std::string_view a, std::string_view b);
