#include "Utils/Configuration/yaml_prescan.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/Console/escape.h"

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
            found.duplicate = fmt::format("key {} appears twice (lines {} and {})", text::escaped(path()), it->second,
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
// character below 0x80 as its byte and every other as many 'x' as its
// UTF-8 form has bytes, which is all the scan below needs to tell.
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
        // The parser reads the text as UTF-8 and counts columns in its bytes.
        const bool pair = unit == 2 && value >= 0xD800 && value < 0xDC00;  // its first half
        const std::size_t bytes = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 && !pair ? 3 : 4;
        if (bytes == 1) converted.push_back(static_cast<char>(value));
        else converted.append(bytes, 'x');
    }
    return converted;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Follows a YAML text token by token as the parser's scanner reads it, as far
// as it takes to tell its tokens apart and where its flow collections open
// and close:
// - line breaks are "\n" and "\r\n" (a lone "\r" is an ordinary character);
//   a tab counts one column and is no indentation;
// - block context keeps the stack of the open block collections' columns: a
//   sequence entry, an explicit key, a value without a key and a token that
//   may start a simple key each open one (the last at once, before its ':');
// - a plain scalar ends at ": ", " #", in flow context at a flow indicator,
//   and at a line indented no further than the open collection or holding a
//   comment; a block scalar's lines are those indented at least as far as its
//   explicit indentation or the largest of its first lines, blank ones
//   included;
// - where the parser's scanner refuses the text (a character no token starts
//   with, a tab in indentation, an unclosed quoted scalar, an entry or value
//   where none may stand, ...) it reads no further, and neither does the
//   scan: the event pass then reports the fault.
class TokenScanner {
public:
    TokenScanner(std::string_view text, std::size_t maxNodes) : t_(text), maxNodes_(maxNodes) {}

    YamlTextCheck run() {
        try {
            while (token()) {
            }
        } catch (const PassEnded&) {
        }
        return found_;
    }

private:
    // Deeper block nesting than this is the event pass's to refuse: the scan
    // stops there (a scalar that goes on past it cannot hide the lines after).
    static constexpr std::size_t kMaxIndents = 4 * kMaxYamlDepth;
    // A simple key and its ':' lie on one line and at most this many bytes apart.
    static constexpr std::size_t kMaxSimpleKey = 1024;

    struct Indent {
        long column;
        bool sequence;
        bool dropped = false;  // opened for a key that a document marker in flow context dropped
    };

    // An open flow collection and the entry being read in it.
    struct FlowLevel {
        char closer = ']';
        bool sequence = true;
        bool pair = false;         // the entry is a key-value pair (always in a mapping)
        bool value = false;        // its value indicator has been read
        std::size_t implicit = 0;  // mappings its value indicators opened inside the entry
    };

    // Indicators, tags and anchors: one of each kind may stand before or
    // after a node without counting (a node's separator, its value
    // indicator, its properties); another of the same kind counts as a node.
    enum Kind : unsigned { kEntry = 1, kValue = 2, kKey = 4, kBlockEntry = 8, kTag = 16, kAnchor = 32 };

    char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
    bool end(std::size_t i) const { return i >= t_.size(); }
    // A line break at i: "\n" or "\r\n".
    bool lineBreakAt(std::size_t i) const { return at(i) == '\n' || (at(i) == '\r' && at(i + 1) == '\n'); }
    bool blankOrBreakAt(std::size_t i) const { return end(i) || isBlank(t_[i]) || lineBreakAt(i); }
    long column() const { return static_cast<long>(p_ - lineStart_); }
    bool inFlow() const { return flow_ > 0; }
    FlowLevel& level() { return levels_[flow_]; }
    long topIndent() const { return indents_.empty() ? -1 : indents_.back().column; }

    // p_ at a line break: past it, at the start of the next line.
    void lineBreak() {
        p_ += t_[p_] == '\r' ? 2 : 1;
        ++line_;
        lineStart_ = p_;
    }
    void skipToLineEnd() {
        while (!end(p_) && !lineBreakAt(p_)) ++p_;
    }
    void skipBlanks() {
        while (!end(p_) && isBlank(t_[p_])) ++p_;
    }

