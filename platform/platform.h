// The few things the installer, the uninstaller and the support library need
// from the system they run on, and the four things the platform needs from
// the program it starts.
// Windows defines them in platform/windows/, the Linux host in
// platform/host/; the build's source list picks the target's folder, and
// nothing outside platform/ knows which target it is built for.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The program itself, which the platform's start-up code calls: runs every
// stage of the installer (installer/sequence.cpp) or of the uninstaller
// (uninstaller/sequence.cpp) in turn and returns the exit status, 0. Each
// program defines it, the one caption of every box it shows, and what the
// host's refusals call it ("installer", "uninstaller"), which the platform's
// start-up code also uses.
int runProgram();
extern const char programCaption[];
extern const char programNoun[];

// The folders the program writes into or removes from that are fixed
// before it starts, as it names them, ending with nullptr: the install folder and the classic
// start-menu and desktop folders (the system's own shortcut folders are the
// platform's, platformSharedFolder). The host's start-up checks the way to
// each before the first question.
extern const char* const programFolders[];

// The game's own folder in the system's all-users programs folder
// ("Veltrane\\", installer/folders.cpp), which the host's start-up checks the
// way to as well: the start-menu offer writes into it, and the
// uninstaller removes from it.
extern const char startMenuSubfolder[];

// Puts a yes-or-no question to the user and waits for the answer; true only
// for an explicit yes.
bool platformAskYesNo(const char* text, const char* caption);

// Shows a message that the user acknowledges; returns once it is closed.
void platformShowMessage(const char* text, const char* caption);

// Makes the directory the process's working directory; false if it cannot be
// entered (missing, not a directory, no access).
bool platformEnterDirectory(const char* path);

// Creates the last component of path as a directory; its parent must exist.
bool platformCreateDirectory(const char* path);

// The system's own folders for shortcuts that every user of the machine sees.
enum class SharedFolder { programs, desktop };

// Size of a buffer that holds any path the system gives (Windows' MAX_PATH).
constexpr size_t kSystemPathSize = 260;

// The path of the system's all-users folder of that kind, without a closing
// backslash, into folder. False, with folder emptied, when the system has no
// such folder: Windows asks the shell, which fails for a folder that does not
// exist; the host layer names the folder Wine's shell gives in a fresh
// prefix, whether or not it exists there.
bool platformSharedFolder(SharedFolder which, char (&folder)[kSystemPathSize]);

// Tells the desktop that a shortcut file was just written at path, as the
// system's shell does for a shortcut it saves itself. Under Wine that starts
// Wine's menu builder on it, by its full path in the system folder and in
// that folder, which makes the Linux desktop's menu entry or desktop icon,
// and does not wait for it; platformShortcutsAnnounced then waits for all
// the builders started since, together, a few seconds at most, and ends
// those still running then; platformExit does the same when the run ends in
// the middle of an offer. Nothing the platform starts outlives the
// installer, and nothing the builders do or fail to do changes the
// install. On Windows, whose shell watches its folders, and on a host drive
// that is not a real Wine prefix, both do nothing. At most
// kMenuBuildersPerOffer shortcuts are placed between the two; a builder is
// started for those only.
constexpr int kMenuBuildersPerOffer = 3;
void platformShortcutPlaced(const char* path);
void platformShortcutsAnnounced();

// Opens a file as a C runtime stream; mode is "rb" or "wb". Both turn the
// runtime's buffering off for writing, so that a file written in one call
// goes to the system in one write; the host layer turns it off for reading
// too, never waits in the open, and reads only regular files (see
// host/files.cpp).
FILE* platformOpenFile(const char* path, const char* mode);

// What became of a package candidate the installer tried, which it tells
// the platform of each in turn, for a player who finds no package loaded
// to read why: taken (loaded and sound); unopened (it measured 0 bytes:
// missing, empty, or no file that can be read); over the largest size a
// package can have; no memory for its `number` bytes; changed or
// unreadable while it was read; writable by others (platformHoldImage's
// othersMayWrite); not the release's package (a bound build);
// or refused by the installer's checker, in its words (`problem`), at the
// entry `number`, whose 16-byte name field is `name` when the file holds
// that entry whole (nullptr otherwise). Fields `what` does not name are
// left as they were.
enum class Candidate {
    taken, unopened, tooLarge, noMemory, changed, othersMayWrite, notRelease, refused
};
struct CandidateNote {
    Candidate what;
    int32_t number;
    const char* problem;
    const char* name;
};

