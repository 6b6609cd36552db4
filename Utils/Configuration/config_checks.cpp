#include "Utils/Configuration/config_checks.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <vector>

namespace config_detail {

namespace {

// Follows the parser's events (aliases are not expanded, so a recursive or
// exponentially aliased file costs no more than its text) and records the first
// scalar key that repeats within one mapping.
class DuplicateKeyFinder final : public YAML::EventHandler {
public:
    std::string found;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
        node(mark, &value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node(mark, nullptr);
        frames_.push_back(Frame(false));
    }
    void OnSequenceEnd() override { frames_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node(mark, nullptr);
        frames_.push_back(Frame(true));
    }
    void OnMapEnd() override { frames_.pop_back(); }

private:
    struct Frame {
        explicit Frame(bool isMap) : map(isMap) {}
        bool map = false;
        bool atKey = true;                        // mappings alternate key, value
        std::string key = "?";                    // the key whose value is being read
        std::size_t items = 0;                    // sequences: items begun so far
        std::map<std::string, std::size_t> lines; // mappings: line of each scalar key
    };

    // A node begins (a scalar, null or alias, or the start of a collection).
    void node(const YAML::Mark& mark, const std::string* scalar) {
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        if (!f.map) {
            ++f.items;
            return;
        }
        if (!f.atKey) {
            f.atKey = true;
            return;
        }
        f.atKey = false;
        f.key = scalar ? *scalar : "?";
        if (!scalar || !found.empty()) return;
        const std::size_t line = static_cast<std::size_t>(mark.line) + 1;
        const auto [it, inserted] = f.lines.emplace(*scalar, line);
        if (!inserted) found = fmt::format("key {} appears twice (lines {} and {})", escaped(path()), it->second, line);
    }

    std::string path() const {
        std::string out;
        for (const Frame& f : frames_) {
            if (f.map) {
                if (!out.empty()) out += '.';
                out += f.key;
            } else {
                out += fmt::format("[{}]", f.items - 1);
            }
        }
        return out;
    }

    std::vector<Frame> frames_;
};

}  // namespace

std::string duplicateKeyIn(std::istream& in) {
    YAML::Parser parser(in);
    DuplicateKeyFinder finder;
    parser.HandleNextDocument(finder);
    return finder.found;
}

}  // namespace config_detail
