// mkpackage --tree's write: the package as planned (tree_plan.h) into a
// temporary file beside OUT, renamed over it only when whole.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mkpackage/base/messages.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/atomic_write.h"
#include "mkpackage/writing/contents.h"
#include "mkpackage/writing/tree_plan.h"

namespace {

// The table, at the start of the package.
bool writeTable(int file, const std::string& table, std::string* why) {
    if (pwrite(file, table.data(), table.size(), 0) != static_cast<ssize_t>(table.size())) {
        *why = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The contents placed as they are written, the uninstaller after them,
// then the table with their places, at the start. *fileChanged tells a
// tree file that was not as the walk found it from a package that could
// not be written.
bool writeFoundAsWritten(int file, TablePlan* plan, bool* fileChanged, std::string* why) {
    std::vector<uint64_t> offsets;
    const Item* failed = nullptr;
    if (!writeContents(file, plan->tableSize, plan->withContent, &offsets, &plan->end, why,
                       &failed)) {
        *fileChanged = failed != nullptr && !failed->inMemory;
        if (*fileChanged) *why = hostPathOf(*failed) + ": " + *why;
        return false;
    }
    size_t content = 0;
    for (size_t i = 0; i < plan->records.size(); ++i) {
        const Item& item = *plan->sources[i];
        if (item.folder || item.part != Item::Part::game) continue;
        plan->records[i].offset = static_cast<uint32_t>(offsets[content++]);
    }
    plan->end = placeUninstaller(plan, plan->end);
    for (size_t i = 0; i < plan->records.size(); ++i) {
        if (!plan->sources[i]->folder) putRecord(&plan->table, i, plan->records[i]);
    }
    return writeUninstaller(file, *plan, why) && writeTable(file, plan->table, why);
}

// The table as planned, then each distinct content in its place: a
// shortcut's from memory, a tree file's copied exactly as the walk found
// it; the uninstaller last.
bool writeFoundFirst(int file, const TablePlan& plan, bool* fileChanged, std::string* why) {
    if (!writeTable(file, plan.table, why) ||
        lseek(file, static_cast<off_t>(plan.table.size()), SEEK_SET) < 0) {
        return false;
    }
    for (const Item* piece : plan.pieces) {
        if (piece->inMemory) {
            ssize_t put = write(file, piece->content.data(), piece->content.size());
            if (put != static_cast<ssize_t>(piece->content.size())) {
                *why = std::string("cannot write: ") + std::strerror(errno);
                return false;
            }
        } else if (!copyTreeFile(file, *piece, why)) {
            // Told of the tree's file, unless writing the package failed.
            *fileChanged = why->compare(0, 24, "cannot write the package") != 0;
            if (*fileChanged) *why = hostPathOf(*piece) + ": " + *why;
            return false;
        }
    }
    return writeUninstaller(file, plan, why);
}

}  // namespace

// A failure ends the run, naming the tree's file that changed, or OUT.
void writePackage(const TreeOptions& options, TablePlan* plan) {
    std::string error;
    bool fileChanged = false;
    bool written = writeStreamAtomically(
        options.out,
        [&](int file, std::string* why) {
            return plan->sharedFirst ? writeFoundFirst(file, *plan, &fileChanged, why)
                                     : writeFoundAsWritten(file, plan, &fileChanged, why);
        },
        &error);
    if (!written) die(fileChanged ? error : options.out + ": " + error);
}
