// Readers of the boundary mask file and the boundary normals file (the mask
// word: Utils/mask_word.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Utils/mask_word.h"
#include "Utils/solver_typedefs.h"

// The normals read from a boundary normals file, with what the mask checks
// need to say where each came from.
struct BoundaryNormals {
    std::string path;
    bool opened = false;            // false: the file could not be opened (the list is empty)
    std::vector<Vec2<float>> list;  // normal i is the i-th pair of the file
    std::vector<std::size_t> lines; // line of each normal's x value
    std::string stop;               // why reading ended before the end of the file ("" when it did not)
};

// Reads "x y" pairs of decimal numbers (each rounded to float; a value too
// small for float becomes 0) until a pair cannot be read completely: the end
// of the file, a token that is not a finite number within float range, or a
// final unpaired number, which is dropped. A token is read up to a bounded
// length, so an endless stream without whitespace stops at once. Only a
// regular file is read: a path naming a FIFO, a directory or a device, and a
// read that fails, throw std::runtime_error beginning with
// "Boundary normals file "<path>"".
BoundaryNormals readBoundaryNormals(const std::string& path);

struct MaskCheck {
    unsigned nx = 0;                           // lattice width the header must match
    unsigned ny = 0;                           // lattice height the header must match
    const BoundaryNormals* normals = nullptr;  // normals available to the mask words (null: none read)
};

// Reads the mask file: a header "size_x size_y norm" (signed 64-bit integers,
// norm unused), then size_x * size_y signed 32-bit words ordered column by
// column (x outer, y inner); the word of cell (x, y) goes to words[y * size_x + x].
// The file is streamed: the header is checked before any word is read, and no
// more than the header's words (and one token past them) are read.
// Returns false when the file cannot be opened (nothing is written then).
// Only a regular file is read: a path naming a FIFO, a directory or a device,
// and a read that fails, throw std::runtime_error beginning with
// "Boundary mask file "<path>"".
// Refuses, with std::runtime_error naming the file and the first bad entry:
//   - a header that is not three integers or does not match the lattice;
//   - a word count that does not fit `capacity`;
//   - a missing word, or a token that is not a decimal 32-bit integer (one
//     optional sign);
//   - a word after the last cell;
//   - a word of kind 1 whose normal index is not below the number of normals,
//     or whose normal has zero length (x² + y² is 0 in single precision);
//   - a word of kind 3, 5 or 7 with a normal index (those kinds are defined
//     only without a normal).
bool readBoundaryMask(const std::string& path, const MaskCheck& check, std::int32_t* words, std::size_t capacity);
