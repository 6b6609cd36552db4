// The names an encoder command and a video output compose: which file the
// encoder writes, as the load's check of a run's files and the encoder
// itself see it (one function for both). The encoder runs the command
// followed by the output as "$1": a command that ends in a blank gives the
// output as an argument of its own, one that ends in a name prefix ("cat >
// vids/") completes that name with it. Free of host-only libraries.
#pragma once

#include <string>

namespace files {

// The command as the encoder runs it: one that ends in line breaks (a YAML
// block scalar) ends in one blank instead, so that the output is an argument
// of its own, not a line of its own.
std::string encoderCommand(const std::string& command);

// The command ends in a blank: the output follows as an argument of its own.
bool endsInBlank(const std::string& command);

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

// The file that `command` (line breaks at its end taken as a blank, as
// encoderCommand does) followed by `output` writes. A command that ends in a blank: outputFile(output). A command that
// ends in a name prefix, a plain path after an optional redirection ("cat >
// frames_32x16_", "mkdir -p vids; cat > vids/"): that prefix followed by the
// output ("frames_32x16_density.mp4"). Empty when the command's end is
// anything else (an option such as "of=" or a protocol such as "file:"
// names no file the system can know).
std::string writtenFile(const std::string& command, const std::string& output);

}  // namespace files
