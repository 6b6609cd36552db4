// The 256-entry colour tables of the colour mapping: red, green and blue in
// 0 to 1 (w is 0 and unused). `colormaps` lists them in the order viridis,
// viridis reversed, turbo (dark red to dark blue), turbo reversed (dark blue
// to dark red), plasma, plasma reversed, grayscale, then a null entry.
#pragma once

#include <imgui.h>

inline constexpr int kColormapSize = 256;

extern ImVec4 viridis[256];
extern ImVec4 viridis_reversed[256];
extern ImVec4 turbo[256];
extern ImVec4 turbo_reversed[256];
extern ImVec4 plasma[256];
extern ImVec4 plasma_reversed[256];
extern ImVec4 grayscale[256];
extern ImVec4* colormaps[8];
