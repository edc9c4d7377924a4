// Fuzz target: the uninstall list's reader, fed raw files.
//
// For every list it accepts it asserts what the uninstaller relies on:
// every item's name is one a package may hold (nothing that leaves the
// install folder, nothing Windows stores otherwise), and the list is the
// one its items make, line for line, so that nothing in it was skipped or
// read two ways.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/package.h"
#include "uninstaller/uninstall_list.h"

namespace {

[[noreturn]] void propertyFailed(const char* what, int item) {
    std::fprintf(stderr, "property failed: %s (item %d)\n", what, item);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    int capacity = listItemBound(text, size);
    std::vector<ListItem> items(static_cast<size_t>(capacity) + 1);
    int count = 0;
    int badLine = 0;
    if (parseUninstallList(text, size, items.data(), capacity, &count, &badLine) != nullptr) {
        if (badLine < 1 || badLine > capacity + 1) propertyFailed("bad line outside the list", badLine);
        return 0;
    }
    std::string rebuilt = kListHeader;
    for (int index = 0; index < count; ++index) {
        if (entryNameProblem(items[index].name) != nullptr) propertyFailed("refused name", index);
        char line[kListLineSize];
        rebuilt.append(line, static_cast<size_t>(formatListItem(line, items[index])));
    }
    rebuilt += kListEnd;
    if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0) {
        propertyFailed("the items do not make the list", count);
    }
    return 0;
}
