#include "Utils/Configuration/config_checks.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace config_detail {

namespace {

// Thrown by the handler to end the pass at a fault.
struct PassEnded {};

// Follows the parser's events (aliases are not expanded, so a recursive or
// exponentially aliased file costs no more than its text): records the first
// scalar key that repeats within one mapping of the first document, and ends
// the pass at the first node past the node limit, the first collection past
// the depth limit, or the start of a second document.
class TextChecker final : public YAML::EventHandler {
public:
    YamlTextCheck found;

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (++documents_ > 1) {
            found.secondDocumentLine = lineOf(mark);
            throw PassEnded{};
        }
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
        node(mark, &value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        collection(mark, false);
    }
    void OnSequenceEnd() override { frames_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        collection(mark, true);
    }
    void OnMapEnd() override { frames_.pop_back(); }

private:
    struct Frame {
        explicit Frame(bool isMap) : map(isMap) {}
        bool map = false;
        bool atKey = true;                        // mappings alternate key, value
        std::string key = "?";                    // the key whose value is being read
        std::size_t items = 0;                    // sequences: items begun so far
        std::map<std::string, std::size_t> lines; // mappings: line of each scalar key
    };

    static std::size_t lineOf(const YAML::Mark& mark) { return static_cast<std::size_t>(mark.line) + 1; }

    void collection(const YAML::Mark& mark, bool isMap) {
        node(mark, nullptr);
        if (frames_.size() >= kMaxYamlDepth) {
            found.tooDeepAtLine = lineOf(mark);
            throw PassEnded{};
        }
        frames_.push_back(Frame(isMap));
    }

    // A node begins (a scalar, null or alias, or the start of a collection).
    void node(const YAML::Mark& mark, const std::string* scalar) {
        if (++nodes_ > kMaxYamlNodes) {
            found.tooManyNodes = true;
            throw PassEnded{};
        }
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        if (!f.map) {
            ++f.items;
            return;
        }
        if (!f.atKey) {
            f.atKey = true;
            return;
        }
        f.atKey = false;
        f.key = scalar ? *scalar : "?";
        if (!scalar || !found.duplicate.empty()) return;
        const auto [it, inserted] = f.lines.emplace(*scalar, lineOf(mark));
        if (!inserted)
            found.duplicate = fmt::format("key {} appears twice (lines {} and {})", escaped(path()), it->second,
                                          lineOf(mark));
    }

    std::string path() const {
        std::string out;
        for (const Frame& f : frames_) {
            if (f.map) {
                if (!out.empty()) out += '.';
                out += f.key;
            } else {
                out += fmt::format("[{}]", f.items - 1);
            }
        }
        return out;
    }

    std::vector<Frame> frames_;
    std::size_t nodes_ = 0;
    int documents_ = 0;
};

// The bytes of a YAML text as the parser reads them: UTF-8 as it is (after a
// byte order mark), UTF-16 and UTF-32 (told apart as the parser does, by a
// byte order mark or by the zero bytes of the first character) with each
// character below 0x80 as its byte and every other as 'x', which is all the
// scan below needs to tell.
std::string_view parsedBytes(std::string_view text, std::string& converted) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100u; };
    if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return text.substr(3);
    int unit = 0;
    bool big = false;
    std::size_t start = 0;
    if (byte(0) == 0 && byte(1) == 0 && byte(2) == 0xFE && byte(3) == 0xFF) unit = 4, big = true, start = 4;
    else if (byte(0) == 0xFF && byte(1) == 0xFE && byte(2) == 0 && byte(3) == 0) unit = 4, start = 4;
    else if (byte(0) == 0xFE && byte(1) == 0xFF) unit = 2, big = true, start = 2;
    else if (byte(0) == 0xFF && byte(1) == 0xFE) unit = 2, start = 2;
    else if (byte(0) == 0 && byte(1) == 0 && byte(2) == 0 && byte(3) < 0x100) unit = 4, big = true;
    else if (byte(0) < 0x100 && byte(0) != 0 && byte(1) == 0 && byte(2) == 0 && byte(3) == 0) unit = 4;
    else if (byte(0) == 0 && byte(1) < 0x100 && byte(1) != 0) unit = 2, big = true;
    else if (byte(0) < 0x100 && byte(0) != 0 && byte(1) == 0) unit = 2;
    if (unit == 0) return text;
    converted.clear();
    converted.reserve((text.size() - start) / static_cast<std::size_t>(unit));
    for (std::size_t i = start; i + static_cast<std::size_t>(unit) <= text.size(); i += static_cast<std::size_t>(unit)) {
        std::uint32_t value = 0;
        for (int k = 0; k < unit; ++k) {
            const std::uint32_t b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(big ? k : unit - 1 - k)]);
            value = (value << 8) | b;
        }
        if (unit == 2 && value >= 0xDC00 && value < 0xE000) continue;  // the second half of a pair
        converted.push_back(value < 0x80 ? static_cast<char>(value) : 'x');
    }
    return converted;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBreak(char c) { return c == '\n' || c == '\r'; }
