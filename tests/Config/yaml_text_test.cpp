// The byte scan of a YAML text that runs before the parser: it refuses a text
// whose flow collections nest too deeply, or that holds more nodes and
// repeated indicators, tags or anchors than the node limit, wherever they
// stand, and never a text the parser's own bounds allow.
#include <gtest/gtest.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/Configuration/yaml_prescan.h"

namespace {

using config_detail::kMaxYamlDepth;
using config_detail::kMaxYamlNodes;
using config_detail::prescanYamlText;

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

// The scan reads a text as the scanner of one yaml-cpp version does. Built
// against another version, it must first be checked against that version's
// scanner (the differential tests below, with SOLVER_YAML_FUZZ_CASES set to a
// few million) and mended where they disagree; then the version it follows
// is raised.
TEST(FlowScan, FollowsTheScannerOfTheLibraryBuiltAgainst) {
    EXPECT_EQ(std::string_view(SOLVER_YAML_CPP_VERSION), config_detail::kYamlCppScannerVersion)
        << "yaml-cpp " << SOLVER_YAML_CPP_VERSION << " found; the pre-scan follows the scanner of yaml-cpp "
        << config_detail::kYamlCppScannerVersion;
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
        {"block scalar of a value at a dropped key's column", "k:\n   !t x\n   : |\n   " + kDeep + "\n"},
        {"flow collection of quoted brackets", "a: [\"" + kDeep + "\", '" + kDeep + "', {k: \"[[[\"}, x#y]\n"},
        {"flow collection with comments", "a: [1, # " + kDeep + "\n  2]\n"},
        {"verbatim tag", "a: !<tag:x.org,2000:[[[[> v\n"},
        {"anchors and aliases", "a: &x [1, [2]]\nb: *x\n"},
        {"document markers", "--- # " + kDeep + "\na: \"" + kDeep + "\"\n...\n"},
        {"CR LF line ends", "a: |\r\n  " + kDeep + "\r\nb: [\r\n 1]\r\n"},
        {"a lone CR inside a plain scalar", "b: x\r" + kDeep + "\n"},
        {"comment right after a quoted scalar", "output:\n  path: \"snap_\"#" + kDeep + "\n"},
        {"comment right after a flow collection", "a: [1]#" + kDeep + "\nb: {c: 1}#" + kDeep + "\n"},
        {"UTF-16 scalar", encoded("a: \"" + kDeep + "\"\n", 2, false, true)},
        {"nesting at the limit", "a: " + repeated("[", kMaxYamlDepth - 1) + repeated("]", kMaxYamlDepth - 1) + "\n"},
    };
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        const config_detail::YamlTextCheck found = prescanYamlText(text);
        EXPECT_EQ(found.tooDeepAtLine, 0u);
        EXPECT_FALSE(found.tooManyNodes);
        EXPECT_NO_THROW(YAML::Load(text));
        std::istringstream in(text);
        EXPECT_EQ(config_detail::checkYamlText(in).tooDeepAtLine, 0u);
    }
}