    // "---" or "..." at the start of a line, followed by a blank, a break or the end.
    bool documentMarkerAt(std::size_t i) const {
        if (i != lineStart_ || i + 3 > t_.size()) return false;
        const std::string_view m = t_.substr(i, 3);
        return (m == "---" || m == "...") && blankOrBreakAt(i + 3);
    }

    // Opens a block collection at `col` unless the open one is indented as
    // far (a sequence may open at its mapping's column); true when opened.
    bool pushIndent(long col, bool sequence) {
        if (col < topIndent() || (col == topIndent() && !(sequence && !indents_.back().sequence))) return false;
        if (indents_.size() == kMaxIndents) throw PassEnded{};
        indents_.push_back({col, sequence, false});
        return true;
    }

    // Closes the block collections the token at p_ (a sequence entry or not) lies outside of.
    void popIndents(bool entry) {
        const long col = column();
        while (!indents_.empty() &&
               (indents_.back().column > col || (indents_.back().column == col && indents_.back().sequence && !entry))) {
            // The waiting key goes with its mapping's column, and with the
            // column of a key dropped before it.
            if ((key_ && keyIndent_ && indents_.size() == keyDepth_) || indents_.back().dropped) key_ = false;
            indents_.pop_back();
        }
    }

    // A token the parser's scanner may hold: every node counts, so does an
    // indicator, tag or anchor of a kind already read since the last count.
    void countNode() {
        kindsSeen_ = 0;
        if (++nodes_ > maxNodes_) {
            found_.tooManyNodes = true;
            throw PassEnded{};
        }
    }
    void countIndicator(Kind kind) {
        if (kindsSeen_ & kind) countNode();
        else kindsSeen_ |= kind;
    }

    // One more level of nesting in flow context, at the current line.
    void deeper() {
        if (++depth_ > kMaxYamlDepth) {
            found_.tooDeepAtLine = line_;
            throw PassEnded{};
        }
    }

    // The mapping a flow entry's indicator opens: the pair of a sequence's
    // entry ("[a: b]", "[? a]"), or one with an empty key where a value
    // begins with another value indicator ("{a: : b}").
    void openImplicitMapping() {
        ++level().implicit;
        deeper();
    }

    // The next entry of the open flow collection: the mappings the last one opened are closed.
    void nextEntry() {
        FlowLevel& l = level();
        depth_ -= l.implicit;
        l.implicit = 0;
        l.pair = !l.sequence;
        l.value = false;
    }

    // The parser's scanner refuses the text here and reads no further.
    [[noreturn]] static void scannerStops() { throw PassEnded{}; }

    // Blanks, comments and line breaks up to the next token.
    void skipToToken() {
        while (true) {
            for (; !end(p_) && isBlank(t_[p_]); ++p_)
                if (t_[p_] == '\t' && !inFlow()) keyAllowed_ = false;  // a tab is no indentation
            if (at(p_) == '#') skipToLineEnd();
            if (!lineBreakAt(p_)) return;
            lineBreak();
            if (!inFlow()) {
                keyAllowed_ = true;
                dropKey();
            }
        }
    }

    // A token in block context that may start a simple key opens the column
    // of the mapping it would start at once. While it waits for its ':' no
    // other token may start one; a line break between tokens drops it, and so
    // does closing its column. (A scalar that ends at a less indented line has
    // read that line break itself: its key waits on.)
    void keyCandidate() {
        if (!keyAllowed_ || inFlow() || key_) return;
        key_ = true;
        keyLine_ = line_;
        keyAt_ = p_;
        keyIndent_ = pushIndent(column(), false);
        keyDepth_ = indents_.size();
    }
    void dropKey() {
        if (key_ && keyIndent_ && indents_.size() == keyDepth_) indents_.pop_back();
        key_ = false;
    }

