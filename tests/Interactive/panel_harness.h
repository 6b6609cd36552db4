// Headless Dear ImGui for the panel tests: a context with a display size and a
// built font atlas, frames run without a platform back end, input through
// io.MousePos / io.MouseDown / input characters. Widgets are found by the text
// they draw: the test program wraps ImDrawList::AddText (see CMakeLists.txt)
// and records every text of the frame with its position.
#pragma once

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace panel_test {

struct DrawnText {
    std::string text;
    ImVec2 pos;  // top-left corner
};

class HeadlessUi {
public:
    using Draw = std::function<void()>;

    HeadlessUi();
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // One frame; `texts()` then holds what it drew.
    void frame(const Draw& draw);
    void frames(int n, const Draw& draw);

    const std::vector<DrawnText>& texts() const { return texts_; }
    // The `nth` text (0 first, in drawing order) equal to `text`.
    std::optional<ImVec2> find(const std::string& text, int nth = 0) const;
    bool has(const std::string& text) const { return find(text).has_value(); }
    // Whether some text starts with `prefix`.
    bool has_prefix(const std::string& prefix) const;
    // The first text drawn to the right of `label` on its line.
    std::optional<std::string> right_of(const std::string& label) const;

    // Mouse button `button` pressed and released at `at`, then one more frame
    // so that popups it opened or closed settle; the mouse stays there.
    void click(ImVec2 at, const Draw& draw, int button = 0);
    // Clicks the middle of the first line of the `nth` text equal to `text`;
    // false when no such text was drawn in the last frame.
    bool click_text(const std::string& text, const Draw& draw, int nth = 0, int button = 0);
    // Types `chars` into the active widget, one frame.
    void type(const char* chars, const Draw& draw);

private:
    std::vector<DrawnText> texts_;
};

}  // namespace panel_test