// Flow collections nested too deeply are refused at their line, wherever they
// stand and however the text is encoded, and so are the mappings their value
// indicators open; too many nodes, indicators, tags or anchors, which the
// parser's scanner would hold, are refused too.
TEST(FlowScan, DeepOrCrowdedTextsAreRefusedWhereverTheyStand) {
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
        {"CR is no line break", "a: 1\r\nb: x\ry\r\n" + deep, 3},
        {"block scalar indented by its blank first line", "key: |\n     \n  " + deep, 3},
        {"block scalar after a README case's note", "note: |\n     \n  " + deep, 3},
        {"key after a lone CR", "top:\r ' : " + deep, 1},
        {"plain scalar ends at a value's column", "top:\n    : b c\n    " + deep, 3},
        {"key dropped by a document marker in a flow collection", "- [a,\n---\n]\n  xy\n[x]: " + deep, 5},
        {"plain scalar after an anchor ends at its column", "&a 2\nb\n" + deep, 3},
        {"plain scalar after a flow key ends at its column", "[]2\n |\ns\n" + deep, 4},
        {"block scalar at the top ends at column 0", "|\n" + deep, 2},
        {"UTF-16LE", encoded("a: 1\n" + deep, 2, false, true), 2},
        {"UTF-16BE without a mark", encoded("a: 1\n" + deep, 2, true, false), 2},
        {"UTF-32LE", encoded(deep, 4, false, true), 1},
        {"UTF-32BE without a mark", encoded(deep, 4, true, false), 1},
        {"items one level down", "a: [[" + repeated("0,", kMaxYamlNodes) + "0]]", 0},
        {"entries of a mapping", "a: {" + repeated("k: v, ", kMaxYamlNodes / 2 + 1) + "}", 0},
        {"quoted items", "a: [" + repeated("'q', \"q\", ", kMaxYamlNodes / 2) + "'q']", 0},
        {"value indicators in a flow mapping", "{" + repeated(": ", kMaxYamlDepth + 1) + "x}", 1},
        {"value indicators in a flow sequence", "a:\n  [" + repeated(": ", kMaxYamlDepth) + "x]", 2},
        {"value indicators between brackets", repeated("[a: ", kMaxYamlDepth / 2 + 1), 1},
        {"commas at a key's place", "[" + repeated(",", 2 * kMaxYamlNodes) + "]: 1", 0},
        {"commas after a key in block context", "'a'" + repeated(",", 2 * kMaxYamlNodes) + ": 1", 0},
        {"explicit keys", "[" + repeated("? ", 2 * kMaxYamlNodes) + "]", 0},
        {"tags", "a: [" + repeated("!t ", 2 * kMaxYamlNodes) + "x]", 0},
        {"anchors at a key's place", repeated("&a ", 2 * kMaxYamlNodes) + "x: 1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const config_detail::YamlTextCheck found = prescanYamlText(c.text);
        EXPECT_EQ(found.tooDeepAtLine, c.line);
        EXPECT_EQ(found.tooManyNodes, c.line == 0);
    }
}

// Counts the nodes of the parser's events and stops its pass at a second
// document, as the loaders' event pass does.
struct SecondDocument {};
class PassToTheEnd final : public YAML::EventHandler {
public:
    std::size_t nodes = 0;

    void OnDocumentStart(const YAML::Mark&) override {
        if (++documents_ > 1) throw SecondDocument{};
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { ++nodes; }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        ++nodes;
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        ++nodes;
    }
    void OnMapEnd() override {}

private:
    int documents_ = 0;
};

// The most tokens the scan may count in a text the parser reads with `nodes`
// nodes: its nodes, and each empty verbatim tag "!<>" (it tags nothing, so
// the parser lets it stand beside another tag of the same node).
std::size_t mostCounted(const std::string& text, std::size_t nodes) {
    for (std::size_t at = text.find("!<>"); at != std::string::npos; at = text.find("!<>", at + 1)) ++nodes;
    return nodes;
}

// The nodes of a text the parser reads.
std::size_t nodesOf(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    PassToTheEnd handler;
    while (parser.HandleNextDocument(handler)) {
    }
    return handler.nodes;
}

// Texts written by the library's emitter, in every style it has, that the
// parser reads: the scan refuses one exactly when its flow collections nest
// deeper than the limit, and counts no more tokens than the text has nodes.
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
        const bool tooDeep = prescanYamlText(text).tooDeepAtLine != 0;
        EXPECT_EQ(tooDeep, documents.maxFlowDepth() > static_cast<int>(kMaxYamlDepth));
        if (!tooDeep) {
            EXPECT_FALSE(prescanYamlText(text, mostCounted(text, nodesOf(text))).tooManyNodes);
        }
        refused += tooDeep ? 1 : 0;
        passed += tooDeep ? 0 : 1;
        if (HasFailure()) break;
    }
    EXPECT_GT(refused, 100);  // many deep documents reach past the limit, many do not
    EXPECT_GT(passed, 100);
}

