#include "memory/boundary_files.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

bool readBoundaryNormals(const std::string& path, std::vector<Vec2<float>>& normals) {
    normals.clear();
    std::ifstream in(path);
    if (!in.is_open()) return false;
    float x = 0.0f, y = 0.0f;
    while (in >> x >> y) normals.push_back(Vec2<float>{x, y});
    return true;
}

namespace {

// Whitespace-separated tokens of an in-memory file, with their line numbers.
class Tokens {
public:
    explicit Tokens(const std::string& text) : s_(text) {}

    bool next(std::string_view& token, std::size_t& line) {
        while (pos_ < s_.size() && isSpace(s_[pos_])) {
            if (s_[pos_] == '\n') ++line_;
            ++pos_;
        }
        if (pos_ >= s_.size()) return false;
        const std::size_t b = pos_;
        while (pos_ < s_.size() && !isSpace(s_[pos_])) ++pos_;
        token = std::string_view(s_).substr(b, pos_ - b);
        line = line_;
        return true;
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    const std::string& s_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

// A whole token as a decimal integer of type I (optional sign).
template <class I>
bool parseInteger(std::string_view t, I& out) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 10);
    return ec == std::errc() && p == t.data() + t.size();
}

}  // namespace

bool readBoundaryMask(const std::string& path, const MaskCheck& check, std::int32_t* words, std::size_t capacity) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const std::string file = fmt::format("Boundary mask file \"{}\"", path);

    Tokens tokens(text);
    std::string_view token;
    std::size_t line = 1;

    static const char* headerNames[3] = {"size_x", "size_y", "norm"};
    std::int64_t header[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (!tokens.next(token, line))
            throw std::runtime_error(fmt::format("{}: header entry {} ({}) is missing; the file must begin with "
                                                 "\"size_x size_y norm\"",
                                                 file, i + 1, headerNames[i]));
        if (!parseInteger(token, header[i]))
            throw std::runtime_error(fmt::format("{}: header entry {} ({}) on line {} is not a 64-bit integer: \"{}\"",
                                                 file, i + 1, headerNames[i], line, token));
    }
    const std::int64_t sizeX = header[0], sizeY = header[1];
    if (sizeX != static_cast<std::int64_t>(check.nx) || sizeY != static_cast<std::int64_t>(check.ny))
        throw std::runtime_error(fmt::format("{}: header size_x = {}, size_y = {} does not match the lattice "
                                             "{} x {}",
                                             file, sizeX, sizeY, check.nx, check.ny));
    const std::uint64_t count = static_cast<std::uint64_t>(sizeX) * static_cast<std::uint64_t>(sizeY);
    if (count > capacity)
        throw std::runtime_error(fmt::format("{}: {} x {} mask words do not fit the mask plane of {} words", file,
                                             sizeX, sizeY, capacity));

    std::uint64_t entry = 0;
    for (std::int64_t x = 0; x < sizeX; ++x) {
        for (std::int64_t y = 0; y < sizeY; ++y) {
            ++entry;
            const auto where = [&] {
                return fmt::format("{}: mask word {} of {} (cell x = {}, y = {}", file, entry, count, x, y);
            };
            if (!tokens.next(token, line))
                throw std::runtime_error(where() + ") is missing: the file ends early");
            std::int32_t word = 0;
            if (!parseInteger(token, word))
                throw std::runtime_error(
                    fmt::format("{}, line {}) is not a 32-bit decimal integer: \"{}\"", where(), line, token));
            const std::uint32_t kind = maskKind(word);
            const std::uint32_t normal = maskNormalIndex(word);
            if (normal != kMaskNoNormal) {
                if (kind == 1 && normal >= check.normalCount)
                    throw std::runtime_error(fmt::format(
                        "{}, line {}) value {} has mask kind 1 and normal index {}, but the normals file \"{}\" {}",
                        where(), line, word, normal, check.normalsPath,
                        check.normalsOpened ? fmt::format("holds {} normals", check.normalCount)
                                            : std::string("could not be opened")));
                if (kind == 3 || kind == 5 || kind == 7)
                    throw std::runtime_error(fmt::format(
                        "{}, line {}) value {} has mask kind {} with normal index {}; mask kinds 3, 5 and 7 are "
                        "defined only without a normal (index 16777215)",
                        where(), line, word, kind, normal));
            }
            words[static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(sizeX) + static_cast<std::uint64_t>(x)] =
                word;
        }
    }
    return true;
}
