#include "cli/option_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

constexpr OptionSpec OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"chip", OptionKind::value, "chip id like as QV918A"},
    {"os_image", OptionKind::value, "os firmware"},
    {"non_android_os", OptionKind::flag, "non android os flag[option]"},
    {"output", OptionKind::value, "update.img filepath"},
};
constexpr ParserSpec PARSER = {"tolvane pack", "pack update.img tool", OPTIONS};

ParseResult parse(std::vector<std::string> words) {
    return parse_options(PARSER, words);
}

TEST(OptionParser, ValuesFlagsPrefixesAndLaterWins) {
    const ParseResult result =
        parse({"--chip=QV86", "--non", "--out", "a.img", "--output", "b.img", "--os_image", "-"});
    ASSERT_EQ(result.end, ParseEnd::parsed) << result.text;
    EXPECT_EQ(result.options["chip"], "QV86");
    EXPECT_TRUE(result.options.has("non_android_os"));
    EXPECT_EQ(result.options["output"], "b.img");
    EXPECT_EQ(result.options["os_image"], "-");
    EXPECT_FALSE(parse({}).options.has("chip"));
}

TEST(OptionParser, ValuesThatLookLikeNumbersOrCarryDashes) {
    EXPECT_EQ(parse({"--chip", "-1"}).options["chip"], "-1");
    EXPECT_EQ(parse({"--chip=-x"}).options["chip"], "-x");
    EXPECT_EQ(parse({"--chip="}).options["chip"], "");
}

TEST(OptionParser, Errors) {
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"--chip"}, "argument --chip: expected one argument"},
        {{"--chip", "--output", "x"}, "argument --chip: expected one argument"},
        {{"--chip", "-x"}, "argument --chip: expected one argument"},
        {{"--o", "x"}, "ambiguous option: --o could match --os_image, --output"},
        {{"--o=x"}, "ambiguous option: --o could match --os_image, --output"},
        {{"stray", "--bogus", "-q"}, "unrecognized arguments: stray --bogus -q"},
        {{"--non_android_os=1"}, "argument --non_android_os: ignored explicit argument '1'"},
        {{"--chip", "a", "--", "--output"}, "unrecognized arguments: --output"},
    };
    for (const auto& c : cases) {
        const ParseResult result = parse(c.words);
        ASSERT_EQ(result.end, ParseEnd::error) << c.message;
        EXPECT_TRUE(result.text.starts_with("usage: tolvane pack [-h] [--version]")) << result.text;
        EXPECT_TRUE(result.text.ends_with("\ntolvane pack: error: " + c.message + "\n"))
            << result.text;
    }
}

TEST(OptionParser, HelpAndVersionEndTheParse) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"--he"}, {"--chip", "x", "--help"}}) {
        const ParseResult result = parse(words);
        ASSERT_EQ(result.end, ParseEnd::help);
        EXPECT_NE(result.text.find("\npack update.img tool\n"), std::string::npos) << result.text;
        EXPECT_NE(result.text.find("  --chip CHIP           chip id like as QV918A\n"),
                  std::string::npos)
            << result.text;
        EXPECT_NE(result.text.find("  --non_android_os      non android os flag[option]\n"),
                  std::string::npos)
            << result.text;
    }
    const ParseResult version = parse({"--vers"});
    ASSERT_EQ(version.end, ParseEnd::version);
    EXPECT_EQ(version.text, "tolvane pack v1.1\n");
}

}  // namespace
}  // namespace tolvane