// Texts for comparing the scan with the parser: YAML documents built from
// block and flow collections, scalars of every style, comments, properties,
// directives and document markers, then roughened (tabs, CR and CRLF line
// ends, indentation moved, indicators inserted), with a run of flow openers
// and the marker '@' put somewhere in them. The parser's scanner refuses
// '@' as the start of a token: it reports "unknown token" at the marker
// exactly when it reads the run as nested flow collections, which is when
// it would have held every one of them in memory.
class MarkedTexts {
public:
    explicit MarkedTexts(unsigned seed) : random_(seed) {}

    struct Marked {
        std::string text;
        std::size_t runStart = 0;  // the first opener of the run
        std::size_t marker = 0;    // the '@' after it
    };

    // A text with a run of `openers` flow collection openers.
    Marked next(std::size_t openers) {
        return marked([&] {
            std::string run;
            const int kind = pick(0, 2);
            for (std::size_t i = 0; i < openers; ++i)
                run += kind == 0 ? '[' : kind == 1 ? '{' : (pick(0, 1) ? '[' : '{');
            return run;
        });
    }

    // A text with a run of `count` indicators, tags, anchors or other tokens
    // of one or two kinds, such as ", , , " or "!t &a !t &a ".
    Marked nextTokens(std::size_t count) {
        static const std::vector<std::string> pieces = {",", ", ", ": ", ":", "? ", "!t ", "&a ", "*a ", "- ", "-",
                                                        ",: ", ": ,", "? : ", "!t &a ", "&a !t ", "'q' ", "\"q\",",
                                                        "!!str ", "! "};
        return marked([&] {
            const std::string& piece = one(pieces);
            std::string run;
            for (std::size_t i = 0; i < count; ++i) run += piece;
            return run;
        });
    }

private:
    template <class MakeRun>
    Marked marked(MakeRun makeRun) {
        std::string t;
        starts_.clear();
        if (pick(0, 5) == 0) t += pick(0, 1) ? "%YAML 1.2\n---\n" : "--- ";
        if (pick(0, 2) == 0) {
            const int lines = pick(1, 8);
            for (int i = 0; i < lines; ++i) fragmentLine(t);
        } else {
            blockNode(t, -1, 0, true);
            if (pick(0, 5) == 0) t += pick(0, 1) ? "...\n" : "---\n";
        }
        const int edits = pick(0, 3);
        for (int i = 0; i < edits && !t.empty(); ++i) roughen(t);
        std::size_t at = t.size();
        const int where = pick(0, 3);
        if (where == 0 && !starts_.empty()) at = std::min(one(starts_), t.size());
        else if (where != 3 && !t.empty()) at = static_cast<std::size_t>(pick(0, static_cast<int>(t.size())));
        const std::string run = makeRun();
        Marked m;
        m.runStart = at;
        m.marker = at + run.size();
        m.text = t.substr(0, at) + run + "@" + t.substr(at);
        return m;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    template <class T>
    const T& one(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
    }

    std::string lineEnd() {
        static const std::vector<std::string> ends = {"\n", "\n", "\n", "\n", "\n", "\n", "\r\n", "\r", " \n", "\t\n"};
        return one(ends);
    }
    std::string blank() {
        static const std::vector<std::string> blanks = {" ", " ", " ", " ", "  ", "\t", " \t"};
        return one(blanks);
    }
    std::string comment() {
        static const std::vector<std::string> comments = {"# c", "#", "# [", "#: x", "# 'q"};
        return one(comments);
    }

    std::string plain() {
        static const std::vector<std::string> plains = {"a", "b c", "x1", "-x", "?x", ":x", "a:b", "x#y", "a,b", "x]",
                                                        "x}", "\\", "x'", "~", "1.5", "a\tb", "x\ry", "-", "?", ":",
                                                        "\xC3\xA9", "x\xC2\x85y"};
        return one(plains);
    }
    std::string quoted() {
        static const std::vector<std::string> quoteds = {"\"q\"", "\"a\\\"b\"", "\"x\\\\\"", "\"m\n l\"", "\"e\\\n x\"",
                                                          "'s'", "'it''s'", "'m\n  l'", "\"[\"", "'{'", "\"\"", "''"};
        return one(quoteds);
    }
    std::string flow(int depth) {
        static const std::vector<std::string> flows = {"[]", "{}", "[a, b]", "{a: b}", "[x", "{k: [1, 2]}", "[a: b]",
                                                        "{? a}", "[\"s\", 'q']", "{\"a\":b}", "[a,\n b]", "{a: # c\n b}",
                                                        "[*a]", "[&a x]", "[!t x]", "[-]", "[:x]", "]", "}", ","};
        if (depth > 2 || pick(0, 3) != 0) return one(flows);
        return pick(0, 1) ? "[" + flow(depth + 1) + ", " + plain() + "]" : "{" + plain() + ": " + flow(depth + 1) + "}";
    }
    std::string properties() {
        static const std::vector<std::string> props = {"&a ", "!t ", "!!str ", "!<x> ", "&a !t ", "!t", "&a", "! ", "*a "};
        return pick(0, 5) == 0 ? one(props) : std::string();
    }
    std::string indentOf(int column) {
        std::string s(static_cast<std::size_t>(std::max(column, 0)), ' ');
        if (pick(0, 19) == 0 && !s.empty()) s[static_cast<std::size_t>(pick(0, static_cast<int>(s.size()) - 1))] = '\t';
        return s;
    }

    // A block scalar's header and lines, each indented `column` or more.
    void blockScalar(std::string& t, int column) {
        static const std::vector<std::string> headers = {"|", ">", "|-", "|+", ">-", "|2", ">1", "|1-", "| # c", "|#c"};
        t += one(headers) + lineEnd();
        const int lines = pick(0, 4);
        for (int i = 0; i < lines; ++i) {
            const int shape = pick(0, 5);
            if (shape == 0) t += std::string(static_cast<std::size_t>(pick(0, column + 4)), ' ') + lineEnd();
            else t += indentOf(column + pick(0, 2)) + (shape == 1 ? comment() : shape == 2 ? flow(0) : plain()) + lineEnd();
        }
    }

    // A node in block context after its indicator or key on the same line
    // (`column`: the indentation of its collection).
    void inlineNode(std::string& t, int column) {
        starts_.push_back(t.size());
        t += properties();
        starts_.push_back(t.size());
        const int shape = pick(0, 9);
        if (shape == 0) return blockScalar(t, column + 1);
        if (shape <= 2) t += flow(0);
        else if (shape <= 4) t += quoted();
        else if (shape == 5) t += "*a";
        else {
            t += plain();
            if (pick(0, 3) == 0) t += lineEnd() + indentOf(column + pick(0, 3)) + plain();  // over lines
        }
        if (pick(0, 4) == 0) t += blank() + comment();
        t += lineEnd();
    }

    // A node in block context whose collection is indented `column`.
    void blockNode(std::string& t, int column, int depth, bool top) {
        const int shape = depth > 4 ? 2 : pick(0, 2);
        if (shape == 2 && !top) return inlineNode(t, column);
        const int inner = column + pick(1, 3);
        const int entries = pick(1, 4);
        for (int i = 0; i < entries; ++i) {
            if (pick(0, 6) == 0) t += indentOf(inner) + comment() + lineEnd();
            if (pick(0, 8) == 0) t += lineEnd();
            t += indentOf(inner);
            starts_.push_back(t.size());
            if (shape == 0 || shape == 2) {
                const int key = pick(0, 6);
                if (key == 0) t += "? " + plain() + lineEnd() + indentOf(inner) + ":";
                else if (key == 1) t += quoted() + ":";
                else if (key == 2) t += flow(0) + ":";
                else if (key == 3) t += properties() + plain() + " :";
                else t += plain() + ":";
            } else {
                t += "-";
            }
            if (pick(0, 2) == 0) {
                if (pick(0, 3) == 0) t += blank() + comment();
                t += lineEnd();
                blockNode(t, inner, depth + 1, false);
            } else {
                t += blank();
                inlineNode(t, inner);
            }
        }
    }

    // A line of loose fragments, for what no well-formed document holds.
    void fragmentLine(std::string& t) {
        static const std::vector<std::string> pieces = {
            "a", "b c", "k:", "k: v", "x", "-x", "?x", ":x", "a:b", "x#y", "x #y", "# c", "#", "- ", "-", "? ", "?",
            ": ", ":", "-\t", ":\t", "\"q\"", "\"a\\\"b\"", "\"m\n l\"", "'s'", "'it''s'", "'m\n  l'", "\"", "'",
            "\"k\":", "'k':", "|", ">", "|-", "|2", ">1", "|\n", "|\n   \n", ">\n\n", "[", "]", "{", "}", ",", "[a, b]",
            "{a: b}", "[]", "{}", "[x", "{k: [1, 2]}", "[a: b]", "{? a}", "&a", "*a", "!t", "!!str", "!<x>", "*a :",
            "!", "&", "*", "%YAML 1.2", "%TAG ! x", "---", "...", "@", "`", "%", "\\", "\t", "\r", " "};
        t += indentOf(pick(0, 6));
        const int n = pick(0, 4);
        for (int i = 0; i < n; ++i) {
            if (i) t += pick(0, 3) ? blank() : std::string();
            starts_.push_back(t.size());
            t += one(pieces);
        }
        t += lineEnd();
    }

    // One edit at a random place: a blank, a line end or an indicator put in, or a byte taken out.
    void roughen(std::string& t) {
        static const std::vector<std::string> inserts = {" ", "\t", "\r", "\n", "\r\n", "  ", "#", ": ", "- ", "? ",
                                                         "\"", "'", "|", "&a", "!", "[", "]", "{", "}", ",", "\n---\n"};
        const std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(t.size()) - 1));
        if (pick(0, 2) == 0) t.erase(at, 1);
        else t.insert(at, one(inserts));
    }

    std::mt19937 random_;
    std::vector<std::size_t> starts_;  // where a node may start
};

