// mkpackage --tree --uninstaller: the uninstaller's two files at the top of
// the install folder, uninstal.exe (the project's Windows uninstaller, the
// one built or installed with this mkpackage) and uninstal.lst, the list of
// what the install writes (uninstaller/uninstall_list.h), made from the
// table and the contents once they are written.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "mkpackage/base/host_files.h"
#include "mkpackage/rules/name_table.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/rules/uninstall_rules.h"
#include "mkpackage/shortcuts/shortcuts.h"
#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/tree_plan.h"
#include "uninstaller/uninstall_list.h"

#ifndef VELTRANE_UNINSTALLER_PATH
#error "the build names the Windows build's uninstaller (VELTRANE_WINDOWS_UNINSTALLER)"
#endif

namespace {

// What the messages call the option, and the list's host path.
const char kOption[] = "--uninstaller";

// Where the uninstaller is looked for, in order: beside this mkpackage as
// cmake --install lays them out (PREFIX/bin/mkpackage and
// PREFIX/share/veltrane/uninstal.exe), then where the build that made this
// mkpackage puts the Windows build's.
std::vector<std::string> uninstallerPlaces() {
    std::vector<std::string> places;
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string program(self, static_cast<size_t>(length));
        places.push_back(program.substr(0, program.rfind('/')) + "/../share/veltrane/" +
                         kUninstallerName);
    }
    places.push_back(VELTRANE_UNINSTALLER_PATH);
    return places;
}

// Reads the first uninstaller there is into program, as the game's files
// are read: a regular file, no link followed, no FIFO waited on. A place
// where nothing is goes on to the next; one that holds something else is
// refused, not passed over, so that what is packed is never a surprise.
void readUninstaller(Item* program) {
    std::vector<std::string> places = uninstallerPlaces();
    for (const std::string& place : places) {
        struct stat info;
        if (lstat(place.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
        program->hostPath = place;
        FileRead how;
        how.followLinks = false;
        how.largest = kLargestPackage;
        std::string error;
        if (!readRegularFile(place, how, &program->content, &error)) {
            problem(place, "the uninstaller: " + error);
        } else if (program->content.compare(0, 2, "MZ") != 0) {
            problem(place, "the uninstaller is no Windows program (it does not start with MZ): "
                           "build it again with cmake --build --preset win32");
        }
        program->size = program->content.size();
        return;
    }
    std::string looked = places[0] + " (beside this mkpackage, where cmake --install puts it)";
    if (places.size() > 1) looked += " and at " + places[1] + " (the win32 build's)";
    problem(kOption, "no uninstaller found: looked for it at " + looked +
                         ": build it with cmake --preset win32 && cmake --build --preset "
                         "win32, or install it with cmake --install");
}

// Whether a tree item takes a name the install folder keeps for the
// uninstaller; it is then refused with the name it clashes with.
bool takesUninstallerName(const Item& item) {
    for (const char* kept : {kUninstallerName, kUninstallListName}) {
        if (!sameOnWindows(item.name.data(), item.name.size(), kept, std::strlen(kept))) continue;
        bool program = kept == kUninstallerName;
        problem(hostPathOf(item),
                std::string("one name on Windows with ") + kept + ", the " +
                    (program ? "uninstaller" : "uninstall list") + " that " + kOption +
                    " packs at the top of the install folder: rename it, or leave it out with "
                    "--exclude '" + item.entryName + "'");
        return true;
    }
    return false;
}

// Writes all of bytes at offset of the package.
bool putBytes(int file, const std::string& bytes, uint64_t offset, std::string* why) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t put = pwrite(file, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *why = std::string("cannot write: ") + std::strerror(put < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

void addUninstaller(const TreeOptions& options, std::vector<Item>* items) {
    items->erase(std::remove_if(items->begin(), items->end(), takesUninstallerName),
                 items->end());
    if (!options.uninstaller) return;
    Item program, list;
    program.name = kUninstallerName;
    program.hostPath = kOption;
    program.inMemory = true;
    program.part = Item::Part::uninstaller;
    readUninstaller(&program);
    list.name = kUninstallListName;
    list.hostPath = kOption;
    list.inMemory = true;
    list.part = Item::Part::uninstallList;
    for (Item* added : {&program, &list}) {
        auto place = std::lower_bound(
            items->begin(), items->end(), added->name,
            [](const Item& item, const std::string& name) { return item.name < name; });
        items->insert(place, std::move(*added));
    }
}

const Item* uninstallerOf(const std::vector<Item>& items) {
    for (const Item& item : items) {
        if (item.part == Item::Part::uninstaller) return &item;
    }
    return nullptr;
}

void checkUninstallerShortcut(const TreeOptions& options) {
    if (!options.uninstaller) return;
    size_t run = std::min(options.shortcuts.size(), static_cast<size_t>(kStartMenuShortcuts));
    for (size_t i = 0; i < run; ++i) {
        const ShortcutSource& source = options.shortcuts[i];
        if (source.path.empty() && strcasecmp(source.target.c_str(), kUninstallerName) == 0) {
            return;
        }
    }
    problem(kOption, std::string("none of the three shortcuts opens ") + kUninstallerName +
                         ", so a player would find no uninstaller in the start menu: add "
                         "--link uninstal.lnk=" + kUninstallerName + " as one of them");
}

void sizeUninstallList(size_t treeEntries, TablePlan* plan) {
    plan->listSize = 0;
    // Names a record cannot hold have been refused: nothing is laid out.
    if (!problems.empty()) return;
    auto isList = [](const Item* item) { return item->part == Item::Part::uninstallList; };
    auto found = std::find_if(plan->sources.begin(), plan->sources.end(), isList);
    if (found == plan->sources.end()) return;
    int list = static_cast<int>(found - plan->sources.begin());
    std::vector<PackageRecord> records(plan->sources.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Item& item = *plan->sources[i];
        records[i].name = item.name;
        records[i].flags = recordFlags(item, i, treeEntries);
        records[i].size = static_cast<uint32_t>(item.size);
    }
    std::string table = layOutPackage(records, {}), text, why;
    tableUninstallList(reinterpret_cast<const unsigned char*>(table.data()),
                       static_cast<int>(records.size()), list, -1, &text, &why);
    plan->listSize = text.size();
}

uint64_t placeUninstaller(TablePlan* plan, uint64_t at) {
    for (int index : {plan->programRecord, plan->listRecord}) {
        if (index < 0) continue;
        plan->records[index].offset = static_cast<uint32_t>(at);
        at += plan->records[index].size;
    }
    return at;
}

bool writeUninstaller(int file, const TablePlan& plan, std::string* why) {
    if (plan.programRecord < 0 || plan.listRecord < 0) return true;
    const PackageRecord& program = plan.records[plan.programRecord];
    const PackageRecord& listed = plan.records[plan.listRecord];
    if (!putBytes(file, plan.sources[plan.programRecord]->content, program.offset, why)) {
        return false;
    }
    // Every other content is in the package now, the uninstaller's too.
    std::string list;
    if (!tableUninstallList(reinterpret_cast<const unsigned char*>(plan.table.data()),
                            static_cast<int>(plan.records.size()), plan.listRecord, file, &list,
                            why)) {
        return false;
    }
    if (list.size() != listed.size) {
        *why = "the uninstall list came to " + std::to_string(list.size()) + " bytes, not the " +
               std::to_string(listed.size) + " planned";
        return false;
    }
    return putBytes(file, list, listed.offset, why);
}
