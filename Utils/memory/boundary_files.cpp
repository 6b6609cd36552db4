/*
 * Reads the two boundary input files, a list of 2-D normals and a per-cell mask, through a
 * character-level tokenizer that tracks line numbers and caps token length. readBoundaryNormals
 * stops at the first pair it cannot read and records why, while readBoundaryMask throws at the
 * first bad header value or word. When normals are passed through MaskCheck, the mask reader uses
 * their count, lengths, source lines and stop reason to check and explain each word's normal
 * index. Numbers are parsed with std::from_chars, so no locale affects them.
 */
#include "Utils/memory/boundary_files.h"

#include <charconv>
#include <cmath>
#include <istream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "Utils/Configuration/config_checks.h"
#include "Utils/Configuration/input_files.h"

using config_detail::quotedText;

namespace {

// Longest token kept: far beyond any number either file holds, and small
// enough that a stream without whitespace (a device, a binary file) stops at
// once instead of filling memory.
constexpr std::size_t kMaxToken = 128;

// Whitespace-separated tokens of a stream, read one character at a time, with
// their line numbers.
class TokenReader {
public:
    // The reader does not own the buffer, which must outlive it.
    explicit TokenReader(std::streambuf* buf) : buf_(buf) {}

    // Check cut before trusting the token. A cut token holds only its first kMaxToken characters
    // and the rest stays unread in the buffer, so another next() would return that remainder as a
    // new token.
    bool cut = false;  // the last token was longer than kMaxToken and is cut there

    // The next token and its line; false at the end of the input.
    bool next(std::string& token, std::size_t& line) {
        using traits = std::streambuf::traits_type;
        token.clear();
        cut = false;
        // sgetc looks at the current character without consuming it, so the whitespace character
        // that ended the previous token is examined again here.
        int c = buf_->sgetc();
        while (c != traits::eof() && isSpace(c)) {
            // Only '\n' starts a new line, so "\r\n" counts once and a lone '\r' counts not at
            // all.
            if (c == '\n') ++line_;
            c = buf_->snextc();
        }
        if (c == traits::eof()) return false;
        // The reported line is the line where the token starts.
        line = line_;
        while (c != traits::eof() && !isSpace(c)) {
            // A token of exactly 128 characters followed by whitespace is kept whole; cut is set
            // only when a 129th non-space character is waiting.
            if (token.size() == kMaxToken) {
                cut = true;
                break;
            }
            token += static_cast<char>(c);
            c = buf_->snextc();
        }
        return true;
    }

    // A token for a message: quoted with escapes, shortened when long.
    std::string shown(const std::string& token) const {
        // A 50-character token that was not cut shows as its first 32 characters, quoted, with
        // "more than 32". A cut token says "more than 128", because only that many characters were
        // read.
        if (!cut && token.size() <= 40) return quotedText(token);
        return quotedText(token.substr(0, 32)) + fmt::format(" (a token of more than {} characters, shown in part)",
                                                         cut ? kMaxToken : 32);
    }

private:
    // A fixed ASCII set rather than std::isspace, so the locale cannot change where tokens split.
    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    std::streambuf* buf_;
    std::size_t line_ = 1;
};

// Strips one leading '+'; false when what follows starts with another sign.
bool stripPlus(std::string_view& t) {
    // from_chars accepts a leading '-' but not '+'. For example, "+5" becomes "5" and returns
    // true; "++5", "+-5", "+" and "" return false; "-5" is left for from_chars to read.
    const bool plus = !t.empty() && t.front() == '+';
    if (plus) t.remove_prefix(1);
    return !t.empty() && t.front() != '+' && !(plus && t.front() == '-');
}

// A whole token as a decimal integer of type I (one optional sign).
template <class I>
bool parseInteger(std::string_view t, I& out) {
    if (!stripPlus(t)) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 10);
    // An out-of-range value sets ec, so "2147483648" fails for int32_t; p must reach the end, so
    // "12abc" also fails.
    return ec == std::errc() && p == t.data() + t.size();
}