// What the parser made of a marked text.
enum class ParserRead {
    NestedRun,  // it read the run as nested flow collections (it reached the marker as a token)
    FirstOpener,// it refused the text at an opener of the run, a token it had not yet read past
    Loaded,     // it read the text (the run inside a scalar or comment)
    Refused,    // it refused the text before the run: its scanner or parser, or a second document
};

ParserRead parserRead(const MarkedTexts::Marked& m, std::string* why, std::size_t* nodes = nullptr) {
    std::istringstream in(m.text);
    YAML::Parser parser(in);
    PassToTheEnd handler;
    try {
        while (parser.HandleNextDocument(handler)) {
        }
    } catch (const SecondDocument&) {
        *why = "a second document";
        return ParserRead::Refused;
    } catch (const YAML::Exception& e) {
        *why = e.what();
        const auto at = static_cast<std::size_t>(e.mark.pos);
        if (at == m.marker && e.msg == YAML::ErrorMsg::UNKNOWN_TOKEN) return ParserRead::NestedRun;
        if (at >= m.runStart && at < m.marker) return ParserRead::FirstOpener;
        return ParserRead::Refused;
    }
    *why = "loaded";
    if (nodes) *nodes = handler.nodes;
    return ParserRead::Loaded;
}

// `text` with its line ends and tabs shown.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return out;
}

