// --exclude's patterns as a packager writes them: separators either way, a
// trailing one for folders only, a leading "./" or "/" anchoring at the top,
// and what is said of a pattern that leaves nothing out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mkpackage/tree/exclude_patterns.h"

namespace {

struct Found {
    const char* relative;
    bool folder;
};

// A small game's folder, as the walk meets it.
const Found kTree[] = {{"docs", true},          {"docs/readme.txt", false},
                       {"maps", true},          {"maps/docs", true},
                       {"maps/docs/a.txt", false}, {"maps/l1.map", false},
                       {"sounds", true},        {"sounds/a.wav", false},
                       {"snd", false},          {"Caf\xc3\xa9", true}};

// What a pattern leaves out of kTree: every item it matches, its folder's
// contents not walked, as the walk does.
std::vector<std::string> leftOut(const std::string& given) {
    excludePatterns.clear();
    std::string why;
    EXPECT_TRUE(addExcludePattern(given, &why)) << why;
    std::vector<std::string> out;
    for (const Found& item : kTree) {
        std::string relative = item.relative;
        bool below = false;
        for (const std::string& folder : out) {
            below |= relative.compare(0, folder.size() + 1, folder + "/") == 0;
        }
        if (below) continue;
        size_t slash = relative.rfind('/');
        std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        if (isExcluded(relative, name, item.folder)) out.push_back(relative);
    }
    return out;
}

using Paths = std::vector<std::string>;

TEST(ExcludePatterns, LeaveOutWhatAPackagerMeans) {
    struct Case {
        const char* pattern;
        Paths expected;
    } cases[] = {
        {"docs", {"docs", "maps/docs"}},
        {"sounds/", {"sounds"}},
        {"sounds\\", {"sounds"}},
        {"snd/", {}},  // a file: the trailing separator asks for folders
        {"snd", {"snd"}},
        {"./docs", {"docs"}},
        {"/docs", {"docs"}},
        {".\\docs", {"docs"}},
        {"//./docs//", {"docs"}},
        {"docs\\readme.txt", {"docs/readme.txt"}},
        {"maps\\docs", {"maps/docs"}},
        {"/maps/docs/", {"maps/docs"}},
        {"*.map", {"maps/l1.map"}},
        {"*s/l1.*", {"maps/l1.map"}},
        {"m*.map", {"maps/l1.map"}},  // a free pattern's star crosses folders, as tar's
        {"/*.map", {}},               // an anchored one's does not, as gitignore's
        {"/*/l1.map", {"maps/l1.map"}},
        {"*.wav", {"sounds/a.wav"}},
        {"MAPS", {}},
        {"game/docs", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(leftOut(c.pattern), c.expected) << c.pattern;
}

TEST(ExcludePatterns, TheWholeGameOrNothingIsRefused) {
    for (const char* given : {"/", "./", "\\", ".", "", ".//"}) {
        excludePatterns.clear();
        std::string why;
        EXPECT_FALSE(addExcludePattern(given, &why)) << given;
        EXPECT_NE(why.find("--exclude"), std::string::npos) << why;
        EXPECT_TRUE(excludePatterns.empty());
    }
}

// The warning for a pattern that left nothing out, after a walk of kTree.
std::string toldOf(const std::string& given, const std::string& game = "game") {
    leftOut(given);
    std::vector<std::pair<std::string, std::string>> told = unmatchedPatterns(game);
    if (told.empty()) return "";
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "--exclude " + given);
    return told[0].second;
}

TEST(ExcludePatterns, APatternThatMatchesNothingIsToldWhy) {
    const std::string nothing = "matches nothing in game, so it leaves nothing out";
    EXPECT_EQ(toldOf("docs"), "");
    EXPECT_EQ(toldOf("nothing.txt"), nothing);
    EXPECT_EQ(toldOf("MAPS"), nothing + "; it would match maps but for letter case, which "
                                        "Windows does not tell apart but --exclude does: "
                                        "write the pattern in the case the folder has");
    // Letter case as Windows folds it, past ASCII.
    EXPECT_NE(toldOf("CAF\xc3\x89").find("it would match Caf\xc3\xa9 but for letter case"),
              std::string::npos);
    EXPECT_NE(toldOf("snd/").find("it would match the file snd, but a pattern that ends in a "
                                  "separator matches folders only"),
              std::string::npos);
    EXPECT_EQ(toldOf("game/docs"),
              nothing + "; patterns are matched below the game's folder: write 'docs'");
    EXPECT_NE(toldOf("./game/docs/", "./game").find("write '/docs/'"), std::string::npos);
    EXPECT_NE(toldOf("g2/docs", "/home/me/g2").find("write 'docs'"), std::string::npos);
}

TEST(ExcludePatterns, EveryPatternThatMatchesIsKnownTo) {
    excludePatterns.clear();
    std::string why;
    ASSERT_TRUE(addExcludePattern("docs", &why));
    ASSERT_TRUE(addExcludePattern("/docs/", &why));
    EXPECT_TRUE(isExcluded("docs", "docs", true));
    EXPECT_TRUE(unmatchedPatterns("game").empty());
}

}  // namespace