// A whole token as a finite decimal number rounded to float (one optional
// sign). A value too small for float becomes a zero of its sign; one too large,
// an infinity or not-a-number is not read.
bool parseFloat(std::string_view t, float& out) {
    if (!stripPlus(t)) return false;
    const char* end = t.data() + t.size();
    float value = 0.0f;
    const auto [p, ec] = std::from_chars(t.data(), end, value);
    if (p != end) return false;
    if (ec == std::errc()) {
        if (!std::isfinite(value)) return false;
        out = value;
        return true;
    }
    // For a value that is out of range for float, from_chars leaves value untouched.
    if (ec != std::errc::result_out_of_range) return false;
    // The token is parsed again as long double to tell underflow from overflow. "1e-50" has a
    // magnitude below 1 and becomes 0.0f, "-1e-50" becomes -0.0f, and "1e50" fails. A token too
    // small even for long double is refused.
    long double wide = 0.0L;
    const auto [q, ec2] = std::from_chars(t.data(), end, wide);
    if (ec2 != std::errc() || q != end || !(std::fabs(wide) < 1.0L)) return false;
    out = std::signbit(wide) ? -0.0f : 0.0f;
    return true;
}

// Declared here so readBoundaryNormals, outside the anonymous namespace, can call it before its
// definition.
void readNormals(std::istream& in, BoundaryNormals& out);

}  // namespace

BoundaryNormals readBoundaryNormals(const std::string& path) {
    BoundaryNormals out;
    out.path = path;
    const std::string file = "Boundary normals file " + quotedText(path) + " (case key boundary_files.normals)";
    const std::string kind = input_files::notARegularFile(path);
    if (!kind.empty()) throw std::runtime_error(file + " " + kind);
    input_files::OpenedFile in = input_files::openRegularFile(path);
    // A path that passes the regular-file check but cannot be opened is not an error here. out is
    // returned with opened false and an empty list, and the mask reader builds its message from
    // that.
    if (!in.stream) return out;
    out.opened = true;
    try {
        // Read errors that surface as std::ios_base::failure are rethrown with the file named and
        // the message escaped.
        readNormals(*in.stream, out);
    } catch (const std::ios_base::failure& e) {
        throw std::runtime_error(file + " could not be read: " + config_detail::escaped(e.what()));
    }
    return out;
}

