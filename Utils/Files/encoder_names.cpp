#include "Utils/Files/encoder_names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Utils/Console/escape.h"

namespace files {

namespace {

// Network protocols an encoder streams to: their URLs name no local file.
constexpr const char* kStreamProtocols[] = {"ftp",    "http",  "https",  "icecast", "rist", "rtmp", "rtmpe",
                                            "rtmps",  "rtmpt", "rtmpte", "rtmpts",  "rtp",  "rtsp", "rtsps",
                                            "sftp",   "srt",   "tcp",    "tls",     "udp",  "udplite", "zmq"};

constexpr std::size_t kNone = std::string::npos;

bool schemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal field of a conversion; anything wider than the command can
// hold is refused before it is formatted.
std::size_t readNumber(const std::string& tmpl, std::size_t& i) {
    std::size_t value = 0;
    while (i < tmpl.size() && isDigit(tmpl[i])) {
        value = value * 10 + static_cast<std::size_t>(tmpl[i] - '0');
        if (value >= kEncoderCommandCapacity)
            throw std::invalid_argument("a field width or precision in the encoder command is too large");
        ++i;
    }
    return value;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters that end a word outside quotes (the shell's operators).
bool shellOperator(char c) { return c != '\0' && std::strchr(";|&()<>", c) != nullptr; }

// The last character of the expansion that starts at `at` (a '$' or a
// backquote): its closing ')' or '}' or backquote, or `at` itself for "$name";
// kNone when it is left open.
std::size_t expansionEnd(const std::string& s, std::size_t at) {
    const std::size_t n = s.size();
    if (s[at] == '`') {
        for (std::size_t j = at + 1; j < n; ++j) {
            if (s[j] == '\\') ++j;
            else if (s[j] == '`') return j;
        }
        return kNone;
    }
    if (at + 1 >= n || (s[at + 1] != '(' && s[at + 1] != '{')) return at;
    const char open = s[at + 1];
    const char close = open == '(' ? ')' : '}';
    int depth = 0;
    char quote = 0;
    for (std::size_t j = at + 1; j < n; ++j) {
        const char c = s[j];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
        } else if (c == '\\') {
            ++j;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return j;
        }
    }
    return kNone;
}

// The last word of a command as the shell reads it, with its quotes removed.
struct LastWord {
    std::string text;
    std::string unknown;  // why its text cannot be known before the shell runs it
    bool open = false;    // the command ends inside it (not after a blank or an operator)
};

LastWord lastWord(const std::string& command) {
    LastWord w;
    auto cannot = [&w](std::string why) {
        if (w.unknown.empty()) w.unknown = std::move(why);
    };
    auto expands = [&](char c) {
        cannot(c == '`' ? std::string("it holds a backquote, which the shell expands")
                        : "it holds \"" + std::string(1, c) + "\", which the shell expands");
    };
    const std::size_t n = command.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = command[i];
        if (!w.open && (blank(c) || shellOperator(c))) continue;
        if (w.open && (blank(c) || shellOperator(c))) {
            w = LastWord{};
            continue;
        }
        if (c == '#' && !w.open) {  // a comment, to the end of its line
            const std::size_t eol = command.find('\n', i);
            if (eol == kNone) {
                w.open = true;
                cannot("it is part of a comment");
                return w;
            }
            i = eol - 1;
            continue;
        }
        const bool first = !w.open;
        w.open = true;
        if (c == '\\') {
            if (i + 1 == n) {
                cannot("it ends in a backslash, which escapes the quote that follows it");
                return w;
            }
            if (command[++i] != '\n') w.text += command[i];  // a backslash and a line break join two lines
        } else if (c == '\'') {
            const std::size_t close = command.find('\'', i + 1);
            if (close == kNone) {
                cannot("a quote in it is left open");
                return w;
            }
            w.text.append(command, i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < n && command[j] != '"'; ++j) {
                const char d = command[j];
                if (d == '\\' && j + 1 < n && std::strchr("$`\"\\\n", command[j + 1])) {
                    if (command[++j] != '\n') w.text += command[j];
                } else if (d == '$' || d == '`') {
                    expands(d);
                    j = expansionEnd(command, j);
                    if (j == kNone) break;
                } else {
                    w.text += d;
                }
            }
            if (j >= n) {
                cannot("a quote in it is left open");
                return w;
            }
            i = j;
        } else if (c == '$' || c == '`') {
            expands(c);
            i = expansionEnd(command, i);
            if (i == kNone) {
                cannot("a quote in it is left open");
                return w;
            }
        } else if (c == '~') {
            const char* home = std::getenv("HOME");
            if (!first || i + 1 >= n || command[i + 1] != '/')
                cannot("it holds \"~\" other than as a leading \"~/\"");
            else if (!home || !*home)
                cannot("it starts with \"~/\" and HOME is not set");
            else
                w.text += home;
        } else {
            if (std::strchr("*?[{", c)) expands(c);
            w.text += c;
        }
    }
    return w;
}

}  // namespace

std::string formatEncoderCommand(const std::string& tmpl, unsigned width, unsigned height) {
    const unsigned values[2] = {width, height};
    int used = 0;
    std::string out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        if (c == '\0') throw std::invalid_argument("the encoder command contains a NUL character");
        if (c != '%') {
            out += c;
            continue;
        }
        const std::size_t start = i;
        if (++i >= tmpl.size()) throw std::invalid_argument("the encoder command ends with a lone '%'");
        if (tmpl[i] == '%') {
            out += '%';
            continue;
        }
        // %[flags][width][.precision][l|ll|z|j|t]conversion
        std::string spec = "%";
        while (i < tmpl.size() && (tmpl[i] == '-' || tmpl[i] == '+' || tmpl[i] == ' ' || tmpl[i] == '#' ||
                                   tmpl[i] == '0')) {
            spec += tmpl[i++];
        }
        if (i < tmpl.size() && isDigit(tmpl[i])) spec += std::to_string(readNumber(tmpl, i));
        if (i < tmpl.size() && tmpl[i] == '.') {
            ++i;
            spec += '.';
            spec += std::to_string(readNumber(tmpl, i));
        }
        while (i < tmpl.size() && (tmpl[i] == 'l' || tmpl[i] == 'z' || tmpl[i] == 'j' || tmpl[i] == 't')) ++i;
        if (i >= tmpl.size())
            throw std::invalid_argument("the encoder command ends inside the conversion " +
                                        text::quoted(tmpl.substr(start)));
        const char conv = tmpl[i];
        const bool isSigned = conv == 'd' || conv == 'i';
        const bool isUnsigned = conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
        if (!isSigned && !isUnsigned) {
            throw std::invalid_argument("the encoder command may hold only integer conversions for width and height, "
                                        "not " + text::quoted(tmpl.substr(start, i - start + 1)));
        }
        if (used == 2)
            throw std::invalid_argument("the encoder command holds more than two conversions (width and height)");
        spec += "ll";
        spec += conv;
        char buffer[kEncoderCommandCapacity];
        const int n = isSigned ? std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<long long>(values[used]))
                               : std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                               static_cast<unsigned long long>(values[used]));
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer)
            throw std::invalid_argument("the formatted encoder command is longer than 511 characters");
        out.append(buffer, static_cast<std::size_t>(n));
        ++used;
        if (out.size() >= kEncoderCommandCapacity)
            throw std::invalid_argument("the formatted encoder command is longer than 511 characters");
    }
    if (out.size() >= kEncoderCommandCapacity)
        throw std::invalid_argument("the formatted encoder command is longer than 511 characters");
    return out;
}

