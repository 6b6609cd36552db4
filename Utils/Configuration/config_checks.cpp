#include "Utils/Configuration/config_checks.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <vector>

namespace config_detail {

namespace {

// Thrown by the handler to end the pass at a fault.
struct PassEnded {};

// Follows the parser's events (aliases are not expanded, so a recursive or
// exponentially aliased file costs no more than its text): records the first
// scalar key that repeats within one mapping of the first document, and ends
// the pass at the first node past the node limit, the first collection past
// the depth limit, or the start of a second document.
class TextChecker final : public YAML::EventHandler {
public:
    YamlTextCheck found;

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (++documents_ > 1) {
            found.secondDocumentLine = lineOf(mark);
            throw PassEnded{};
        }
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
        node(mark, &value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        collection(mark, false);
    }
    void OnSequenceEnd() override { frames_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        collection(mark, true);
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

    static std::size_t lineOf(const YAML::Mark& mark) { return static_cast<std::size_t>(mark.line) + 1; }

    void collection(const YAML::Mark& mark, bool isMap) {
        node(mark, nullptr);
        if (frames_.size() >= kMaxYamlDepth) {
            found.tooDeepAtLine = lineOf(mark);
            throw PassEnded{};
        }
        frames_.push_back(Frame(isMap));
    }

    // A node begins (a scalar, null or alias, or the start of a collection).
    void node(const YAML::Mark& mark, const std::string* scalar) {
        if (++nodes_ > kMaxYamlNodes) {
            found.tooManyNodes = true;
            throw PassEnded{};
        }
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
        if (!scalar || !found.duplicate.empty()) return;
        const auto [it, inserted] = f.lines.emplace(*scalar, lineOf(mark));
        if (!inserted)
            found.duplicate = fmt::format("key {} appears twice (lines {} and {})", escaped(path()), it->second,
                                          lineOf(mark));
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
    std::size_t nodes_ = 0;
    int documents_ = 0;
};

}  // namespace

YamlTextCheck checkYamlText(std::istream& in) {
    YAML::Parser parser(in);
    TextChecker checker;
    try {
        while (parser.HandleNextDocument(checker)) {
        }
    } catch (const PassEnded&) {
    }
    return checker.found;
}

}  // namespace config_detail
