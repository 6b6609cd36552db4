// Legacy VTK files from the host field stack: exact bytes, chunked values,
// spacing notation, and failures that leave no partial file.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "Simulation/Solver/src/FieldWriters.h"
#include "snapshot_test_support.h"

namespace {

using namespace snaptest;

// Writes each float's IEEE bits most significant byte first, four bytes per value; for example,
// 1.0f gives 3F 80 00 00.
std::string bigEndian(std::initializer_list<float> values) {
    std::string out;
    for (float v : values) {
        const auto w = std::bit_cast<std::uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((w >> shift) & 0xFF));
    }
    return out;
}

class Vtk : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        // Round scale factors: density 4 * 0.25 = 1, velocities sqrt(3 * 300) = 30, temperature 300.
        config->params.variables[Density] = 0.25;
        config->params.variables[GasConstant] = 3.0;
        config->params.variables[Temperature] = 300.0;
        // With dx = 0.5 the header's SPACING line reads "0.5 0.5 1.0".
        config->params.dx = 0.5;
    }
};

TEST_F(Vtk, ThreeByTwoFileIsExact) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> stack(7 * 6);
    for (int p = 0; p < 7; ++p)
        for (int i = 0; i < 6; ++i) stack[p * 6 + i] = 0.5 * p + i;
    // Cell (2, 1) is flat index 1 * 3 + 2 = 5; its NaN is written as 0, as is Mach's NaN at index
    // 3.
    stack[2 * 6 + 5] = nan;  // density of cell (2, 1)
    stack[5 * 6 + 0] = 1.0;  // temperature of cell (0, 0)
    stack[1 * 6 + 3] = nan;  // plane 1 of cell (0, 1)
    fieldio::exportAsVTK<double>(dir + "f.vtk", stack.data(), 3, 2, 7, *config);

    std::string expected =
        "# vtk DataFile Version 3.0\nSimulation Fields\nBINARY\nDATASET STRUCTURED_POINTS\n"
        "DIMENSIONS 3 2 1\nORIGIN 0.0 0.0 0.0\nSPACING 0.5 0.5 1.0\n\nPOINT_DATA 6\n";
    expected += "SCALARS density float 1\nLOOKUP_TABLE default\n" + bigEndian({1, 2, 3, 4, 5, 0}) + "\n";
    expected += "SCALARS vx float 1\nLOOKUP_TABLE default\n" + bigEndian({45, 75, 105, 135, 165, 195}) + "\n";
    expected += "SCALARS vy float 1\nLOOKUP_TABLE default\n" + bigEndian({60, 90, 120, 150, 180, 210}) + "\n";
    expected += "SCALARS temperature float 1\nLOOKUP_TABLE default\n";
    expected += std::string("\x43\x96\x00\x00", 4) + bigEndian({1050, 1350, 1650, 1950, 2250}) + "\n";
    expected += "SCALARS pressure float 1\nLOOKUP_TABLE default\n" + bigEndian({0, 1, 2, 3, 4, 5}) + "\n";
    expected += "SCALARS Mach float 1\nLOOKUP_TABLE default\n" + bigEndian({0.5, 1.5, 2.5, 0, 4.5, 5.5}) + "\n";
    EXPECT_EQ(readFile(dir + "f.vtk"), expected);
    // Only f.vtk is added to the folder, so no temporary file is left after a write.
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"Runtime.log", "events.log", "f.vtk", "logs"}));
}

TEST_F(Vtk, SpacingUsesTheStreamsDefaultNotation) {
    const std::vector<float> stack(6 * 4, 1.0f);
    // The spacing follows the stream's default six-significant-digit notation and switches to an
    // exponent for 1e-5, while the third value stays the literal "1.0".
    for (const auto& [dx, text] : std::vector<std::pair<double, std::string>>{
             {1e-4, "SPACING 0.0001 0.0001 1.0\n"}, {1e-5, "SPACING 1e-05 1e-05 1.0\n"},
             {0.123456789, "SPACING 0.123457 0.123457 1.0\n"}, {2.0, "SPACING 2 2 1.0\n"}}) {
        config->params.dx = dx;
        fieldio::exportAsVTK<float>(dir + "s.vtk", stack.data(), 2, 2, 6, *config);
        EXPECT_NE(readFile(dir + "s.vtk").find(text), std::string::npos) << text;
    }
}

