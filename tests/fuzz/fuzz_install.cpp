// Fuzz target: the whole install of one package image, on the host platform
// layer, in a scratch drive, answering yes to all three questions.
//
// Afterwards it asserts that nothing was written outside the drive folder,
// nor inside it anywhere but the three target folders, and that the run
// ended either with "Finished" and no failure box, or with exactly one
// failure box as its last. Every name the run created is the UTF-8 form of a
// code page 1252 name that Windows stores as given.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "installer/package.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_process.h"

namespace {

std::string scratch, drive, start;
std::string launchFolder;  // libFuzzer's corpus paths may be relative to it

[[noreturn]] void propertyFailed(const std::string& what) {
    std::fprintf(stderr, "property failed: %s\n", what.c_str());
    std::abort();
}

int removeItem(const char* path, const struct stat*, int, FTW*) { return std::remove(path); }

void removeTree(const std::string& path) {
    nftw(path.c_str(), removeItem, 16, FTW_DEPTH | FTW_PHYS);
}

void makeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0777) != 0) propertyFailed("cannot make " + path);
}

// The drive every run starts from: the folders the installer expects to
// find, and the package in c:\setup.
void resetDrive(const uint8_t* data, size_t size) {
    removeTree(drive);
    makeFolder(drive);
    makeFolder(drive + "/Program Files");
    makeFolder(drive + "/windows");
    makeFolder(drive + "/windows/start menu");
    makeFolder(drive + "/windows/start menu/programs");
    makeFolder(start);
    FILE* package = std::fopen((start + "/kelvo.dat").c_str(), "wb");
    if (package == nullptr || std::fwrite(data, 1, size, package) != size ||
        std::fclose(package) != 0) {
        propertyFailed("cannot write the package");
    }
}

void initialize() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) propertyFailed("getcwd");
    launchFolder = cwd;
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/veltrane-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) propertyFailed("mkdtemp");
    scratch = buffer.data();
    makeFolder(scratch + "/prefix");
    drive = scratch + "/prefix/drive_c";
    start = drive + "/setup";
    setenv("WINEPREFIX", (scratch + "/prefix").c_str(), 1);
    FILE* answers = std::fopen((scratch + "/answers").c_str(), "wb");
    std::fputs("y\ny\ny\n", answers);
    std::fclose(answers);
    if (!std::freopen((scratch + "/answers").c_str(), "rb", stdin) ||
        !std::freopen((scratch + "/transcript").c_str(), "w+b", stdout)) {
        propertyFailed("cannot redirect the dialogue");
    }
    std::atexit([] { removeTree(scratch); });
}

bool isInside(const std::string& path, const std::string& folder) {
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// Every path under the scratch folder, but the dialogue files, must be the
// starting skeleton or lie in a target folder.
std::vector<std::string> strayPaths;
std::vector<std::string> badNames;

int noteStray(const char* path, const struct stat*, int, FTW*) {
    static const char* const skeleton[] = {
        "", "/prefix", "/prefix/drive_c", "/prefix/drive_c/Program Files",
        "/prefix/drive_c/windows", "/prefix/drive_c/windows/start menu",
        "/prefix/drive_c/windows/start menu/programs", "/prefix/drive_c/setup",
        "/prefix/drive_c/setup/kelvo.dat", "/answers", "/transcript"};
    std::string relative = std::string(path).substr(scratch.size());
    for (const char* known : skeleton) {
        if (relative == known) return 0;
    }
    for (const char* target : {"/prefix/drive_c/Program Files/Veltrane",
                               "/prefix/drive_c/windows/start menu/programs/Veltrane",
                               "/prefix/drive_c/windows/desktop"}) {
        if (!isInside(relative, target)) continue;
        std::string name = relative.substr(std::strlen(target));
        if (name.empty()) return 0;
        name.erase(0, name.rfind('/') + 1);  // each level is walked in turn
        std::string original;
        if (!utf8To1252(name, &original) || !isStorableOnWindows(original.data(), original.size())) {
            badNames.push_back(relative);
        }
        return 0;
    }
    strayPaths.push_back(relative);
    return 0;
}

std::vector<std::string> readTranscript() {
    std::fflush(stdout);
    std::vector<std::string> lines;
    FILE* file = std::fopen((scratch + "/transcript").c_str(), "rb");
    if (file == nullptr) propertyFailed("no transcript");
    std::string line;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    std::fclose(file);
    if (!line.empty()) propertyFailed("transcript line not ended: " + line);
    return lines;
}

void checkTranscript(bool exitedThroughFatalError) {
    const std::string caption = std::string(programCaption) + ": ";
    std::vector<std::string> lines = readTranscript();
    int failures = 0;
    bool finished = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, caption.size(), caption) != 0) {
            propertyFailed("line without caption: " + lines[i]);
        }
        std::string text = lines[i].substr(caption.size());
        bool question = text.size() > 7 && text.compare(text.size() - 7, 7, " [y/N] ") == 0;
        if (question) continue;
        if (text == "Finished") {
            finished = true;
        } else if (text != std::string("Veltrane succesfully installed to '") + installFolder + "'") {
            ++failures;
            if (i + 1 != lines.size()) propertyFailed("a box after the failure: " + lines[i + 1]);
        }
    }
    bool endedWell = finished && failures == 0 && !exitedThroughFatalError &&
                     lines.back() == caption + "Finished";
    bool endedInFailure = !finished && failures == 1 && exitedThroughFatalError &&
                          fuzzExitStatus == 0;
    if (!endedWell && !endedInFailure) {
        std::string all;
        for (const std::string& l : lines) all += "\n  " + l;
        propertyFailed("run ended neither with Finished nor with one failure box:" + all);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (scratch.empty()) initialize();
    if (size > 1 << 16) return 0;
    resetDrive(data, size);
    hostForgetFolders();
    std::rewind(stdin);
    std::fflush(stdout);
    if (ftruncate(fileno(stdout), 0) != 0) propertyFailed("ftruncate");
    std::rewind(stdout);
    if (chdir(start.c_str()) != 0) propertyFailed("chdir");

    fuzzExitStatus = -1;
    bool exitedThroughFatalError = false;
    if (setjmp(fuzzExitJump) == 0) {
        runProgram();
    } else {
        exitedThroughFatalError = true;
    }
    platformReleaseImage(packageData);
    packageData = nullptr;
    if (chdir(launchFolder.c_str()) != 0) propertyFailed("chdir back");

    checkTranscript(exitedThroughFatalError);
    strayPaths.clear();
    badNames.clear();
    nftw(scratch.c_str(), noteStray, 16, FTW_PHYS);
    if (!strayPaths.empty()) propertyFailed("written outside the target folders: " + strayPaths[0]);
    if (!badNames.empty()) propertyFailed("a name Windows would not store as given: " + badNames[0]);
    return 0;
}
