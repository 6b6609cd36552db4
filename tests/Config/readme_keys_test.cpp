// The README's key tables list exactly the keys the loaders read: after every
// loader has read complete files, the keys they recorded, and no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>

#include "Rendering/config.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Configuration/yaml_keys.h"
#include "config_test_support.h"

namespace {

using namespace config_test;

// The keys in the first column of the tables between the heading `from` and
// the next heading of the same or a higher level.
std::set<std::string> tableKeys(const std::string& readme, const std::string& from) {
    const std::size_t start = readme.find("\n" + from + "\n");
    EXPECT_NE(start, std::string::npos) << from;
    if (start == std::string::npos) return {};
    const std::string level = from.substr(0, from.find(' ') + 1);
    std::size_t end = readme.size();
    for (const std::string& heading : {std::string("\n## "), "\n" + level}) {
        const std::size_t at = readme.find(heading, start + 1);
        if (at != std::string::npos) end = std::min(end, at);
    }
    const std::string section = readme.substr(start, end - start);
    std::set<std::string> keys;
    const std::regex row(R"(\n\| `([^`]+)` \|)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it)
        keys.insert((*it)[1]);
    return keys;
}

std::string listed(const std::set<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) out += "  " + key + "\n";
    return out;
}

void expectSameKeys(const std::set<std::string>& readme, const std::vector<std::string>& read) {
    const std::set<std::string> recorded(read.begin(), read.end());
    std::set<std::string> missing, extra;
    std::set_difference(recorded.begin(), recorded.end(), readme.begin(), readme.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(readme.begin(), readme.end(), recorded.begin(), recorded.end(),
                        std::inserter(extra, extra.end()));
    EXPECT_TRUE(missing.empty()) << "read by the loaders, not in the README:\n" << listed(missing);
    EXPECT_TRUE(extra.empty()) << "in the README, read by no loader:\n" << listed(extra);
}

class ReadmeKeys : public ScratchDir {};

TEST_F(ReadmeKeys, TablesListEveryKeyTheLoadersReadAndNoOther) {
    testing::internal::CaptureStdout();
    std::shared_ptr<spdlog::logger> rl = logging::createFileLogger("rl", "Runtime.log");
    auto settings = std::make_shared<SettingsConfig>(fixture("settings.yaml"), rl);
    const RenderConfig render(fixture("settings.yaml"));
    // Both blocks and every named section with entries, in the current form.
    for (const char* file : {"wedge2d.yaml", "pulse1d.yaml"}) {
        logging::resetFileLoggers();
        rl = logging::createFileLogger("rl", "Runtime.log");
        const Config current(settings, fixture(file), rl);
    }
    // The older form and its reload.
    Config older(settings, fixture("legacy1d.yaml"), true);
    older.update(fixture("legacy1d.yaml"));
    testing::internal::GetCapturedStdout();

    const std::string readme = readFile(std::string(SOLVER_SOURCE_DIR) + "/README.md");
    {
        SCOPED_TRACE("settings file");
        expectSameKeys(tableKeys(readme, "### Settings file keys"), config_detail::keysRead("Settings"));
    }
    {
        SCOPED_TRACE("case file");
        expectSameKeys(tableKeys(readme, "### Case file keys"), config_detail::keysRead("Case"));
    }
}

}  // namespace
