// SPDX-License-Identifier: MIT
#include "format/chip_code.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

// Checks the conversion between chip names such as QV86 and their 32-bit stored codes, in both
// directions. code_of wraps one name as the list of values that convert_chip takes, and an empty
// optional stands for a refused name. The earlier tests pin single codes and names by hand. The
// last one sends a large set of models through convert_chip, chip_name and convert_chip again and
// compares the codes.
std::optional<ChipCode> code_of(const std::string& name) {
    const std::vector<std::string> values = {name};
    return convert_chip(values);
}

TEST(ChipCode, FamilyTableInAnyLetterCase) {
    const struct {
        const char* model;
        ChipCode code;
    } rows[] = {{"73", 0x10},   {"74", 0x20}, {"746k", 0x21}, {"flax", 0x30}, {"75", 0x50},
                {"758k", 0x51}, {"86", 0x60}, {"86m", 0x61},  {"87", 0x70},   {"88", 0x80}};
    for (const auto& row : rows) {
        std::string upper = row.model;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The prefix may mix letter cases, so each row is tried with all four spellings, and with
        // the model both as written and in upper case.
        for (const std::string prefix : {"QV", "qv", "Qv", "qV"}) {
            EXPECT_EQ(code_of(prefix + row.model), row.code) << prefix << row.model;
            EXPECT_EQ(code_of(prefix + upper), row.code) << prefix << upper;
        }
    }
}

// Up to four characters fill the code from its highest byte, and unused low bytes stay zero: 99
// gives 0x39, 0x39 and two zero bytes, so 0x39390000. Letter case is kept here, so 947T ends in
// 0x54 and 947t in 0x74.
TEST(ChipCode, OtherModelsPackTheirCharactersFromTheTop) {
    EXPECT_EQ(code_of("QV918A"), 0x39313841u);
    EXPECT_EQ(code_of("QV99"), 0x39390000u);
    EXPECT_EQ(code_of("QV123"), 0x31323300u);
    EXPECT_EQ(code_of("QV947T"), 0x39343754u);
    EXPECT_EQ(code_of("QV947t"), 0x39343774u);
}

TEST(ChipCode, RefusedNames) {
    for (const char* name : {"", "QV9", "QV12345", "XY86", "QVBIRCH", "QVQUILL", "QVHERON",
                             "QVMARLIN", "Q V86", "QV\xC3\xA9"}) {
        EXPECT_EQ(code_of(name), std::nullopt) << name;
    }
}

TEST(ChipCode, ValuesAreJoinedIntoOneName) {
    const std::vector<std::string> parts = {"QV", "86"};
    EXPECT_EQ(convert_chip(parts), QV86_DEVICE);
}

TEST(ChipCode, NamesOfStoredCodes) {
    EXPECT_EQ(chip_name(0x60), "QV86");
    EXPECT_EQ(chip_name(0x30), "QVFLAX");
    EXPECT_EQ(chip_name(0x21), "QV746K");
    EXPECT_EQ(chip_name(0x39313841), "QV918A");
    EXPECT_EQ(chip_name(0x39343774), "QV947t");
    EXPECT_EQ(chip_name(0x39390000), "QV99");
    EXPECT_EQ(chip_name(0), std::nullopt);
    EXPECT_EQ(chip_name(0x39000000), std::nullopt);  // one character is no model
    EXPECT_EQ(chip_name(0x39003900), std::nullopt);  // a gap between characters
    EXPECT_EQ(chip_name(0x39390001), std::nullopt);  // not printable
    EXPECT_EQ(chip_name(-1), std::nullopt);
    // Packed characters that spell a family name give the family's code, not this one.
    EXPECT_EQ(chip_name(0x38360000), std::nullopt);  // "86"
    EXPECT_EQ(chip_name(0x666c6178), std::nullopt);  // "flax"
    EXPECT_EQ(chip_name(0x464c4158), std::nullopt);  // "FLAX"
    EXPECT_EQ(chip_name(0x38366d00), std::nullopt);  // "86m"
}

// chip_name undoes convert_chip: every model of two or three printable characters, and every
// family, names its code again.
TEST(ChipCode, NamesGiveTheirCodesBack) {
    std::vector<std::string> models;
    // 0x20 to 0x7E are the 95 printable ASCII characters, so the loops yield 95 * 95 = 9025 models
    // of two characters and 857375 of three.
    for (int a = 0x20; a < 0x7F; ++a) {
        for (int b = 0x20; b < 0x7F; ++b) {
            models.push_back({static_cast<char>(a), static_cast<char>(b)});
            for (int c = 0x20; c < 0x7F; ++c) {
                models.push_back(
                    {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
            }
        }
    }
    for (const ChipFamily& family : CHIP_FAMILIES) {
        models.emplace_back(family.model);
    }
    for (const std::string& model : models) {
        const auto code = code_of("QV" + model);
        if (!code) {
            continue;  // the four families whose names are too long
        }
        const auto name = chip_name(static_cast<std::int32_t>(*code));
        ASSERT_TRUE(name) << model;
        // Codes are compared, not names, because a family code does not keep the letter case it
        // came from: 746k gives 0x21, which is named QV746K.
        EXPECT_EQ(code_of(*name), code) << model;
    }
}

}  // namespace
}  // namespace tolvane