    // Scans one token from p_; false at the end of the text.
    bool token() {
        skipToToken();
        if (end(p_)) return false;
        const char c = t_[p_];
        const bool afterJson = afterJson_;
        afterJson_ = false;
        if (!inFlow()) popIndents(c == '-' && blankOrBreakAt(p_ + 1));
        const long col = column();
        if (col == 0 && (c == '%' || documentMarkerAt(p_))) {
            // A directive or a document marker ends the block collections and
            // any key. In flow context the column the key opened stays open
            // until a less indented token closes it, and takes the key waiting
            // then with it.
            if (key_ && keyIndent_ && indents_.size() == keyDepth_) indents_.back().dropped = true;
            if (!inFlow()) indents_.clear();
            key_ = false;
            keyAllowed_ = false;
            if (c == '%') skipToLineEnd();
            else p_ += 3;
            return true;
        }
        if (c == '[' || c == '{') {
            keyCandidate();
            countNode();
            deeper();
            ++flow_;
            level().closer = c == '[' ? ']' : '}';
            level().sequence = c == '[';
            nextEntry();
            ++p_;
            keyAllowed_ = true;
            return true;
        }
        if (c == ']' || c == '}') {
            if (!inFlow() || level().closer != c) scannerStops();  // a flow end that closes no collection
            nextEntry();
            --depth_;
            --flow_;
            ++p_;
            keyAllowed_ = false;
            afterJson_ = true;
            return true;
        }
        if (c == ',') {
            countIndicator(kEntry);
            if (inFlow()) nextEntry();
            ++p_;
            keyAllowed_ = true;
            return true;
        }
        if (c == '-' && blankOrBreakAt(p_ + 1)) {
            if (inFlow() || !keyAllowed_) scannerStops();  // a block entry where none may stand
            countIndicator(kBlockEntry);
            pushIndent(col, true);
            ++p_;
            keyAllowed_ = true;
            return true;
        }
        if (c == '?' && blankOrBreakAt(p_ + 1)) {
            if (!inFlow()) {
                if (!keyAllowed_) scannerStops();  // a key where none may stand
                pushIndent(col, false);
            }
            countIndicator(kKey);
            if (inFlow() && !level().pair) {
                level().pair = true;
                openImplicitMapping();
            }
            ++p_;
            keyAllowed_ = true;
            afterJson_ = afterJson;  // a key indicator keeps what came before it
            return true;
        }
        if (c == ':' && (blankOrBreakAt(p_ + 1) || (inFlow() && (isFlowIndicator(at(p_ + 1)) || afterJson)))) {
            value(col);
            return true;
        }
        if (c == '&' || c == '*') {
            keyCandidate();
            if (c == '*') countNode();
            else countIndicator(kAnchor);
            anchor();
            return true;
        }
        if (c == '!') {
            keyCandidate();
            countIndicator(kTag);
            tag();
            return true;
        }
        if (c == '|' || c == '>') {
            if (inFlow()) scannerStops();  // no token starts so in flow context
            countNode();
            blockScalar();
            return true;
        }
        if (c == '\'' || c == '"') {
            keyCandidate();
            countNode();
            quoted();
            return true;
        }
        if (c == '%' || c == '@' || c == '`' || (c == '?' && inFlow())) scannerStops();  // no token starts so
        // Its lines go on while indented further than the open collection,
        // not counting the mapping it may start itself.
        const long least = inFlow() ? 0 : topIndent() + 1;
        keyCandidate();
        countNode();
        plainScalar(least);
        return true;
    }

    // A value indicator (p_ at its ':'): it completes the waiting key when
    // that lies on its line, or else opens a mapping at its own column.
    void value(long col) {
        const bool keyed = key_ && keyLine_ == line_ && p_ - keyAt_ <= kMaxSimpleKey;
        ++p_;
        countIndicator(kValue);
        if (inFlow()) {  // the waiting key belongs to block context
            FlowLevel& l = level();
            if (!l.pair) {  // a sequence's entry becomes a pair
                l.pair = l.value = true;
                openImplicitMapping();
            } else if (!l.value) {
                l.value = true;
            } else {  // a value that begins with a value indicator
                openImplicitMapping();
            }
            keyAllowed_ = false;
            return;
        }
        if (keyed) {
            key_ = false;  // its mapping stays open
            keyAllowed_ = false;
            return;
        }
        // A key waiting from an earlier line is dropped. The column it opened
        // stands until the next token, so a value at that same column opens
        // none: it belongs to the collection outside.
        const bool atKeyColumn = key_ && keyIndent_ && indents_.size() == keyDepth_ && topIndent() == col;
        dropKey();
        if (!keyAllowed_) scannerStops();  // a value where none may stand
        if (!atKeyColumn) pushIndent(col, false);
        keyAllowed_ = true;
    }