// The scan refuses a text for depth exactly when the parser's scanner reads
// the run as nested flow collections: never passes one it does, never refuses
// one the parser reads. (Where the parser refuses the text before the run,
// the scan may refuse it for the depth it finds; where it refuses the run's
// first opener without reading on, either verdict keeps memory bounded.)
// SOLVER_YAML_FUZZ_CASES sets the number of texts for a longer run.
TEST(FlowScan, AgreesWithTheParserOnWhereFlowCollectionsOpen) {
    long cases = 20000;
    if (const char* n = std::getenv("SOLVER_YAML_FUZZ_CASES")) cases = std::atol(n);
    MarkedTexts texts(20261214);
    long nested = 0, loaded = 0;
    for (long i = 0; i < cases; ++i) {
        const MarkedTexts::Marked m = texts.next(kMaxYamlDepth + 1);
        std::string why;
        std::size_t nodes = 0;
        const ParserRead read = parserRead(m, &why, &nodes);
        const bool refused = prescanYamlText(m.text).tooDeepAtLine != 0;
        nested += read == ParserRead::NestedRun ? 1 : 0;
        loaded += read == ParserRead::Loaded ? 1 : 0;
        if (read == ParserRead::NestedRun && !refused)
            ADD_FAILURE() << "case " << i << ": the scan passes a run the parser reads as nested flow collections:\n"
                          << shown(m.text.substr(0, m.runStart)) << "<run>" << shown(m.text.substr(m.marker));
        if (read == ParserRead::Loaded && (refused || prescanYamlText(m.text, mostCounted(m.text, nodes)).tooManyNodes))
            ADD_FAILURE() << "case " << i << ": the scan refuses a text the parser reads:\n" << shown(m.text);
        if (HasFailure()) break;
    }
    // Both sides are exercised.
    EXPECT_GT(nested, cases / 10);
    EXPECT_GT(loaded, cases / 20);
}

