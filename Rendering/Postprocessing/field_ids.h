// Field ids shared by the case file's raster fields, the command buffer's
// `selected_field` and the post-processor.
#pragma once

inline constexpr int kFieldIdCount = 7;

// The display quantity of a field id, or null for an id outside 0 to 6.
inline const char* fieldQuantityName(int id) {
    static const char* const names[kFieldIdCount] = {"density gradient", "density",    "pressure",  "temperature",
                                                     "Mach number",      "x velocity", "y velocity"};
    return id >= 0 && id < kFieldIdCount ? names[id] : nullptr;
}