// Notes what became of the candidate at path, as the installer names it;
// a taken one drops the notes of those before it, since the load went on.
// The host says each in words a player can act on, the unopened ones by
// what its open of the path found there (no such file, a folder, a FIFO,
// no permission, an empty file), and writes each as one line on standard
// error when the run ends (platformExit), after the last box:
//   veltrane-setup: backup\kelvo.dat '/home/mara/game/backup/kelvo.dat': no such file
// the host path being where the path led from the working folder then.
// Windows drops them: the box is all its installer shows, and it writes no
// log.
void platformNoteCandidate(const char* path, const CandidateNote& note);

// The length in bytes of a file open for reading, measured in 64 bits, or
// -1 when it cannot be taken. The position is left where it was.
int64_t platformFileLength(FILE* file);

// The SHA-256 of size bytes at data, by the system's own hashing (CNG on
// Windows, OpenSSL's libcrypto on the Linux host), into digest, in one pass.
// False when that hashing cannot be had.
constexpr size_t kDigestSize = 32;
bool platformSha256(const void* data, size_t size, unsigned char (&digest)[kDigestSize]);

// Formats printf-style into buffer, never writing past its size bytes and
// always ending it with a NUL: an overlong text is cut at the end. Returns
// the length written. The program formats only %s, with or without a
// precision, and %d, so the system's own formatting serves.
int platformFormat(char* buffer, size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// Allocates a block and gives it back; nullptr when it cannot be had (a
// 32-bit process finds no free stretch of address space that large). The
// uninstaller's tables, and the package image where no mapping is had.
void* platformAllocate(size_t size);
void platformRelease(void* block);

// How the package image came to be held (platformHoldImage): mapped, the
// file's own pages; read, a copy in a block of platformAllocate's, where
// the system gives no mapping or the bytes must stay fixed; noMemory, no
// address space for its size; changed, the open file no longer measures
// `size` bytes, or cannot be opened or read whole now; othersMayWrite (the
// host only), a file a user other than the player and root may write, or
// that a process holds open to write, which a mapping would show changing
// under the checks and the writes: refused, not raced.
enum class ImageHold { mapped, read, noMemory, changed, othersMayWrite };

// The whole file at path, of exactly `size` bytes as just measured, held
// read-only until platformReleaseImage: the installer's one image of its
// package, opened once. Windows opens it with no write sharing and maps a
// view of it, so that no one changes it while the view is held; the host
// maps a file the player alone (or root) may write. Where a mapping is
// refused (a file system that cannot map), it is read into a block.
// fixedBytes: the bytes used must be the bytes first seen, however the
// file changes (a bound build, whose hash must cover what it installs);
// Windows' held view is, and the host, which cannot keep a writer out of a
// mapped file, reads a copy. nullptr, with *how telling why, when none.
const unsigned char* platformHoldImage(const char* path, int32_t size, bool fixedBytes,
                                       ImageHold* how);
void platformReleaseImage(const unsigned char* image);

// Ends the process with the given status after flushing buffered output;
// the host then writes the notes of platformNoteCandidate.
[[noreturn]] void platformExit(int status);

// What the uninstaller asks of the system. Every call looks at what stands
// at the path itself and never follows a link or a reparse point there (the
// folders on the way are taken as every other call takes them).
enum class PathKind { absent, file, folder, link, other };
PathKind platformPathKind(const char* path);

// The SHA-256 of the regular file at path, read in pieces of bounded size
// (the file may be larger than any buffer), into digest. False, with nothing
// read, when what stands there is not a regular file of exactly size bytes,
// and false when it cannot be read whole or hashed.
bool platformFileDigest(const char* path, int64_t size, unsigned char (&digest)[kDigestSize]);

// How a removal went. atRestart: the file or folder could not go now (the
// running program's own file, or a folder that still holds it) and the
// system removes it when it next starts (Windows' MoveFileEx with
// MOVEFILE_DELAY_UNTIL_REBOOT); the host never answers it.
enum class Removal { removed, absent, atRestart, failed };

// Removes the file at path, or the link or reparse point standing there
// (never what it points at).
Removal platformRemoveFile(const char* path);

// Removes the folder at path (no closing backslash) when it is empty, or
// the link or reparse point standing there; a folder that holds anything
// stays (failed). With laterIfBusy, a folder that holds nothing but the
// running program's own file, already left to the next start, is left to it
// too; one that holds anything else stays (failed).
Removal platformRemoveFolder(const char* path, bool laterIfBusy);

// Tells the desktop that the shortcuts of the game's start-menu folder
// (named menuFolder, "Veltrane") and its desktop shortcuts were removed.
// Under Wine that runs the prefix's menu builder with -r from the system
// folder, bounded in time as the installer's builders are, which drops the
// menu and desktop entries whose shortcut is gone, and then removes the
// game's menu folder in the desktop's menus when it is empty. On Windows,
// and on a host drive that is not a real Wine prefix, it does nothing.
void platformShortcutsRemoved(const char* menuFolder);
