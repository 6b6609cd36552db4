// Readers of the boundary mask file and the boundary normals file.
//
// Mask word: bits 31-29 the cell kind, bits 23-0 the index of the cell's normal
// in the normals list, 0xFFFFFF meaning no normal; bits 28-24 are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "solver_typedefs.h"

inline constexpr std::uint32_t kMaskNoNormal = 0xFFFFFFu;

inline constexpr std::uint32_t maskKind(std::int32_t word) { return static_cast<std::uint32_t>(word) >> 29; }
inline constexpr std::uint32_t maskNormalIndex(std::int32_t word) { return static_cast<std::uint32_t>(word) & 0xFFFFFFu; }

// Reads "x y" pairs of floats until a pair cannot be read completely (end of
// file, a token that is not a number, or a final unpaired number, which is
// dropped). Returns false (and an empty list) when the file cannot be opened.
bool readBoundaryNormals(const std::string& path, std::vector<Vec2<float>>& normals);

struct MaskCheck {
    unsigned nx = 0;                  // lattice width the header must match
    unsigned ny = 0;                  // lattice height the header must match
    std::size_t normalCount = 0;      // normals available to the mask words
    std::string normalsPath;          // for messages
    bool normalsOpened = false;       // for messages
};

// Reads the mask file: a header "size_x size_y norm" (signed 64-bit integers,
// norm unused), then size_x * size_y signed 32-bit words ordered column by
// column (x outer, y inner); the word of cell (x, y) goes to words[y * size_x + x].
// Returns false when the file cannot be opened (nothing is written then).
// Refuses, with std::runtime_error naming the file and the first bad entry:
//   - a header that is not three integers or does not match the lattice;
//   - a word count that does not fit `capacity`;
//   - a missing word, or a token that is not a decimal 32-bit integer;
//   - a word of kind 1 whose normal index is not below normalCount;
//   - a word of kind 3, 5 or 7 with a normal index (those kinds are defined
//     only without a normal).
bool readBoundaryMask(const std::string& path, const MaskCheck& check, std::int32_t* words, std::size_t capacity);
