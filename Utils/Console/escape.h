// Texts that come from outside the program (file paths, keys and values of the
// input files, parser messages, encoder commands) shown in log lines and error
// messages. Free of host-only libraries, so that every layer can use it.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `in` with every byte that could cut or split a line, or that is not valid
// UTF-8, written as an escape: \n, \r and \t; other C0 control characters, DEL
// and bytes that do not belong to a well-formed UTF-8 sequence as \xHH (two
// upper-case hex digits); the C1 control characters (U+0080 to U+009F) as
// \u00HH. Everything else, well-formed multi-byte characters included, is kept.
std::string escaped(std::string_view in);

// `in` escaped and in double quotes; its own backslashes are written as two
// backslashes and its double quotes as \", so the shown value reads one way.
std::string quoted(std::string_view in);

// `in` with only the bytes that are not valid UTF-8 written as \xHH: the
// result is always valid UTF-8, and valid text passes unchanged.
std::string validUtf8(std::string_view in);

// True when `in` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view in);

}  // namespace text
