/*
 * Runs Dear ImGui and ImPlot frames with no platform back end and records each non-empty text
 * drawn through ImDrawList::AddText, with its position. The AddText wrappers append to the vector
 * that g_recording points at, then call the real function. frame() points g_recording at a local
 * vector only between NewFrame and Render, then moves that vector into texts_. find, has_prefix
 * and right_of search only the texts of the last frame, so call them after a frame. click,
 * click_text and type drive io.MousePos, io.MouseDown and typed characters across further frames,
 * each of which replaces texts_.
 */
#include "panel_harness.h"

#include <implot.h>

#include <cmath>
#include <cstring>

namespace {

// Null outside frame(), so text drawn between frames is dropped rather than written to a vector
// that no longer exists.
std::vector<panel_test::DrawnText>* g_recording = nullptr;

void record(const char* begin, const char* end, const ImVec2& pos) {
    if (!g_recording || !begin) return;
    // A null end means the text runs to its terminating NUL; a text that is empty either way is
    // not recorded.
    if (!end) end = begin + std::strlen(begin);
    if (begin == end) return;
    g_recording->push_back({std::string(begin, end), pos});
}

}  // namespace

// Both AddText overloads of Dear ImGui's draw list, wrapped at link time.
extern "C" {
// Declared only: with the linker's wrap option, the __real_ symbol resolves to the original
// AddText, while calls to AddText reach the __wrap_ function.
void __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList*, const ImFont*, float,
                                                                       const ImVec2&, ImU32, const char*,
                                                                       const char*, float, const ImVec4*);
void __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* self, const ImFont* font,
                                                                       float size, const ImVec2& pos, ImU32 col,
                                                                       const char* begin, const char* end,
                                                                       float wrap, const ImVec4* clip) {
    record(begin, end, pos);
    __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(self, font, size, pos, col, begin, end,
                                                                      wrap, clip);
}
void __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList*, const ImVec2&, ImU32, const char*, const char*);
void __wrap__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* self, const ImVec2& pos, ImU32 col,
                                                    const char* begin, const char* end) {
    record(begin, end, pos);
    __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(self, pos, col, begin, end);
}
}

namespace panel_test {

HeadlessUi::HeadlessUi() {
    ImGui::CreateContext();
    ImPlot::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1920.0f, 1600.0f);
    io.DeltaTime = 1.0f / 60.0f;
    // Maps each key index to itself.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Building the font atlas is required before ImGui::NewFrame will run; the pixels are not
    // used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

HeadlessUi::~HeadlessUi() {
    ImPlot::DestroyContext();
    ImGui::DestroyContext();
}

void HeadlessUi::frame(const Draw& draw) {
    std::vector<DrawnText> drawn;
    g_recording = &drawn;
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    // Cleared before the move, so texts from later draw calls outside a frame are not recorded.
    g_recording = nullptr;
    texts_ = std::move(drawn);
}

void HeadlessUi::frames(int n, const Draw& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
}

std::optional<ImVec2> HeadlessUi::find(const std::string& text, int nth) const {
    for (const DrawnText& drawn : texts_) {
        // nth counts down only on matches: with nth = 1, the first equal text brings it to 0 and
        // the second is returned.
        if (drawn.text == text && nth-- == 0) return drawn.pos;
    }
    return std::nullopt;
}

bool HeadlessUi::has_prefix(const std::string& prefix) const {
    for (const DrawnText& drawn : texts_)
        if (drawn.text.rfind(prefix, 0) == 0) return true;
    return false;
}

std::optional<std::string> HeadlessUi::right_of(const std::string& label) const {
    const std::optional<ImVec2> at = find(label);
    if (!at) return std::nullopt;
    const DrawnText* best = nullptr;
    for (const DrawnText& drawn : texts_) {
        // A text counts as on the label's line when its top is within 4 px of the label's top, and
        // it must start strictly to the right of the label.
        if (std::fabs(drawn.pos.y - at->y) > 4.0f || drawn.pos.x <= at->x) continue;
        if (!best || drawn.pos.x < best->pos.x) best = &drawn;
    }
    return best ? std::optional<std::string>(best->text) : std::nullopt;
}

// Press and release fall on separate frames because ImGui detects a click from the change in
// button state between frames.
void HeadlessUi::click(ImVec2 at, const Draw& draw, int button) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(draw);
    io.MouseDown[button] = true;
    frame(draw);
    io.MouseDown[button] = false;
    frame(draw);
    frame(draw);  // popups opened or closed by the click settle
}

bool HeadlessUi::click_text(const std::string& text, const Draw& draw, int nth, int button) {
    const std::optional<ImVec2> at = find(text, nth);
    if (!at) return false;
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    // Aims at half the text's width, capped at 20 px, and half the font height down. A 100 px text
    // at (10, 50) with a 13 px font is clicked at (30, 56.5).
    click(ImVec2(at->x + std::fmin(size.x * 0.5f, 20.0f), at->y + ImGui::GetFontSize() * 0.5f), draw, button);
    return true;
}

void HeadlessUi::type(const char* chars, const Draw& draw) {
    // The characters are queued in io and consumed by the widget with focus during the next frame.
    ImGui::GetIO().AddInputCharactersUTF8(chars);
    frame(draw);
}

}  // namespace panel_test
