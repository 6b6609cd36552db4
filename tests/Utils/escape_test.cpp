// Escaping of outside texts for log lines and messages: no byte that cuts or
// splits a line, and always valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "Utils/Console/escape.h"

namespace {

using namespace std::string_literals;

TEST(Escape, ControlCharactersAndInvalidUtf8AreEscapedValidTextIsKept) {
    struct Case {
        const char* what;
        std::string in;
        std::string escaped;    // text::escaped
        std::string validUtf8;  // text::validUtf8
    };
    const Case cases[] = {
        {"plain", "ffmpeg -i - out.mp4", "ffmpeg -i - out.mp4", "ffmpeg -i - out.mp4"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td", "a\nb\rc\td"},
        {"NUL, escape and DEL", "a\0b\x1b\x7f"s, "a\\x00b\\x1B\\x7F", "a\0b\x1b\x7f"s},
        {"two-, three- and four-byte characters", "\u03bc \u0394x \u20ac \U0001F600",
         "\u03bc \u0394x \u20ac \U0001F600", "\u03bc \u0394x \u20ac \U0001F600"},
        {"C1 controls (NEL)", "a\xc2\x85z\xc2\x9f", "a\\u0085z\\u009F", "a\xc2\x85z\xc2\x9f"},
        {"first character after the C1 block", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"lone bytes", "\xff\xfe", "\\xFF\\xFE", "\\xFF\\xFE"},
        {"lone continuation byte", "a\x80z", "a\\x80z", "a\\x80z"},
        {"truncated sequence at the end", "a\xe2\x82", "a\\xE2\\x82", "a\\xE2\\x82"},
        {"truncated sequence before ASCII", "\xe2\x82z", "\\xE2\\x82z", "\\xE2\\x82z"},
        {"overlong slash", "\xc0\xaf", "\\xC0\\xAF", "\\xC0\\xAF"},
        {"overlong three-byte form", "\xe0\x80\xaf", "\\xE0\\x80\\xAF", "\\xE0\\x80\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
        {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"Latin-1 file name", "caf\xe9.yaml", "caf\\xE9.yaml", "caf\\xE9.yaml"},
        {"backslashes stay", "C:\\dir\\x41", "C:\\dir\\x41", "C:\\dir\\x41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::escaped(c.in), c.escaped);
        EXPECT_EQ(text::validUtf8(c.in), c.validUtf8);
        if (c.in.find_first_of("\\\"") == std::string::npos) {
            EXPECT_EQ(text::quoted(c.in), "\"" + c.escaped + "\"");
        }
        // Whatever the input, both results are valid UTF-8, and escaped text
        // holds no C0 control character or DEL.
        EXPECT_TRUE(text::isValidUtf8(text::escaped(c.in)));
        EXPECT_TRUE(text::isValidUtf8(text::validUtf8(c.in)));
        for (const char ch : text::escaped(c.in)) {
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_FALSE(u < 0x20 || u == 0x7f) << static_cast<int>(u);
        }
        // Valid text passes validUtf8 unchanged, and only valid text does.
        EXPECT_EQ(text::isValidUtf8(c.in), text::validUtf8(c.in) == c.in);
    }
}

// A quoted value reads one way only: its own backslashes and double quotes are
// escaped, so the four characters \x00 and a NUL byte, or a quote inside the
// value and the closing quote, are told apart.
TEST(Escape, QuotedValuesEscapeBackslashesAndQuotes) {
    struct Case {
        const char* what;
        std::string in;
        std::string quoted;
    };
    const Case cases[] = {
        {"NUL byte", "a\0b"s, R"("a\x00b")"},
        {"the four characters backslash x 0 0", R"(a\x00b)", R"("a\\x00b")"},
        {"Windows path", R"(C:\dir\x41)", R"("C:\\dir\\x41")"},
        {"double quote inside", R"(say "hi")", R"("say \"hi\"")"},
        {"quote then line break", "\"\n", R"("\"\n")"},
        {"backslash before invalid UTF-8", "\\\xff", R"("\\\xFF")"},
        {"plain", "out.mp4", R"("out.mp4")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::quoted(c.in), c.quoted);
        EXPECT_TRUE(text::isValidUtf8(text::quoted(c.in)));
    }
    EXPECT_NE(text::quoted("a\0b"s), text::quoted(R"(a\x00b)"));
}

// Every byte value, alone and in every two-byte pair, escapes to valid UTF-8.
TEST(Escape, EveryByteAndPairGivesValidUtf8) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string in{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_TRUE(text::isValidUtf8(text::escaped(in))) << a << " " << b;
            ASSERT_TRUE(text::isValidUtf8(text::validUtf8(in))) << a << " " << b;
        }
    }
}

}  // namespace
