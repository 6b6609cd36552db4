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

// One word or operator of a command, as the shell reads it.
struct Token {
    bool word = false;     // a word; otherwise an operator ("&&", ">", "\n", ...)
    std::string text;      // a word after quote removal; an operator as written
    std::string unknown;   // a word: why its text cannot be known before the shell runs it
    bool quoted = false;   // a word that holds a quote or a backslash (so it is no reserved word)
    std::size_t begin = 0;
    std::size_t end = 0;   // past its last character in the command
};

// The words and operators of a command.
struct Scan {
    std::vector<Token> tokens;
    bool open = false;  // the command ends inside its last word (not after a blank or an operator)
};

// Operators of two or three characters, longest first.
constexpr const char* kLongOperators[] = {"<<-", "&&", "||", ";;", ";&", ">>", ">|", ">&", "<&", "<>", "<<", "&>", "|&"};

Scan scan(const std::string& command) {
    Scan s;
    const std::size_t n = command.size();
    bool inWord = false;
    auto cannot = [&s](std::string why) {
        if (s.tokens.back().unknown.empty()) s.tokens.back().unknown = std::move(why);
    };
    auto expands = [&](char c) {
        cannot(c == '`' ? std::string("it holds a backquote, which the shell expands")
                        : "it holds \"" + std::string(1, c) + "\", which the shell expands");
    };
    // The command ends inside the word being read.
    auto openToTheEnd = [&](std::string why) {
        cannot(std::move(why));
        s.tokens.back().end = n;
        s.open = true;
        return s;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const char c = command[i];
        // A backslash and a line break join two lines, wherever they are.
        if (c == '\\' && i + 1 < n && command[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t') {
            inWord = false;
            continue;
        }
        if (c == '\n' || shellOperator(c)) {
            inWord = false;
            Token op;
            op.text = std::string(1, c);
            op.begin = i;
            if (c != '\n')
                for (const char* longer : kLongOperators)
                    if (command.compare(i, std::strlen(longer), longer) == 0) {
                        op.text = longer;
                        break;
                    }
            i += op.text.size() - 1;
            op.end = i + 1;
            s.tokens.push_back(std::move(op));
            continue;
        }
        if (c == '#' && !inWord) {  // a comment, to the end of its line
            const std::size_t eol = command.find('\n', i);
            if (eol == kNone) {
                s.tokens.push_back(Token{true, "", "", false, i, n});
                return openToTheEnd("it is part of a comment");
            }
            i = eol - 1;
            continue;
        }
        const bool first = !inWord;
        if (first) s.tokens.push_back(Token{true, "", "", false, i, i});
        inWord = true;
        Token& w = s.tokens.back();
        if (c == '\\') {
            w.quoted = true;
            if (i + 1 == n) return openToTheEnd("it ends in a backslash, which escapes the quote that follows it");
            w.text += command[++i];
        } else if (c == '\'') {
            w.quoted = true;
            const std::size_t close = command.find('\'', i + 1);
            if (close == kNone) return openToTheEnd("a quote in it is left open");
            w.text.append(command, i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            w.quoted = true;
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
            if (j >= n) return openToTheEnd("a quote in it is left open");
            i = j;
        } else if (c == '$' || c == '`') {
            expands(c);
            i = expansionEnd(command, i);
            if (i == kNone) return openToTheEnd("a quote in it is left open");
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
        w.end = i + 1;
    }
    s.open = inWord;
    return s;
}

bool isRedirection(const std::string& op) {
    return op[0] == '<' || op[0] == '>' || op == "&>";
}

bool changesFolder(const Token& t) {
    return t.word && t.unknown.empty() && (t.text == "cd" || t.text == "pushd" || t.text == "popd");
}

// NAME=value: an assignment before a command's name.
bool isAssignment(const Token& t) {
    const std::size_t eq = t.text.find('=');
    if (!t.word || !t.unknown.empty() || eq == kNone || eq == 0 || isDigit(t.text[0])) return false;
    return std::all_of(t.text.begin(), t.text.begin() + static_cast<std::ptrdiff_t>(eq),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A command at the top level of the command line (outside every group,
// subshell and compound command), with the operator that follows it.
struct Step {
    std::vector<std::size_t> words;  // a simple command's words (tokens), without redirections and assignments
    bool compound = false;           // a group, subshell, compound command or function definition
    bool changesInside = false;      // it holds a folder change that is not in a subshell of its own
    bool negated = false;            // "!" before it
    std::string op;                  // "&&", "||", "|", ";", "&", "\n", ...; empty for the last
};

// The top-level commands of `tokens`. Reserved words and groups are read as
// far as it takes to tell what runs in the shell itself from what runs in a
// subshell, and what is one command from what is inside one.
std::vector<Step> topLevel(const std::vector<Token>& tokens) {
    std::vector<Step> steps(1);
    std::string groups;        // open groups: '(' a subshell, '{' a group or compound command, 'c' a case
    bool commandStart = true;  // the next word is a command's name or a reserved word
    bool target = false;       // the next word is a redirection's target
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        Step& step = steps.back();
        const bool top = groups.empty();
        if (t.word) {
            if (target) {
                target = false;
                continue;
            }
            // A reserved word is written as it reads: unquoted, nothing expanded.
            const bool reserved = commandStart && !t.quoted && t.end - t.begin == t.text.size();
            if (reserved && (t.text == "{" || t.text == "if" || t.text == "while" || t.text == "until" ||
                             t.text == "for" || t.text == "case")) {
                if (top) step.compound = true;
                groups += t.text == "case" ? 'c' : '{';
                commandStart = t.text != "for" && t.text != "case";
            } else if (reserved && (t.text == "}" || t.text == "fi" || t.text == "done" || t.text == "esac") &&
                       !top && groups.back() != '(') {
                groups.pop_back();
                commandStart = false;
            } else if (reserved && (t.text == "then" || t.text == "do" || t.text == "else" || t.text == "elif")) {
                commandStart = true;
            } else if (reserved && t.text == "!") {
                if (top) step.negated = true;
            } else if (commandStart && isAssignment(t)) {
            } else {
                if (commandStart && changesFolder(t) && !top && groups.find('(') == std::string::npos)
                    step.changesInside = true;
                if (top) step.words.push_back(i);
                commandStart = false;
            }
            continue;
        }
        const std::string& op = t.text;
        if (isRedirection(op)) {
            // Digits just before it name the descriptor it redirects.
            if (top && !step.words.empty() && step.words.back() + 1 == i) {
                const Token& before = tokens[i - 1];
                if (before.end == t.begin && !before.quoted &&
                    std::all_of(before.text.begin(), before.text.end(), isDigit))
                    step.words.pop_back();
            }
            target = true;
        } else if (op == "(") {
            if (commandStart) {
                if (top) step.compound = true;
                groups += '(';
            } else if (i + 1 < tokens.size() && tokens[i + 1].text == ")" && !tokens[i + 1].word) {
                // "name()": a function's definition, whose body follows
                if (top) step.compound = true;
                ++i;
                commandStart = true;
            }
        } else if (op == ")") {
            if (!top && groups.back() == '(') {
                groups.pop_back();
                commandStart = false;
            } else {
                commandStart = true;  // the end of a case's pattern
            }
        } else {
            commandStart = true;
            target = false;
            // A line break after "&&", "||" or "|" continues the list.
            if (!top || (step.words.empty() && !step.compound && !step.negated)) continue;
            step.op = op;
            steps.emplace_back();
        }
    }
    return steps;
}

// `folder` (relative to the run's folder; empty for the run's own) after a
// change to `to`, read as cd reads it: its ".." takes back the folder before
// it, whatever links lie along it.
std::string changedFolder(const std::string& folder, const std::string& to) {
    const bool absolute = to[0] == '/' || (folder.size() > 0 && folder[0] == '/');
    const std::string path = to[0] == '/' || folder.empty() ? to : folder + "/" + to;
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == kNone) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") parts.pop_back();
        else if (part != ".." || !absolute) parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t p = 0; p < parts.size(); ++p) out += (p ? "/" : "") + parts[p];
    return out;
}

// The folder the shell runs the last command of `steps` in, relative to the
// run's folder (empty for the run's own), or why it cannot be known at load.
struct Folder {
    std::string path;
    std::string unknown;
};

Folder lastCommandFolder(const std::string& command, const std::vector<Token>& tokens,
                         const std::vector<Step>& steps) {
    Folder f;
    std::vector<std::string> pushed;  // the folders pushd left
    const auto changes = [&](const Step& s) {
        return s.changesInside || (!s.compound && !s.words.empty() && changesFolder(tokens[s.words[0]]));
    };
    const auto piped = [&](std::size_t s) {
        const auto pipe = [](const std::string& op) { return op == "|" || op == "|&"; };
        return pipe(steps[s].op) || (s > 0 && pipe(steps[s - 1].op));
    };
    const auto unknown = [&](const Step& s, const std::string& why) {
        const std::size_t begin = tokens[s.words.front()].begin;
        f.unknown = "the command changes folder before it with " +
                    text::quoted(command.substr(begin, tokens[s.words.back()].end - begin)) + why;
        return f;
    };
    const auto isExit = [&](const Step& s) {
        if (s.compound || s.negated || s.words.empty() || s.words.size() > 2 || tokens[s.words[0]].text != "exit")
            return false;
        const std::string& status = tokens[s.words.back()].text;
        return s.words.size() == 1 || (!status.empty() && std::all_of(status.begin(), status.end(), isDigit));
    };
    const std::size_t lastStep = steps.size() - 1;
    for (std::size_t begin = 0; begin <= lastStep;) {
        // One list: the commands up to a ";", "&" or line break, or to the last command.
        std::size_t end = begin;
        while (end < lastStep && (steps[end].op == "&&" || steps[end].op == "||" || steps[end].op == "|" ||
                                  steps[end].op == "|&"))
            ++end;
        const bool last = end == lastStep;
        const std::size_t next = end + 1;
        // The last command's own words run in the folder before it; a list
        // run in the background runs in a subshell.
        const std::size_t stop = last ? end : end + 1;
        std::size_t first = begin;
        while (first < stop && !changes(steps[first])) ++first;
        if (first == stop || (!last && steps[end].op == "&")) {
            begin = next;
            continue;
        }
        for (std::size_t s = first; s < stop; ++s) {
            const Step& step = steps[s];
            if (!changes(step)) continue;
            if (step.changesInside) {
                f.unknown = "the command changes folder before it inside a function, a group or a compound command";
                return f;
            }
            if (piped(s)) return unknown(step, " in a pipeline, which may run in a shell of its own");
            if (step.negated) return unknown(step, ", negated by \"!\"");
        }
        // The commands the shell runs once every folder change of the list
        // succeeded: those joined by "&&" from the first change on, to the
        // last command or, in an earlier list, to a final "|| exit".
        std::size_t until = end;
        std::size_t joined = end;
        if (!last) {
            if (end == first || steps[end - 1].op != "||" || !isExit(steps[end]))
                return unknown(steps[first], ", and goes on where it was if that fails");
            joined = end - 1;
        }
        if (first > begin && steps[first - 1].op == "||")
            return unknown(steps[first], ", which the commands joined with \"||\" before it may skip");
        for (std::size_t s = first; s < joined; ++s)
            if (steps[s].op == "||")
                return unknown(steps[first], ", and what runs after it depends on the commands joined with \"||\"");
        for (std::size_t s = first; s < until; ++s) {
            const Step& step = steps[s];
            if (!changes(step)) continue;
            const std::string& name = tokens[step.words[0]].text;
            if (name == "popd") {
                if (step.words.size() > 1 || pushed.empty())
                    return unknown(step, ", back to a folder the command did not push");
                f.path = pushed.back();
                pushed.pop_back();
                continue;
            }
            if (step.words.size() != 2) return unknown(step, ", which names no plain folder");
            const Token& to = tokens[step.words[1]];
            if (!to.unknown.empty()) return unknown(step, ": " + to.unknown);
            if (to.text.empty() || to.text[0] == '-' || (name == "pushd" && to.text[0] == '+'))
                return unknown(step, ", which names no plain folder");
            const char* cdpath = std::getenv("CDPATH");
            if (cdpath && *cdpath && to.text[0] != '/' && to.text != "." && to.text != ".." &&
                to.text.rfind("./", 0) != 0 && to.text.rfind("../", 0) != 0)
                return unknown(step, ", which looks the folder up in CDPATH");
            if (name == "pushd") pushed.push_back(f.path);
            f.path = changedFolder(f.path, to.text);
        }
        begin = next;
    }
    return f;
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
    const Scan s = scan(command);
    target.ownArgument = !s.open && !command.empty() && (command.back() == ' ' || command.back() == '\t');
    if (target.ownArgument) {
        target.word = output;
        std::string file = outputFile(output);
        std::string in;
        // A plain name reaches the encoder as an absolute path (the encoder
        // passes it so), wherever the command goes; any other name that opens
        // a file ("file:v.mp4") is opened in the folder the command changed to.
        if (!file.empty() && !plainFileName(output) && file[0] != '/') {
            const Folder folder = lastCommandFolder(command, s.tokens, topLevel(s.tokens));
            if (!folder.unknown.empty()) {
                target.unknown = folder.unknown;
                return target;
            }
            if (!folder.path.empty()) {
                in = folder.path;
                file = (in == "/" ? in : in + "/") + file;
            }
        }
        target.names.push_back({"", output, file, opaqueProtocol(output) ? outputProtocol(output) : "", in});
        return target;
    }
    // The command's last word, when it ends inside one, and whether it is
    // the target of a redirection.
    const Token* last = s.open ? &s.tokens.back() : nullptr;
    const std::size_t before = s.tokens.size() - (last ? 2 : 1);
    const bool redirected = before < s.tokens.size() && !s.tokens[before].word && isRedirection(s.tokens[before].text);
    if (last && !last->unknown.empty()) {
        target.unknown = last->unknown;
        return target;
    }
    if (last && !redirected && !last->text.empty() && last->text[0] == '-') {
        target.option = true;
        target.unknown = "it begins with \"-\": a program reads it as the option " + text::quoted(last->text) +
                         " with the name attached, in a way of its own";
        return target;
    }
    const Folder folder = lastCommandFolder(command, s.tokens, topLevel(s.tokens));
    if (!folder.unknown.empty()) {
        target.unknown = folder.unknown;
        return target;
    }
    target.word = (last ? last->text : std::string()) + output;
    const std::string& word = target.word;
    // The name after the first `from` bytes of the word, read as an output of
    // its own and opened in the folder the command changed to.
    const auto add = [&](std::size_t from) {
        const std::string text = word.substr(from);
        std::string file = outputFile(text);
        std::string in;
        if (!file.empty() && !folder.path.empty() && file[0] != '/') {
            in = folder.path;
            file = (in == "/" ? in : in + "/") + file;
        }
        target.names.push_back({word.substr(0, from), text, file, opaqueProtocol(text) ? outputProtocol(text) : "", in});
    };
    add(0);
    for (std::size_t eq = word.find('='); eq != kNone && eq + 1 < word.size(); eq = word.find('=', eq + 1)) add(eq + 1);
    return target;
}

std::string watchedFile(const EncoderTarget& target) {
    for (auto name = target.names.rbegin(); name != target.names.rend(); ++name)
        if (!name->file.empty()) return name->file;
    return {};
}

}  // namespace files
