// The check of every file a run writes against every file it reads and
// against each other, made when the case has loaded, before any of them is
// opened for writing.
#pragma once

#include <string>
#include <vector>

#include "Utils/Configuration/config_checks.h"

#include "Utils/Configuration/Config.h"

class SettingsConfig;

namespace config_detail {

class Keys;

// The settings' encoder command: runtime.encoding.args as written, the
// window runtime.rendering.render_window it is formatted with (width, then
// height), and the command as the encoder runs it. The render configuration
// and the check of a run's files both read it here.
struct EncoderCommand {
    std::string args;
    unsigned width = 1;
    unsigned height = 1;
    std::string formatted;
};

// Reads the window and the encoder command from the settings file's `keys`
// and formats the command. A missing key or a value that does not convert
// throws as Keys::required does; a window smaller than 1 by 1 (or wider than
// 32 bits) and a template the formatter refuses are refused (Refused), naming
// the file, the key and the value.
EncoderCommand readEncoderCommand(const Keys& keys);

// Refuses (Refused, naming both files' keys with their values and the file)
// a run of which a written file is a file the run reads, or two written files
// are one file, or a written name has a component longer than 255 bytes.
//
// Written: the start-up log "Runtime.log", the settings' solver_log and
// memory_log and the logs of the logging folder, each snapshot (the output
// path followed by the time of each event and capture event but "EXT"), each
// video (the file its encoder writes: the output, a "file:" prefix removed,
// or, when the formatted command ends in a name prefix, the word the command
// composes with it and each part of that word after an '=', read alike and
// opened in the folder a plain cd before it changed to; "-", "pipe:" and
// network URLs name no file), and `others`. A video written through a
// protocol whose file cannot be known ("md5:", "tee:", ...), or composed into
// a word that the shell would change beyond plain quoting ("$", a glob
// character, ...), after a change of folder that cannot be followed ("cd -",
// "cd x;", ...), or attached to an option ("sort -o"), is refused, saying how
// to write the command. Read: the settings file (which
// also holds the render configuration), the case file, the boundary mask and
// normals, and the shaders the settings name. Two names are one file when
// they reach the same device and inode, or, when one does not exist, the
// same path once "." and ".." and every symbolic link along it are resolved
// (a link to a file not there yet stands for its target); a name that does
// not exist but resolves to a file that does is that file. Logs may share a
// file with each other: their loggers share it.
void checkRunFiles(const Config& config, const SettingsConfig& settings, const std::vector<RunOutput>& others,
                   const ValueChecks& check);

// The files a run reads, as far as they are known: the settings and case
// files, the boundary mask and normals when `config` is given, and the
// shaders when `settings` is.
std::vector<std::string> inputFiles(const std::string& settingsPath, const std::string& casePath,
                                    const Config* config, const SettingsConfig* settings = nullptr);

}  // namespace config_detail
