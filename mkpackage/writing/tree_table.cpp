// The plan of a --tree package's table: its records in order, each content
// placed or found alike first, the table laid out and held to the rule book
// before a byte is written.
#include <cstdint>
#include <string>
#include <vector>

#include "installer/package.h"
#include "mkpackage/rules/package_records.h"
#include "mkpackage/rules/package_rules.h"
#include "mkpackage/tree/tree_items.h"
#include "mkpackage/writing/contents.h"
#include "mkpackage/writing/tree_plan.h"

namespace {

// The package as laid out, before a byte is written: the installer must
// find its shortcut run where --tree put it, after the tree's entries
// (treeEntries of them), and the rule book must find nothing, not even a
// warning, for the package to install exactly the tree. Each finding is
// told of the host path its entry came from.
//
// The rules read the table only, so they are given the table and its
// terminator, with the size the whole package will have.
void checkLaidOut(const std::string& table, uint64_t packageSize,
                  const std::vector<const Item*>& sources, size_t treeEntries,
                  const std::string& out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(table.data());
    bool accepted = false;
    std::vector<Finding> findings =
        packageFindings(bytes, static_cast<int64_t>(packageSize), &accepted);
    if (accepted) {
        int run = findShortcutEntry(bytes);
        if (run >= 0 && static_cast<size_t>(run) < treeEntries) {
            problem(hostPathOf(*sources[run]),
                    std::string("named like the first shortcut, so the installer would take "
                                "it and the entries after it for the shortcut run; shortcuts "
                                "are given with --shortcut or --link, from outside ") +
                        "the folder");
            return;
        }
        if (run != static_cast<int>(treeEntries) && sources.size() > treeEntries) {
            problem(hostPathOf(*sources[treeEntries]),
                    std::string("the first shortcut must be named ") + kShortcutEntryName);
            return;
        }
    }
    for (const Finding& finding : findings) {
        auto pathOf = [&](int entry) {
            return entry >= 0 && static_cast<size_t>(entry) < sources.size()
                       ? hostPathOf(*sources[entry])
                       : out;
        };
        std::string text = finding.what;
        if (finding.other >= 0) text += pathOf(finding.other) + finding.whatAfter;
        problem(pathOf(finding.entry), text);
    }
}

// The records, with each content placed: until they are written, right
// after the table (the rules read names and flags, not places); found
// first, where each distinct one goes, the uninstaller's after them.
void placeRecords(size_t treeEntries, const std::vector<size_t>& sameAs, TablePlan* plan) {
    std::vector<uint64_t> offsetOf(plan->withContent.size(), plan->tableSize);
    plan->records.reserve(plan->sources.size());
    size_t content = 0;
    for (size_t i = 0; i < plan->sources.size(); ++i) {
        const Item& item = *plan->sources[i];
        PackageRecord record;
        record.name = item.name;
        record.flags = recordFlags(item, i, treeEntries);
        if (item.part != Item::Part::game) {
            int& index = item.part == Item::Part::uninstaller ? plan->programRecord
                                                              : plan->listRecord;
            index = static_cast<int>(i);
            record.offset = static_cast<uint32_t>(plan->tableSize);
            record.size = static_cast<uint32_t>(item.part == Item::Part::uninstaller
                                                    ? item.size
                                                    : plan->listSize);
        } else if (!item.folder) {
            size_t here = content++;
            if (plan->sharedFirst && sameAs[here] == here) {
                offsetOf[here] = plan->end;
                plan->pieces.push_back(&item);
                plan->end += item.size;
            }
            // Only a package within the limit is written, so these fit.
            record.offset = static_cast<uint32_t>(offsetOf[plan->sharedFirst ? sameAs[here]
                                                                            : here]);
            record.size = static_cast<uint32_t>(item.size);
        }
        plan->records.push_back(record);
    }
    if (plan->sharedFirst) plan->end = placeUninstaller(plan, plan->end);
}

}  // namespace

TablePlan planTable(const TreeOptions& options, const std::vector<Item>& items,
                    const std::vector<Item>& shortcuts) {
    TablePlan plan;
    plan.sources.reserve(items.size() + shortcuts.size());
    for (const Item& item : items) plan.sources.push_back(&item);
    for (const Item& item : shortcuts) plan.sources.push_back(&item);
    plan.tableSize = (plan.sources.size() + 1) * sizeof(PackageEntry);
    sizeUninstallList(items.size(), &plan);
    uint64_t unshared = plan.tableSize + plan.listSize;
    for (const Item* item : plan.sources) {
        if (item->folder) continue;
        unshared += item->size;
        if (item->part == Item::Part::game) plan.withContent.push_back(item);
    }
    plan.sharedFirst = unshared > kLargestPackage;
    plan.end = plan.sharedFirst ? plan.tableSize : unshared;
    if (!problems.empty()) return plan;
    std::vector<size_t> sameAs;
    if (plan.sharedFirst) findSameContents(plan.withContent, &sameAs);
    if (!problems.empty()) return plan;
    placeRecords(items.size(), sameAs, &plan);
    if (plan.end > kLargestPackage) {
        tooLarge(options, items, plan.end, false);
        return plan;
    }
    plan.table = layOutPackage(plan.records, {});
    checkLaidOut(plan.table, plan.end, plan.sources, items.size(), options.out);
    return plan;
}