bool isFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Follows a YAML text byte by byte as far as its flow collections need:
// block context line by line (indentation, keys, sequence entries, block and
// plain scalars that go on over lines), flow context character by character.
// It keeps the stack of block indentations (bounded: a deeper text is the
// event pass's to refuse) and counts the flow levels and the nodes inside
// flow collections.
class FlowScanner {
public:
    explicit FlowScanner(std::string_view text) : t_(text) {}

    YamlTextCheck run() {
        try {
            while (p_ < t_.size()) line();
        } catch (const PassEnded&) {
        }
        return found_;
    }

private:
    enum class Pending { None, BlockScalar, PlainScalar };
    static constexpr std::size_t kMaxIndents = 4 * kMaxYamlDepth;

    char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
    bool endOfLine(std::size_t i) const { return i >= t_.size() || isBreak(t_[i]); }
    bool separated(std::size_t i) const { return endOfLine(i) || isBlank(t_[i]); }
    bool separatedInFlow(std::size_t i) const { return separated(i) || isFlowIndicator(t_[i]); }
    bool spacedBefore(std::size_t i) const { return i == lineStart_ || isBlank(t_[i - 1]); }
    long column(std::size_t i) const { return static_cast<long>(i - lineStart_); }
    long topIndent() const { return indents_.empty() ? -1 : indents_.back(); }
    std::size_t skipBlanks(std::size_t i) const {
        while (i < t_.size() && isBlank(t_[i])) ++i;
        return i;
    }

    // p_ at a line break: past it ("\r\n" is one), at the start of the next line.
    void lineBreak() {
        if (t_[p_] == '\r' && at(p_ + 1) == '\n') ++p_;
        ++p_;
        ++line_;
        lineStart_ = p_;
    }
    void skipToEndOfLine() {
        while (!endOfLine(p_)) ++p_;
    }
    void nextLine() {
        skipToEndOfLine();
        if (p_ < t_.size()) lineBreak();
    }

    void pushIndent(long column) {
        if (column <= topIndent()) return;
        if (indents_.size() == kMaxIndents) indents_.back() = column;
        else indents_.push_back(column);
    }

    void countNode() {
        if (++nodes_ > kMaxYamlNodes) {
            found_.tooManyNodes = true;
            throw PassEnded{};
        }
    }

    // One line in block context, from its first byte.
    void line() {
        lineStart_ = p_;
        std::size_t q = p_;
        while (at(q) == ' ') ++q;
        const long col = column(q);
        const std::size_t first = skipBlanks(q);
        const bool blank = endOfLine(first);
        const bool marker = col == 0 && (t_.substr(q, 3) == "---" || t_.substr(q, 3) == "...") && separated(q + 3);
        if (pending_ == Pending::BlockScalar && !marker) {
            if (blank) return nextLine();
            if (blockIndent_ < 0 && col >= blockMin_) blockIndent_ = col;
            if (blockIndent_ >= 0 && col >= blockIndent_) return nextLine();
        }
        if (pending_ == Pending::PlainScalar && !marker && !blank && col > plainMin_ && t_[first] != '#') {
            p_ = first;
            return node(true);
        }
        if (blank) return nextLine();  // a blank line ends no plain scalar
        pending_ = Pending::None;
        if (t_[first] == '#' || (col == 0 && t_[q] == '%')) return nextLine();  // a comment, a directive
        if (marker) {
            indents_.clear();
            if (t_[q] == '.') return nextLine();
            p_ = q + 3;
            return node(false);
        }
        while (!indents_.empty() && indents_.back() > col) indents_.pop_back();
        p_ = first;
        node(false);
    }

    // The nodes of a line in block context from p_ to its end (a flow
    // collection or a quoted scalar may take more lines). `plainGoesOn`: the
    // line goes on with a plain scalar of the lines before.
    void node(bool plainGoesOn) {
        bool nodeStart = true;
        long nodeColumn = column(p_);
        if (plainGoesOn && !plainScalar()) return;
        while (true) {
            p_ = skipBlanks(p_);
            if (endOfLine(p_)) return nextLine();
            const char c = t_[p_];
            if (c == '#' && spacedBefore(p_)) return nextLine();
            if (!nodeStart) {
                // After a quoted scalar, an alias or a flow collection: a key, or a fault of the text.
                if (c == ':' && separated(p_ + 1)) {
                    pushIndent(nodeColumn);
                    nodeStart = true;
                } else if (c == '[' || c == '{') {
                    flowCollection();
                    continue;
                }
                ++p_;
                continue;
            }
            nodeColumn = column(p_);
            if ((c == '-' || c == '?' || c == ':') && separated(p_ + 1)) {
                if (c != ':') pushIndent(nodeColumn);
                ++p_;
            } else if (c == '&' || c == '!') {
                property();
            } else if (c == '|' || c == '>') {
                return blockScalar();
            } else if (c == '[' || c == '{') {
                flowCollection();
                nodeStart = false;
            } else if (c == '"' || c == '\'') {
                quoted();
                nodeStart = false;
            } else if (c == '*') {
                property();
                nodeStart = false;
            } else if (plainScalar()) {
                pushIndent(nodeColumn);
            } else {
                return;
            }
        }
    }