namespace {

void readNormals(std::istream& in, BoundaryNormals& out) {
    TokenReader tokens(in.rdbuf());
    std::string token;
    // The two line numbers let a message name the line of either half of a pair.
    std::size_t lineX = 0, lineY = 0;
    while (tokens.next(token, lineX)) {
        Vec2<float> normal{};
        // On the first bad token, reading stops and the reason goes to out.stop. Pairs already
        // read are kept, and list and lines stay the same length with matching indices.
        if (tokens.cut || !parseFloat(token, normal.x)) {
            out.stop = fmt::format("line {}: {} is not a number within single precision", lineX, tokens.shown(token));
            break;
        }
        // An x value with no following token is dropped.
        if (!tokens.next(token, lineY)) {
            out.stop = fmt::format("line {}: the last number has no y value", lineX);
            break;
        }
        if (tokens.cut || !parseFloat(token, normal.y)) {
            out.stop = fmt::format("line {}: {} is not a number within single precision", lineY, tokens.shown(token));
            break;
        }
        out.list.push_back(normal);
        out.lines.push_back(lineX);
    }
}

void readMask(std::istream& in, const std::string& file, const MaskCheck& check, std::int32_t* words,
              std::size_t capacity) {
    TokenReader tokens(in.rdbuf());
    std::string token;
    std::size_t line = 1;

    static const char* headerNames[3] = {"size_x", "size_y", "norm"};
    // Header values are read as int64_t, so a negative or huge size parses and is then refused by
    // the lattice check rather than as a parse error.
    std::int64_t header[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (!tokens.next(token, line))
            throw std::runtime_error(fmt::format("{}: header entry {} ({}) is missing; the file must begin with "
                                                 "\"size_x size_y norm\"",
                                                 file, i + 1, headerNames[i]));
        if (tokens.cut || !parseInteger(token, header[i]))
            throw std::runtime_error(fmt::format("{}: header entry {} ({}) on line {} is not a 64-bit integer: {}",
                                                 file, i + 1, headerNames[i], line, tokens.shown(token)));
    }
    const std::int64_t sizeX = header[0], sizeY = header[1];
    if (sizeX != static_cast<std::int64_t>(check.nx) || sizeY != static_cast<std::int64_t>(check.ny))
        throw std::runtime_error(fmt::format("{}: header size_x = {}, size_y = {} does not match the lattice "
                                             "{} x {}",
                                             file, sizeX, sizeY, check.nx, check.ny));
    // Both sizes now equal unsigned lattice sizes, so neither is negative and the product fits in
    // 64 bits; a 16 x 16 lattice needs 256 words.
    const std::uint64_t count = static_cast<std::uint64_t>(sizeX) * static_cast<std::uint64_t>(sizeY);
    if (count > capacity)
        throw std::runtime_error(fmt::format("{}: {} x {} mask words do not fit the mask plane of {} words", file,
                                             sizeX, sizeY, capacity));

    const BoundaryNormals* normals = check.normals;
    // Without normals, normalCount is 0, so any kind-1 word with an index fails the range check
    // below before normals is dereferenced.
    const std::size_t normalCount = normals ? normals->list.size() : 0;
    std::uint64_t entry = 0;
    for (std::int64_t x = 0; x < sizeX; ++x) {
        for (std::int64_t y = 0; y < sizeY; ++y) {
            ++entry;
            // Built only when an error is thrown. It leaves the parenthesis open, and each message
            // closes it after adding the line.
            const auto where = [&] {
                return fmt::format("{}: mask word {} of {} (cell x = {}, y = {}", file, entry, count, x, y);
            };
            if (!tokens.next(token, line))
                throw std::runtime_error(where() + ") is missing: the file ends early");
            std::int32_t word = 0;
            if (tokens.cut || !parseInteger(token, word))
                throw std::runtime_error(
                    fmt::format("{}, line {}) is not a 32-bit decimal integer: {}", where(), line, tokens.shown(token)));
            const std::uint32_t kind = maskKind(word);
            const std::uint32_t normal = maskNormalIndex(word);
            // Words whose index equals kMaskNoNormal skip every normal check; kinds other than 1,
            // 3, 5 and 7 that carry an index pass unchecked.
            if (normal != kMaskNoNormal) {
                if (kind == 1 && normal >= normalCount) {
                    std::string source;
                    if (!normals) {
                        source = "no normals file was read";
                    } else if (!normals->opened) {
                        source = fmt::format("the normals file {} could not be opened", quotedText(normals->path));
                    } else {
                        source = fmt::format("the normals file {} holds {} normals", quotedText(normals->path), normalCount);
                        if (!normals->stop.empty()) source += " (reading stopped at " + normals->stop + ")";
                    }
                    throw std::runtime_error(fmt::format("{}, line {}) value {} has mask kind 1 and normal index {}, "
                                                         "but {}",
                                                         where(), line, word, normal, source));
                }
                if (kind == 1) {
                    // The band reconstruction divides by the normal's squared length.
                    const Vec2<float> n = normals->list[normal];
                    // Written as !(> 0) so that any length that is not positive fails. The squares
                    // can underflow: x = y = 1e-30 gives 1e-60, which is 0 in float and is
                    // refused.
                    if (!(n.x * n.x + n.y * n.y > 0.0f))
                        throw std::runtime_error(fmt::format(
                            "{}, line {}) value {} has mask kind 1 and normal index {}, but normal {} of the normals "
                            "file {} (line {}: x = {}, y = {}) has zero length (x² + y² is 0 in single precision)",
                            where(), line, word, normal, normal, quotedText(normals->path), normals->lines[normal], n.x,
                            n.y));
                }
                if (kind == 3 || kind == 5 || kind == 7)
                    throw std::runtime_error(fmt::format(
                        "{}, line {}) value {} has mask kind {} with normal index {}; mask kinds 3, 5 and 7 are "
                        "defined only without a normal (index 16777215)",
                        where(), line, word, kind, normal));
            }
            // The file is read x outer, y inner, but stored row by row. With sizeX = 16, cell (2,
            // 3) is entry 2 * 16 + 3 + 1 = 35 and goes to words[3 * 16 + 2] = words[50].
            words[static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(sizeX) + static_cast<std::uint64_t>(x)] =
                word;
        }
    }
    // One more token is read. Trailing whitespace alone passes, but any further token, even a
    // number, is refused.
    if (tokens.next(token, line))
        throw std::runtime_error(fmt::format("{}: {} after the last of its {} x {} mask words (line {})", file,
                                             tokens.shown(token), sizeX, sizeY, line));
}

}  // namespace

bool readBoundaryMask(const std::string& path, const MaskCheck& check, std::int32_t* words, std::size_t capacity) {
    const std::string file = "Boundary mask file " + quotedText(path);
    const std::string kind = input_files::notARegularFile(path);
    if (!kind.empty()) throw std::runtime_error(file + " (case key boundary_files.boundary) " + kind);
    input_files::OpenedFile in = input_files::openRegularFile(path);
    if (!in.stream) return false;
    try {
        // readMask stores each word as soon as it is checked, so when it throws, the words before
        // the bad entry are already in words.
        readMask(*in.stream, file, check, words, capacity);
    } catch (const std::ios_base::failure& e) {
        throw std::runtime_error(file + " could not be read: " + config_detail::escaped(e.what()));
    }
    return true;
}
