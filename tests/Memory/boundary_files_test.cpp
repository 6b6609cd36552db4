// Boundary mask and normals readers: layout of the words, and the refusals
// that keep a file from driving a read or write out of bounds.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "memory/boundary_files.h"
#include "memory_test_support.h"

namespace {

using memtest::freshDir;
using memtest::writeFile;

constexpr std::int32_t kind(std::uint32_t k, std::uint32_t normal) {
    return static_cast<std::int32_t>((k << 29) | normal);
}

TEST(BoundaryFiles, MaskWordsAreColumnMajorInTheFileAndRowMajorInThePlane) {
    const std::string dir = freshDir();
    const std::string path = writeFile(dir + "mask.txt", "2 3 0\n0 1 2\n3 4 5\n");
    std::vector<std::int32_t> plane(8, -7);
    ASSERT_TRUE(readBoundaryMask(path, MaskCheck{2, 3, 0, "", false}, plane.data(), plane.size()));
    // x = 0 column first: words 0 1 2 go to (0,0) (0,1) (0,2) = indices 0, 2, 4.
    EXPECT_EQ(plane, (std::vector<std::int32_t>{0, 3, 1, 4, 2, 5, -7, -7}));
}

TEST(BoundaryFiles, MaskWordsKeepTheirBitsAndOnlyNormalsThatAreUsedAreChecked) {
    const std::string dir = freshDir();
    // Words with bit 31 set are written as negative values; bits 28-24 are not read.
    const std::vector<std::int32_t> words = {
        kind(1, 2),                     // band cell using normal 2 of 3
        kind(1, 0) | (0x1F << 24),      // band cell, ignored bits set
        kind(0, 0xFFFFFF),              // solid
        kind(7, 0xFFFFFF),              // kinds 3, 5, 7 without a normal
        kind(5, 0xFFFFFF),
        kind(2, 123456),                // nozzle chamber: index not dereferenced
        kind(0, 99),                    // fluid: index not dereferenced
        kind(6, 77),                    // even kinds with a normal are fluid
        0,
    };
    std::string text = "3 3 0\n";
    for (std::int32_t w : words) text += std::to_string(w) + " ";
    const std::string path = writeFile(dir + "mask.txt", text);
    std::vector<std::int32_t> plane(9, 0);
    ASSERT_TRUE(readBoundaryMask(path, MaskCheck{3, 3, 3, "normals.txt", true}, plane.data(), plane.size()));
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y) EXPECT_EQ(plane[y * 3 + x], words[x * 3 + y]) << x << "," << y;
    EXPECT_LT(words[3], 0);
    EXPECT_EQ(maskKind(words[3]), 7u);
    EXPECT_EQ(maskNormalIndex(words[1]), 0u);
}

TEST(BoundaryFiles, MalformedMasksAreRefusedNamingTheFileAndTheFirstBadEntry) {
    const std::string dir = freshDir();
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> expected;  // parts of the message
    };
    const std::string bandOk = std::to_string(kind(1, 1));
    const Case cases[] = {
        {"header does not match", "3 2 0\n0 0 0 0 0 0\n", {"size_x = 3, size_y = 2", "lattice 2 x 3"}},
        {"header too short", "2\n", {"header entry 2 (size_y) is missing"}},
        {"header not a number", "2 x 0\n", {"header entry 2 (size_y) on line 1", "\"x\""}},
        {"file ends early", "2 3 0\n0 0 0\n0 0\n", {"mask word 6 of 6 (cell x = 1, y = 2) is missing"}},
        {"fraction", "2 3 0\n0 0 0\n1.5 0 0\n", {"mask word 4 of 6 (cell x = 1, y = 0, line 3)", "\"1.5\""}},
        {"beyond 32 bits", "2 3 0\n0 2147483648 0 0 0 0\n", {"mask word 2 of 6", "\"2147483648\""}},
        {"text", "2 3 0\n0 0 abc 0 0 0\n", {"mask word 3 of 6", "\"abc\""}},
        {"normal index past the list", "2 3 0\n0 " + std::to_string(kind(1, 2)) + " 0 0 0 0\n",
         {"mask word 2 of 6 (cell x = 0, y = 1, line 2)", "normal index 2", "holds 2 normals"}},
        {"kind 3 with a normal", "2 3 0\n" + bandOk + " 0 0 0 " + std::to_string(kind(3, 0)) + " 0\n",
         {"mask word 5 of 6 (cell x = 1, y = 1", "mask kind 3 with normal index 0"}},
        {"kind 5 with a normal", "2 3 0\n" + std::to_string(kind(5, 1)) + " 0 0 0 0 0\n", {"mask kind 5"}},
        {"kind 7 with a normal", "2 3 0\n0 0 0 0 0 " + std::to_string(kind(7, 12)) + "\n", {"mask kind 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeFile(dir + "bad.txt", c.text);
        std::vector<std::int32_t> plane(6, 0);
        std::string message;
        try {
            readBoundaryMask(path, MaskCheck{2, 3, 2, "n.txt", true}, plane.data(), plane.size());
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(path), std::string::npos) << message;
        for (const std::string& part : c.expected) EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

TEST(BoundaryFiles, MaskCannotWritePastItsPlaneAndAMissingFileIsNotAnError) {
    const std::string dir = freshDir();
    const std::string path = writeFile(dir + "mask.txt", "4 4 0\n" + std::string(32, ' ') + "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    std::vector<std::int32_t> plane(8, 0);
    EXPECT_THROW(readBoundaryMask(path, MaskCheck{4, 4, 0, "", false}, plane.data(), plane.size()), std::runtime_error);
    EXPECT_FALSE(readBoundaryMask(dir + "absent.txt", MaskCheck{4, 4, 0, "", false}, plane.data(), plane.size()));
    // A missing normals file is named as such when a band cell needs a normal.
    const std::string band = writeFile(dir + "band.txt", "1 1 0 " + std::to_string(kind(1, 0)));
    try {
        readBoundaryMask(band, MaskCheck{1, 1, 0, "gone.txt", false}, plane.data(), plane.size());
        ADD_FAILURE() << "a band cell without normals was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"gone.txt\" could not be opened"), std::string::npos) << e.what();
    }
}

TEST(BoundaryFiles, NormalsAreReadInPairsUntilAPairIsIncomplete) {
    const std::string dir = freshDir();
    struct Case {
        const char* text;
        std::vector<std::pair<float, float>> expected;
    };
    const Case cases[] = {
        {"0.5 1 2", {{0.5f, 1.0f}}},
        {"1 2\n3 4\n", {{1, 2}, {3, 4}}},
        {"1 2 x 3 4", {{1, 2}}},
        {"-1e-3 2.5e1 7", {{-1e-3f, 25.0f}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Vec2<float>> normals{{9, 9}};
        ASSERT_TRUE(readBoundaryNormals(writeFile(dir + "n.txt", c.text), normals));
        ASSERT_EQ(normals.size(), c.expected.size());
        for (std::size_t i = 0; i < normals.size(); ++i) {
            EXPECT_EQ(normals[i].x, c.expected[i].first);
            EXPECT_EQ(normals[i].y, c.expected[i].second);
        }
    }
    std::vector<Vec2<float>> normals{{9, 9}};
    EXPECT_FALSE(readBoundaryNormals(dir + "absent.txt", normals));
    EXPECT_TRUE(normals.empty());
}

}  // namespace
