// The byte scan of a YAML text's flow collections that runs before the parser:
// it refuses a text whose flow collections nest too deeply or hold too many
// nodes, wherever they stand, and never a text the parser's own bounds allow.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Utils/Configuration/config_checks.h"

namespace {

using config_detail::kMaxYamlDepth;
using config_detail::kMaxYamlNodes;
using config_detail::scanFlowCollections;

std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

const std::string kDeep = repeated("[", 100) + repeated("]", 100);

// `text` (ASCII) in UTF-16 or UTF-32, little or big endian, with or without a byte order mark.
std::string encoded(const std::string& text, int unit, bool big, bool mark) {
    std::string out;
    const auto put = [&](std::uint32_t value) {
        for (int k = 0; k < unit; ++k) {
            const int shift = 8 * (big ? unit - 1 - k : k);
            out.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    };
    if (mark) put(0xFEFF);
    for (char c : text) put(static_cast<unsigned char>(c));
    return out;
}

// Texts that hold brackets and braces everywhere a scalar or a comment may:
// the scan finds nothing, and the parser reads them.
TEST(FlowScan, BracketsInScalarsAndCommentsAreNoCollections) {
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"double-quoted", "a: \"" + kDeep + "\"\n"},
        {"double-quoted with escapes", "a: \"\\\" " + kDeep + " \\\\\"\nb: 1\n"},
        {"single-quoted with a quote", "a: 'it''s " + kDeep + "'\n"},
        {"quoted over lines", "a: \"x\n  " + kDeep + "\n  y\"\nb: '\n" + kDeep + "'\n"},
        {"quoted key", "\"" + kDeep + "\": 1\n"},
        {"comment lines", "# " + kDeep + "\na: 1 # " + kDeep + "\n  # " + kDeep + "\n"},
        {"plain scalars", "a: x" + kDeep + "\nb: x " + kDeep + "\nc: -[x\n"},
        {"plain scalar over lines", "a: x\n  " + kDeep + "\n  {{{{ y\nb: 2\n"},
        {"plain key", "x" + kDeep + ": 1\n"},
        {"literal scalar", "a: |\n  " + kDeep + "\n\n   {{{{\n  # not a comment\n  k: " + kDeep + "\nb: 1\n"},
        {"folded scalar in a sequence", "s:\n  - >-\n    " + kDeep + "\n    " + kDeep + "\n  - 2\n"},
        {"explicit indentation", "a: |2\n    " + kDeep + "\n  " + kDeep + "\nb: 1\n"},
        {"block scalar as the document", "|\n " + kDeep + "\n"},
        {"block scalar under a nested entry", "- - |\n    " + kDeep + "\n  - x\n"},
        {"block scalar on its own line", "a:\n  |\n   " + kDeep + "\nb: 1\n"},
        {"flow collection of quoted brackets", "a: [\"" + kDeep + "\", '" + kDeep + "', {k: \"[[[\"}, x#y]\n"},
        {"flow collection with comments", "a: [1, # " + kDeep + "\n  2]\n"},
        {"verbatim tag", "a: !<tag:x.org,2000:[[[[> v\n"},
        {"anchors and aliases", "a: &x [1, [2]]\nb: *x\n"},
        {"document markers", "--- # " + kDeep + "\na: \"" + kDeep + "\"\n...\n"},
        {"CR LF line ends", "a: |\r\n  " + kDeep + "\r\nb: [\r\n 1]\r\n"},
        {"UTF-16 scalar", encoded("a: \"" + kDeep + "\"\n", 2, false, true)},
        {"nesting at the limit", "a: " + repeated("[", kMaxYamlDepth - 1) + repeated("]", kMaxYamlDepth - 1) + "\n"},
    };
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        const config_detail::YamlTextCheck found = scanFlowCollections(text);
        EXPECT_EQ(found.tooDeepAtLine, 0u);
        EXPECT_FALSE(found.tooManyNodes);
        EXPECT_NO_THROW(YAML::Load(text));
        std::istringstream in(text);
        EXPECT_EQ(config_detail::checkYamlText(in).tooDeepAtLine, 0u);
    }
}

