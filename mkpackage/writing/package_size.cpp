// A --tree package's size against the limit the installer can load, and
// the problem that tells a packager which files to leave out.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/tree_plan.h"

// A lower bound from sizes alone, with no file read. Files of one size might all share one
// content, so each distinct size counts once: files of 5, 5 and 7 bytes and a folder give five
// PackageEntry records plus 12 bytes. True therefore holds however much is shared; false settles
// nothing.
bool surelyTooLarge(const std::vector<Item>& items, uint64_t* least) {
    std::set<uint64_t> sizes;
    for (const Item& item : items) {
        if (!item.folder) sizes.insert(item.size);
    }
    *least = (items.size() + 1) * sizeof(PackageEntry);
    for (uint64_t size : sizes) *least += size;
    return *least > kLargestPackage;
}

// size must be above kLargestPackage, since the excess is an unsigned subtraction. atLeast marks a
// size that is only a lower bound.
void tooLarge(const TreeOptions& options, const std::vector<Item>& items, uint64_t size,
              bool atLeast) {
    std::vector<const Item*> largest;
    for (const Item& item : items) {
        if (!item.folder && item.part == Item::Part::game) largest.push_back(&item);
    }
    size_t shown = std::min<size_t>(3, largest.size());
    // Only the first three places need sorting; equal sizes go by name, so the choice does not
    // hang on the order of items.
    std::partial_sort(largest.begin(), largest.begin() + shown, largest.end(),
                      [](const Item* a, const Item* b) {
                          return a->size != b->size ? a->size > b->size : a->name < b->name;
                      });
    std::string text = std::string("the package would be ") + (atLeast ? "at least " : "") +
                       std::to_string(size) + " bytes, " +
                       std::to_string(size - kLargestPackage) + " over the " +
                       std::to_string(kLargestPackage) + " the installer can load";
    // With no game file to name, the problem is put on the output instead.
    if (shown == 0) {
        problem(options.out, text + ": give fewer files");
        return;
    }
    text += "; this file is the largest, " + std::to_string(largest[0]->size) + " bytes";
    // Starts at 1 because largest[0] is the path the problem is reported on.
    for (size_t i = 1; i < shown; ++i) {
        text += std::string(i == 1 ? ", then " : ", ") + hostPathOf(*largest[i]) + " (" +
                std::to_string(largest[i]->size) + " bytes)";
    }
    problem(hostPathOf(*largest[0]), text + ": leave files out with --exclude, or make them "
                                            "smaller");
}
