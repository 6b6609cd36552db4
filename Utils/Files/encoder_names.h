// The encoder command and the names it composes with a video output: the
// command formatted with the window, and which file the encoder writes, as
// the load's check of a run's files and the encoder itself see it (one
// function for both). The encoder runs the command followed by the output as
// "$1": a command that ends in a blank gives the output as an argument of its
// own, one that ends in a name prefix ("cat > vids/") completes that name
// with it. Free of host-only libraries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace files {

// Room for the formatted encoder command, its terminator included.
inline constexpr std::size_t kEncoderCommandCapacity = 512;

// Formats the encoder command template with the window width and height.
// Accepts literal text, "%%", and at most two integer conversions (flags,
// width and length modifiers allowed; d, i, u, x, X, o), filled with width
// then height; the result holds at most kEncoderCommandCapacity - 1
// characters. Throws std::invalid_argument describing the fault otherwise.
std::string formatEncoderCommand(const std::string& tmpl, unsigned width, unsigned height);

// The command as the encoder runs it: one that ends in line breaks (a YAML
// block scalar) ends in one blank instead, so that the output is an argument
// of its own, not a line of its own.
std::string encoderCommand(const std::string& command);

// The protocol an output name starts with, as ffmpeg reads one: the
// letters, digits, '+', '-' and '.' before its first ':' ("md5" for
// "md5:case.yaml", "rtmp" for "rtmp://host/app"); empty when it starts with
// none (a name with a '/' or another sign before its first ':' is a file
// name).
std::string outputProtocol(const std::string& output);

// An output whose protocol writes what the system cannot know or check: any
// protocol but "file:", "pipe:" and the URL of a network stream
// ("rtmp://...", "srt://...", "udp://...", "http://...", ...), protocol names
// compared exactly, as ffmpeg does. "md5:case.yaml" writes a digest into
// case.yaml, "tee:a|b" writes two files.
bool opaqueProtocol(const std::string& output);

// An output that an encoder opens as a file of that name: not empty, not "-"
// (its standard output), not a URL or a protocol ("rtmp://host/app",
// "pipe:1", "file:x.mp4", "md5:x"), not a folder.
bool plainFileName(const std::string& output);

// The file an encoder writes for the output name `output` given as an
// argument of its own: the name itself, or the name after a "file:" protocol
// prefix ("file:v.mp4" writes "v.mp4"); empty for a name that is no file
// ("-", "pipe:1", a URL or another protocol, a folder).
std::string outputFile(const std::string& output);

// What the encoder command followed by a video output ("$1") writes.
struct EncoderTarget {
    // One name the word the output ends up in can stand for.
    struct Name {
        std::string prefix;    // the part of the word before it: "of=" for "case.yaml" in "of=case.yaml"
        std::string text;      // the name: "case.yaml", "md5:case.yaml", "file:v.mp4"
        std::string file;      // the file it names (outputFile(text)), in `folder`; empty when none
        std::string protocol;  // its protocol when opaqueProtocol(text) ("md5"); empty otherwise
        std::string folder;    // the folder the command changed to before its last word, when `file` is
                               // opened there and it is not the run's own ("vids"); `file` starts with it
    };
    // The command ends in a blank: the output is an argument of its own.
    bool ownArgument = false;
    // Why the name cannot be known before the shell runs the command ("it
    // holds \"$\", ...", "the command changes folder before it with ...");
    // empty when it can.
    std::string unknown;
    // The word begins with '-': an option with the name attached, which a
    // program reads in a way of its own (`unknown` says so).
    bool option = false;
    // The word after the shell's quote removal: the output itself, or the
    // command's last word (a leading "~/" taken from HOME) followed by it.
    std::string word;
    // Every name the word can stand for, none when it cannot be known: the
    // output alone when it is an argument of its own; otherwise the whole
    // word and each part of it after an '=' (a program may take the name in
    // "of=case.yaml" after the '='), each read as an output that is an
    // argument of its own ("file:" removed, a protocol named).
    std::vector<Name> names;
};

// The target of `command` (line breaks at its end taken as a blank, as
// encoderCommand does) followed by `output`. A command that ends in a blank:
// the output ("cat > "): a plain file name as the run's own (the encoder
// gives it as an absolute path), another name that opens a file ("file:v.mp4")
// in the folder the command changed to before its last command, known as
// below or refused. Otherwise the command's last word (after the last
// blank, line break or shell operator outside quotes: "vids/" in "mkdir -p
// vids; cat > vids/", "c" in "cat > \"c\"", "of=c" in "dd of=c", "w" in
// "cat >w") with the output appended, read as the shell reads it: a word
// whose text the shell would change beyond plain quoting ('$', a backquote,
// a glob character, '{', a '~' but a leading "~/", a quote left open, a
// comment) cannot be known, and one that begins with '-' and is no
// redirection's target is an option with the name attached ("sort -o"). A
// relative name is opened in the folder the command changed to before its
// last command, when that is plainly known: each "cd <folder>" or "pushd
// <folder>" (and "popd" back) with a literal folder, read as cd reads it
// ("a/.." is the folder it started in), in the shell that runs the last
// command (not in a subshell, a background list or a pipeline), and joined
// to it by "&&" (or in a list of its own that ends in "|| exit"), so that the
// last command runs only once every change succeeded. Any other change of
// folder before it ("cd" alone, "cd -", "cd $D", "cd x;", a cd inside a
// group or a function, one that CDPATH may redirect) cannot be known.
EncoderTarget encoderTarget(const std::string& command, const std::string& output);

// The file the encoder is watched at while it works: the last of the
// target's names that is a file (the part after the last '=', where a
// program that takes "of=name" writes); empty when none is.
std::string watchedFile(const EncoderTarget& target);

}  // namespace files