// Flow collections nested too deeply are refused at their line, wherever they
// stand and however the text is encoded; too many nodes inside flow
// collections are refused too.
TEST(FlowScan, DeepOrCrowdedFlowCollectionsAreRefusedWhereverTheyStand) {
    const std::string deep = repeated("[", 200);
    struct Case {
        const char* what;
        std::string text;
        std::size_t line;  // 0: too many nodes
    };
    const std::vector<Case> cases = {
        {"the whole file", deep, 1},
        {"braces", repeated("{", 200), 1},
        {"mixed, over lines", "a:\n  b: " + repeated("[{\n", 40), 34},
        {"one past the limit", "a: " + repeated("[", kMaxYamlDepth + 1), 1},
        {"a value", "a: 1\nb: " + deep, 2},
        {"a sequence entry", "- 1\n- - " + deep, 2},
        {"a key", "a: 1\n" + deep + ": 1", 2},
        {"after properties", "a: &x !t " + deep, 1},
        {"after a quoted scalar", "a: \"[[[\"\nb: " + deep, 2},
        {"after a block scalar ends", "a: |\n  " + kDeep + "\nb: " + deep, 3},
        {"after an empty block scalar", "a:\n  |\nb: " + deep, 3},
        {"after a nested block scalar ends", "- - |\n    x\n  " + deep, 3},
        {"after a plain scalar ends", "a: x\n  y\nb: " + deep, 3},
        {"after a comment", "a: 1 # [\n" + deep, 2},
        {"in a second document", "a: 1\n...\n" + deep, 3},
        {"after a byte order mark", "\xEF\xBB\xBF" + deep, 1},
        {"CR line ends", "a: 1\rb: 2\r\n" + deep, 3},
        {"UTF-16LE", encoded("a: 1\n" + deep, 2, false, true), 2},
        {"UTF-16BE without a mark", encoded("a: 1\n" + deep, 2, true, false), 2},
        {"UTF-32LE", encoded(deep, 4, false, true), 1},
        {"UTF-32BE without a mark", encoded(deep, 4, true, false), 1},
        {"items one level down", "a: [[" + repeated("0,", kMaxYamlNodes) + "0]]", 0},
        {"entries of a mapping", "a: {" + repeated("k: v, ", kMaxYamlNodes / 2 + 1) + "}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const config_detail::YamlTextCheck found = scanFlowCollections(c.text);
        EXPECT_EQ(found.tooDeepAtLine, c.line);
        EXPECT_EQ(found.tooManyNodes, c.line == 0);
    }
}

// Texts written by the library's emitter, in every style it has, that the
// parser reads: the scan refuses one exactly when its flow collections nest
// deeper than the limit.
class RandomDocument {
public:
    explicit RandomDocument(unsigned seed) : random_(seed) {}

    // A document with one branch `depth` levels deep (the others a few
    // levels), or empty when the emitter refuses what was asked of it.
    std::string emit(int depth) {
        YAML::Emitter out;
        flowDepth_ = maxFlowDepth_ = 0;
        node(out, 0, depth, false, true);
        return out.good() ? std::string(out.c_str()) + "\n" : std::string();
    }
    int maxFlowDepth() const { return maxFlowDepth_; }

private:
    std::string scalar() {
        static const std::string chars = "ab1 []{}#:,'\"-?|>&*!%@\t\n";
        std::string s;
        const int n = pick(0, 8);
        for (int i = 0; i < n; ++i) s += chars[static_cast<std::size_t>(pick(0, static_cast<int>(chars.size()) - 1))];
        return s;
    }

    void node(YAML::Emitter& out, int depth, int maxDepth, bool inFlow, bool deepBranch) {
        if (pick(0, 1) == 0) out << YAML::Comment(scalar());
        if (depth >= maxDepth || (!deepBranch && pick(0, 2) == 0)) {
            const int style = pick(0, 4);
            if (style == 1) out << YAML::DoubleQuoted;
            else if (style == 2) out << YAML::SingleQuoted;
            else if (style == 3 && !inFlow) out << YAML::Literal;
            out << scalar();
            return;
        }
        const bool flow = inFlow || pick(0, deepBranch ? 24 : 2) == 0;
        if (flow) maxFlowDepth_ = std::max(maxFlowDepth_, ++flowDepth_);
        out << (flow ? YAML::Flow : YAML::Block);
        const int items = pick(deepBranch ? 1 : 0, 3);
        const int deepItem = items > 0 ? pick(0, items - 1) : 0;
        const auto child = [&](int i) {
            const bool deep = deepBranch && i == deepItem;
            node(out, depth + 1, deep ? maxDepth : std::min(maxDepth, depth + 3), flow, deep);
        };
        if (pick(0, 1) == 0) {
            out << YAML::BeginSeq;
            for (int i = 0; i < items; ++i) child(i);
            out << YAML::EndSeq;
        } else {
            out << YAML::BeginMap;
            for (int i = 0; i < items; ++i) {
                out << YAML::Key << scalar() + std::to_string(i) << YAML::Value;
                child(i);
            }
            out << YAML::EndMap;
        }
        if (flow) --flowDepth_;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::mt19937 random_;
    int flowDepth_ = 0;
    int maxFlowDepth_ = 0;
};

TEST(FlowScan, EmittedTextsAreRefusedExactlyWhenTheirFlowNestsTooDeeply) {
    RandomDocument documents(20240611);
    int refused = 0, passed = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = documents.emit(i % 3 == 0 ? 80 : 8);
        if (text.empty()) continue;
        SCOPED_TRACE(text.substr(0, 2000));
        try {
            YAML::Load(text);
        } catch (const YAML::Exception&) {
            continue;  // the emitter wrote what the parser does not read (a comment inside a flow collection)
        }
        const bool tooDeep = scanFlowCollections(text).tooDeepAtLine != 0;
        EXPECT_EQ(tooDeep, documents.maxFlowDepth() > static_cast<int>(kMaxYamlDepth));
        refused += tooDeep ? 1 : 0;
        passed += tooDeep ? 0 : 1;
        if (HasFailure()) break;
    }
    EXPECT_GT(refused, 100);  // many deep documents reach past the limit, many do not
    EXPECT_GT(passed, 100);
}

}  // namespace