    // An anchor or alias (p_ at '&' or '*'): a name, then a blank, a break, the end or one of "?:,]}%@`".
    void anchor() {
        const std::size_t name = ++p_;
        while (!blankOrBreakAt(p_) && !isFlowIndicator(t_[p_])) ++p_;
        if (p_ == name) scannerStops();
        if (!blankOrBreakAt(p_) && std::string_view("?:,]}%@`").find(t_[p_]) == std::string_view::npos) scannerStops();
        keyAllowed_ = false;
    }

    // The length of the URI character at p_ ("%" and two hex digits count
    // three), 0 when there is none; `verbatim`: the set of "!<...>", else
    // that of a tag's suffix.
    std::size_t uriCharacter(bool verbatim) const {
        const char c = at(p_);
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') return 1;
        if (c == '%')
            return std::isxdigit(static_cast<unsigned char>(at(p_ + 1))) &&
                           std::isxdigit(static_cast<unsigned char>(at(p_ + 2)))
                       ? 3
                       : 0;
        const std::string_view others = verbatim ? std::string_view("#;/?:@&=+$,_.!~*'()[]")
                                                 : std::string_view("#;/?:@&=+$_.~*'()");
        return c != '\0' && others.find(c) != std::string_view::npos ? 1 : 0;
    }

    // A tag (p_ at '!'): "!<...>", or a handle ("!", "!!" or "!word!") and a
    // suffix; it ends at the first character a tag cannot hold.
    void tag() {
        ++p_;
        if (at(p_) == '<') {
            ++p_;
            while (std::size_t n = uriCharacter(true)) p_ += n;
            if (at(p_) != '>') scannerStops();  // an unclosed verbatim tag
            ++p_;
        } else {
            bool word = true;  // a handle "!word!" so far
            bool handle = false;
            std::size_t suffix = p_;
            while (true) {
                const char c = at(p_);
                if (c == '!' && !handle) {
                    if (!word) scannerStops();  // a handle of other than word characters
                    word = false;
                    handle = true;
                    suffix = ++p_;
                } else if (const std::size_t n = uriCharacter(false)) {
                    word = word && n == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
                    p_ += n;
                } else {
                    break;
                }
            }
            if (handle && p_ == suffix) scannerStops();  // a handle without a suffix
        }
        keyAllowed_ = false;
    }

    // A single- or double-quoted scalar (p_ at its quote), over lines.
    void quoted() {
        const char quote = t_[p_++];
        while (true) {
            if (end(p_)) scannerStops();  // the end of the text inside the scalar
            if (lineBreakAt(p_)) {
                lineBreak();
                if (documentMarkerAt(p_)) scannerStops();  // a document marker inside the scalar
                continue;
            }
            const char c = t_[p_];
            if (quote == '"' && c == '\\') {
                ++p_;
                if (!end(p_) && !lineBreakAt(p_)) ++p_;  // an escaped line break is read as a break
            } else if (c == quote) {
                ++p_;
                if (quote == '\'' && at(p_) == '\'') ++p_;
                else break;
            } else {
                ++p_;
            }
        }
        keyAllowed_ = false;
        afterJson_ = true;
    }