std::string encoderCommand(const std::string& command) {
    std::size_t end = command.size();
    while (end > 0 && (command[end - 1] == '\n' || command[end - 1] == '\r')) --end;
    return end == command.size() ? command : command.substr(0, end) + " ";
}

std::string outputProtocol(const std::string& output) {
    // ffmpeg's byte-range wrapper is written "subfile,,start,...,end,,:name".
    if (output.rfind("subfile,", 0) == 0 && output.find(':') != std::string::npos) return "subfile";
    std::size_t n = 0;
    while (n < output.size() && schemeChar(static_cast<unsigned char>(output[n]))) ++n;
    return n > 0 && n < output.size() && output[n] == ':' ? output.substr(0, n) : std::string();
}

bool opaqueProtocol(const std::string& output) {
    const std::string protocol = outputProtocol(output);
    if (protocol.empty() || protocol == "file" || protocol == "pipe") return false;
    if (output.compare(protocol.size(), 3, "://") != 0) return true;
    return std::find_if(std::begin(kStreamProtocols), std::end(kStreamProtocols),
                        [&](const char* p) { return protocol == p; }) == std::end(kStreamProtocols);
}

bool plainFileName(const std::string& output) {
    if (output.empty() || output == "-" || output.back() == '/') return false;
    return output.find("://") == std::string::npos && outputProtocol(output).empty();
}

std::string outputFile(const std::string& output) {
    if (outputProtocol(output) == "file") {
        const std::string file = output.substr(5);
        return plainFileName(file) ? file : std::string();
    }
    return plainFileName(output) ? output : std::string();
}

EncoderTarget encoderTarget(const std::string& given, const std::string& output) {
    const std::string command = encoderCommand(given);
    EncoderTarget target;
    const LastWord last = lastWord(command);
    target.ownArgument = !last.open && !command.empty() && (command.back() == ' ' || command.back() == '\t');
    if (!target.ownArgument && !last.unknown.empty()) {
        target.unknown = last.unknown;
        return target;
    }
    target.word = target.ownArgument ? output : last.text + output;
    const std::string& word = target.word;
    // The name after the first `from` bytes of the word, read as an output of its own.
    const auto add = [&](std::size_t from) {
        const std::string text = word.substr(from);
        target.names.push_back(
            {word.substr(0, from), text, outputFile(text), opaqueProtocol(text) ? outputProtocol(text) : ""});
    };
    add(0);
    if (!target.ownArgument)
        for (std::size_t eq = word.find('='); eq != kNone && eq + 1 < word.size(); eq = word.find('=', eq + 1))
            add(eq + 1);
    return target;
}

std::string watchedFile(const EncoderTarget& target) {
    for (auto name = target.names.rbegin(); name != target.names.rend(); ++name)
        if (!name->file.empty()) return name->file;
    return {};
}

}  // namespace files
