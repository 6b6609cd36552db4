#include "Utils/Files/encoder_names.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace files {

namespace {

// Network protocols an encoder streams to: their URLs name no local file.
constexpr const char* kStreamProtocols[] = {"ftp",    "http",  "https",  "icecast", "rist", "rtmp", "rtmpe",
                                            "rtmps",  "rtmpt", "rtmpte", "rtmpts",  "rtp",  "rtsp", "rtsps",
                                            "sftp",   "srt",   "tcp",    "tls",     "udp",  "udplite", "zmq"};

bool schemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::string encoderCommand(const std::string& command) {
    std::size_t end = command.size();
    while (end > 0 && (command[end - 1] == '\n' || command[end - 1] == '\r')) --end;
    return end == command.size() ? command : command.substr(0, end) + " ";
}

bool endsInBlank(const std::string& command) {
    return !command.empty() && (command.back() == ' ' || command.back() == '\t');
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

std::string writtenFile(const std::string& given, const std::string& output) {
    const std::string command = encoderCommand(given);
    if (endsInBlank(command)) return outputFile(output);
    const std::size_t blank = command.find_last_of(" \t\n;|&");
    std::string word = command.substr(blank == std::string::npos ? 0 : blank + 1);
    const std::size_t redirect = word.rfind('>');
    if (redirect != std::string::npos) word = word.substr(redirect + 1);
    for (unsigned char c : word)
        if (!std::isalnum(c) && !std::strchr("._-/+,@", c) && c < 0x80) return {};
    return word + output;
}

}  // namespace files