// More values than one write chunk (1,048,576): the second chunk continues
// where the first ended.
TEST_F(Vtk, PlanesLongerThanOneChunkAreWrittenWhole) {
    // nx * ny = 1,049,600 values, which is 1,024 more than one chunk, so the second chunk holds
    // the last 1,024.
    const std::uint64_t nx = 1025, ny = 1024, n = nx * ny;
    std::vector<float> stack(6 * n);
    // Only the temperature plane is filled; i % 4096 keeps every scaled value exact in float.
    for (std::uint64_t i = 0; i < n; ++i) stack[5 * n + i] = static_cast<float>(i % 4096);
    fieldio::exportAsVTK<float>(dir + "big.vtk", stack.data(), nx, ny, 6, *config);
    const std::string file = readFile(dir + "big.vtk");
    const std::string head = "SCALARS temperature float 1\nLOOKUP_TABLE default\n";
    const auto at = file.find(head);
    ASSERT_NE(at, std::string::npos);
    const std::string data = file.substr(at + head.size(), 4 * n + 1);
    ASSERT_EQ(data.size(), 4 * n + 1);
    EXPECT_EQ(data.back(), '\n');
    // Checks the first value, the last value of the first chunk, the first value of the second
    // chunk, and the final value.
    for (std::uint64_t i : {std::uint64_t{0}, std::uint64_t{1048575}, std::uint64_t{1048576}, n - 1})
        EXPECT_EQ(data.substr(4 * i, 4), bigEndian({300.0f * static_cast<float>(i % 4096)})) << i;
    // Expected size is the header up to the first SCALARS, plus for each of the six fields its
    // header, 4n data bytes and a newline.
    std::uint64_t size = file.find("SCALARS density");
    for (const char* name : {"density", "vx", "vy", "temperature", "pressure", "Mach"})
        size += fmt::format("SCALARS {} float 1\nLOOKUP_TABLE default\n", name).size() + 4 * n + 1;
    EXPECT_EQ(file.size(), size);
}

TEST_F(Vtk, FailuresRemoveThePartialFileAndKeepAnEarlierOne) {
    const std::vector<float> stack(6 * 4, 2.0f);
    fieldio::exportAsVTK<float>(dir + "keep.vtk", stack.data(), 2, 2, 6, *config);
    const std::string before = readFile(dir + "keep.vtk");
    std::filesystem::create_directory(dir + "folder.vtk");
    struct Row {
        const char* what;
        std::string file;
        const float* data;
        std::uint64_t planes;
        const char* cause;
    };
    // The four rows are a stack declared with 5 planes, a missing parent folder, a directory at
    // the target path, and a null stack.
    for (const Row& row : {Row{"five planes", dir + "keep.vtk", stack.data(), 5, "holds 5 planes"},
                           Row{"missing folder", dir + "none/x.vtk", stack.data(), 6, "does not exist"},
                           Row{"target is a folder", dir + "folder.vtk", stack.data(), 6, "cannot replace"},
                           Row{"no stack", dir + "keep.vtk", nullptr, 6, "no field stack"}}) {
        SCOPED_TRACE(row.what);
        try {
            fieldio::exportAsVTK<float>(row.file, row.data, 2, 2, row.planes, *config);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("VTK file \"" + row.file + "\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.cause), std::string::npos) << e.what();
        }
        // After each failure the earlier keep.vtk is byte-identical, and listDir shows no leftover
        // partial or temporary file.
        EXPECT_EQ(readFile(dir + "keep.vtk"), before);
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"Runtime.log", "events.log", "folder.vtk", "keep.vtk", "logs"}));
    }
}

TEST_F(Vtk, ShortWriteIsReportedAndRemoved) {
    const std::vector<float> stack(6 * 64 * 64, 2.0f);
    // Written with 2 x 2 cells before the limit exists, so this file fits.
    fieldio::exportAsVTK<float>(dir + "keep.vtk", stack.data(), 2, 2, 6, *config);
    const std::string before = readFile(dir + "keep.vtk");
    {
        // 64 x 64 x 6 floats far exceed 4096 bytes, so the write runs into the limit; the limit's
        // scope ends before the file is read back.
        FileSizeLimit limit(4096);
        try {
            fieldio::exportAsVTK<float>(dir + "keep.vtk", stack.data(), 64, 64, 6, *config);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("short write"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(readFile(dir + "keep.vtk"), before);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"Runtime.log", "events.log", "keep.vtk", "logs"}));
}

}  // namespace