    // A plain scalar in block context from p_: true when it ends at ": "
    // (it was a key; p_ past the ':'), false when it ends the line (it may go
    // on over the next lines, p_ at the next line) or at a comment.
    bool plainScalar() {
        while (true) {
            if (endOfLine(p_)) {
                pending_ = Pending::PlainScalar;
                plainMin_ = topIndent();
                nextLine();
                return false;
            }
            const char c = t_[p_];
            if (c == ':' && separated(p_ + 1)) {
                ++p_;
                return true;
            }
            if (c == '#' && spacedBefore(p_)) {
                pending_ = Pending::None;
                nextLine();
                return false;
            }
            ++p_;
        }
    }

    // The header of a literal or folded scalar (p_ at '|' or '>'): its
    // content is every following line indented at least as far as the first
    // line that is not blank, or as an explicit indentation says.
    void blockScalar() {
        ++p_;
        long explicitIndent = 0;
        while (at(p_) == '+' || at(p_) == '-' || (at(p_) >= '1' && at(p_) <= '9')) {
            if (t_[p_] != '+' && t_[p_] != '-') explicitIndent = t_[p_] - '0';
            ++p_;
        }
        pending_ = Pending::BlockScalar;
        blockMin_ = topIndent() + 1;
        blockIndent_ = explicitIndent > 0 ? topIndent() + explicitIndent : -1;
        nextLine();
    }

    // An anchor, alias or tag (p_ at '&', '*' or '!').
    void property() {
        if (t_[p_] == '!' && at(p_ + 1) == '<') {
            while (!endOfLine(p_) && t_[p_] != '>') ++p_;
            if (!endOfLine(p_)) ++p_;
            return;
        }
        ++p_;
        while (!separated(p_) && !isFlowIndicator(t_[p_])) ++p_;
    }

    // A single- or double-quoted scalar (p_ at its quote), over lines.
    void quoted() {
        const char quote = t_[p_++];
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (isBreak(c)) {
                lineBreak();
            } else if (quote == '"' && c == '\\') {
                ++p_;
                if (p_ < t_.size() && !isBreak(t_[p_])) ++p_;
            } else if (c == quote) {
                ++p_;
                if (quote == '\'' && at(p_) == '\'') ++p_;
                else return;
            } else {
                ++p_;
            }
        }
    }

    // A flow collection (p_ at its '[' or '{') to its end, over lines.
    void flowCollection() {
        std::size_t depth = 0;
        bool nodeStart = true;
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (isBreak(c)) {
                lineBreak();
            } else if (isBlank(c)) {
                ++p_;
            } else if (c == '#' && (p_ == lineStart_ || isBlank(t_[p_ - 1]))) {
                skipToEndOfLine();
            } else if (c == '[' || c == '{') {
                countNode();
                if (++depth > kMaxYamlDepth) {
                    found_.tooDeepAtLine = line_;
                    throw PassEnded{};
                }
                ++p_;
                nodeStart = true;
            } else if (c == ']' || c == '}') {
                ++p_;
                if (depth > 0 && --depth == 0) return;
                nodeStart = false;
            } else if (c == ',' || (c == '?' && separatedInFlow(p_ + 1))) {
                ++p_;
                nodeStart = true;
            } else if (c == ':' && (separatedInFlow(p_ + 1) || !nodeStart)) {
                ++p_;
                nodeStart = true;
            } else if ((c == '"' || c == '\'') && nodeStart) {
                countNode();
                quoted();
                nodeStart = false;
            } else if ((c == '&' || c == '!') && nodeStart) {
                property();
            } else if (c == '*') {
                countNode();
                property();
                nodeStart = false;
            } else {
                // A plain scalar, to a flow indicator, ": " or " #", over lines.
                countNode();
                while (p_ < t_.size()) {
                    const char d = t_[p_];
                    if (isFlowIndicator(d) || (d == ':' && separatedInFlow(p_ + 1)) ||
                        (d == '#' && p_ > 0 && (isBlank(t_[p_ - 1]) || isBreak(t_[p_ - 1]))))
                        break;
                    if (isBreak(d)) lineBreak();
                    else ++p_;
                }
                nodeStart = false;
            }
        }
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::size_t line_ = 1;
    std::size_t lineStart_ = 0;
    std::vector<long> indents_;  // columns of the open block collections
    Pending pending_ = Pending::None;
    long blockIndent_ = -1;  // the block scalar's content indentation; -1: from its first line
    long blockMin_ = 0;      // the least indentation its first line may have
    long plainMin_ = -1;     // a plain scalar's next line goes on when indented further
    std::size_t nodes_ = 0;
    YamlTextCheck found_;
};

}  // namespace

YamlTextCheck scanFlowCollections(std::string_view text) {
    std::string converted;
    return FlowScanner(parsedBytes(text, converted)).run();
}

YamlTextCheck checkYamlText(std::istream& in) {
    YAML::Parser parser(in);
    TextChecker checker;
    try {
        while (parser.HandleNextDocument(checker)) {
        }
    } catch (const PassEnded&) {
    }
    return checker.found;
}

}  // namespace config_detail