    // A plain scalar from p_ to ": " (in flow context also ':' before a flow
    // indicator), " #", in flow context a flow indicator or '?', and over
    // lines indented at least `least`. Ended by a line, it leaves p_ at that
    // line's first token, where a key may start.
    void plainScalar(long least) {
        while (true) {
            while (!end(p_) && !lineBreakAt(p_)) {
                const char c = t_[p_];
                if (c == ':' && (blankOrBreakAt(p_ + 1) || (inFlow() && isFlowIndicator(at(p_ + 1))))) break;
                if (inFlow() && (isFlowIndicator(c) || c == '?')) break;
                if (isBlank(c) && at(p_ + 1) == '#') break;
                ++p_;
            }
            if (!lineBreakAt(p_)) break;
            long indent = 0;
            while (lineBreakAt(p_)) {
                lineBreak();
                while (at(p_) == ' ') ++p_;
                indent = column();
                if (at(p_) == '\t' && indent < least) scannerStops();  // a tab in the indentation
                skipBlanks();
            }
            if (end(p_) || at(p_) == '#' || documentMarkerAt(lineStart_) || indent < least) {
                keyAllowed_ = true;
                return;
            }
        }
        keyAllowed_ = false;
    }

    // A literal or folded scalar (p_ at '|' or '>'): its header, then every
    // line indented at least as far as its indentation, which an explicit
    // indicator gives or else the largest indentation of its lines up to the
    // first that is not blank.
    void blockScalar() {
        ++p_;
        long explicitIndent = 0;
        bool chomping = false;
        while (true) {
            const char c = at(p_);
            if ((c == '+' || c == '-') && !chomping) {
                chomping = true;
            } else if (c >= '0' && c <= '9' && explicitIndent == 0) {
                if (c == '0') scannerStops();  // no indentation of zero
                explicitIndent = c - '0';
            } else {
                break;
            }
            ++p_;
        }
        skipBlanks();
        if (at(p_) == '#') skipToLineEnd();
        if (!end(p_) && !lineBreakAt(p_)) scannerStops();  // a character after the header
        const long base = std::max(topIndent(), 0L);
        long indent = explicitIndent > 0 ? explicitIndent + base : base + 1;
        bool content = explicitIndent > 0;
        while (lineBreakAt(p_)) {
            lineBreak();
            while (at(p_) == ' ' && (column() < indent || !content)) ++p_;
            if (!content) indent = std::max(indent, column());
            if (at(p_) == '\t' && column() < indent) scannerStops();  // a tab in the indentation
            if (lineBreakAt(p_)) continue;
            if (end(p_) || documentMarkerAt(lineStart_) || column() < indent) break;
            content = true;
            skipToLineEnd();
        }
        keyAllowed_ = true;
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::size_t line_ = 1;
    std::size_t lineStart_ = 0;
    std::size_t maxNodes_;
    std::size_t flow_ = 0;         // flow collections open
    std::size_t depth_ = 0;        // those and the mappings their entries' indicators opened
    std::array<FlowLevel, kMaxYamlDepth + 1> levels_{};  // [1 .. flow_]: the open flow collections
    std::vector<Indent> indents_;  // the open block collections
    bool keyAllowed_ = true;       // the next token may start a simple key
    bool key_ = false;             // a token waits for the ':' that makes it a simple key:
    std::size_t keyLine_ = 0;      //   its line,
    std::size_t keyAt_ = 0;        //   its position,
    bool keyIndent_ = false;       //   whether it opened a column,
    std::size_t keyDepth_ = 0;     //   the number of open columns then
    bool afterJson_ = false;       // the last token was a quoted scalar or a flow collection's end
    std::size_t nodes_ = 0;        // tokens counted
    unsigned kindsSeen_ = 0;       // the kinds of indicators read since the last count
    YamlTextCheck found_;
};

}  // namespace

YamlTextCheck prescanYamlText(std::string_view text, std::size_t maxNodes) {
    std::string converted;
    return TokenScanner(parsedBytes(text, converted), maxNodes).run();
}

bool linesEndInCrAlone(std::string_view text) {
    std::string converted;
    const std::string_view bytes = parsedBytes(text, converted);
    for (std::size_t cr = bytes.find('\r'); cr != std::string_view::npos; cr = bytes.find('\r', cr + 1))
        if (cr + 1 == bytes.size() || bytes[cr + 1] != '\n') return true;
    return false;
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
