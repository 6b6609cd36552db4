#include "Utils/Console/escape.h"

#include <cstdint>

namespace text {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0 when
// the byte there does not start one.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

const char kHex[] = "0123456789ABCDEF";

void appendByteEscape(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

}  // namespace

std::string escaped(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        const std::size_t n = sequenceLength(in, i);
        if (n == 0) {
            appendByteEscape(out, b);
            ++i;
        } else if (n == 1) {
            if (b == '\n') {
                out += "\\n";
            } else if (b == '\r') {
                out += "\\r";
            } else if (b == '\t') {
                out += "\\t";
            } else if (b < 0x20 || b == 0x7F) {
                appendByteEscape(out, b);
            } else {
                out += static_cast<char>(b);
            }
            ++i;
        } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: C1 control characters (NEL among them ends a line).
            const auto cp = static_cast<unsigned char>(in[i + 1]);
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
            i += 2;
        } else {
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string quoted(std::string_view in) {
    // The text's own backslashes and double quotes are escaped too, so that a
    // backslash in the result always begins an escape and a quote ends it.
    // Both are ASCII bytes, never part of a multi-byte character: the pieces
    // between them escape as the whole would.
    std::string out(1, '"');
    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size(); ++i) {
        if (i < in.size() && in[i] != '\\' && in[i] != '"') continue;
        out += escaped(in.substr(start, i - start));
        if (i < in.size()) {
            out += '\\';
            out += in[i];
        }
        start = i + 1;
    }
    out += '"';
    return out;
}

std::string validUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t n = sequenceLength(in, i);
        if (n == 0) {
            appendByteEscape(out, static_cast<unsigned char>(in[i]));
            ++i;
        } else {
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view in) {
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t n = sequenceLength(in, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace text