// The parser's scanner holds the tokens it reads while a simple key may still
// start before them, at some hundred bytes each: the scan counts every run of
// indicators, tags, anchors or scalars that the scanner reads as tokens
// toward the node limit (here a small one, so that the texts stay small),
// and refuses it; a text the parser reads counts no more than its nodes. The
// parser's scanner reads the whole run when it reports "unknown token" at the
// marker after it. SOLVER_YAML_FUZZ_CASES sets the number of texts.
TEST(FlowScan, AgreesWithTheParserOnTheTokensItReads) {
    long cases = 20000;
    if (const char* n = std::getenv("SOLVER_YAML_FUZZ_CASES")) cases = std::atol(n);
    constexpr std::size_t kLimit = 40;
    MarkedTexts texts(20260311);
    long read = 0, loaded = 0;
    for (long i = 0; i < cases; ++i) {
        const MarkedTexts::Marked m = texts.nextTokens(4 * kLimit);
        std::string why;
        std::size_t nodes = 0;
        const ParserRead parsed = parserRead(m, &why, &nodes);
        if (parsed == ParserRead::NestedRun) {
            ++read;
            const config_detail::YamlTextCheck found = prescanYamlText(m.text, kLimit);
            if (!found.tooManyNodes && found.tooDeepAtLine == 0)
                ADD_FAILURE() << "case " << i << ": the scan passes a run the parser reads as tokens:\n"
                              << shown(m.text.substr(0, m.runStart)) << "<run " << shown(m.text.substr(m.runStart, 12))
                              << "...>" << shown(m.text.substr(m.marker));
        }
        if (parsed == ParserRead::Loaded) {
            ++loaded;
            const config_detail::YamlTextCheck found = prescanYamlText(m.text, mostCounted(m.text, nodes));
            if (found.tooManyNodes || found.tooDeepAtLine != 0)
                ADD_FAILURE() << "case " << i << ": the scan counts more than the " << nodes
                              << " nodes of a text the parser reads:\n" << shown(m.text);
        }
        if (HasFailure()) break;
    }
    // Both sides are exercised.
    EXPECT_GT(read, cases / 10);
    EXPECT_GT(loaded, cases / 20);
}

}  // namespace
