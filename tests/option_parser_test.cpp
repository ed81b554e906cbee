// SPDX-License-Identifier: MIT
#include "cli/option_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

// Checks the command-line parser against two option tables, one that takes no positional words and
// one that collects them. Each test hands a list of words to parse_options and looks first at how
// the parse ended. The text is then compared for errors, help and version, and the options for a
// completed parse. The helper parse is bound to the first table, so a word that belongs to no
// option is an error there.
constexpr OptionDefinition OPTIONS[] = {
    {"version", OptionKind::version, ""},
    {"chip", OptionKind::value, "chip id like as QV918A"},
    {"os_image", OptionKind::value, "os firmware"},
    {"non_android_os", OptionKind::flag, "non android os flag[option]"},
    {"output", OptionKind::value, "update.img filepath"},
};
constexpr ParserDefinition PARSER = {"tolvane pack", "pack update.img tool", OPTIONS};

ParseResult parse(std::vector<std::string> words) {
    return parse_options(PARSER, words);
}

TEST(OptionParser, ValuesFlagsPrefixesAndLaterWins) {
    // A shortened name is accepted when it begins exactly one name in the table: --out leaves only
    // output, because os_image starts with os. The lone dash counts as a value, and the second
    // --output replaces a.img with b.img.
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
    // A separate word such as -1 is taken as the value although it starts with a dash, while -x in
    // the same place is refused (see Errors). Joined with an equals sign, -x is accepted too.
    EXPECT_EQ(parse({"--chip", "-1"}).options["chip"], "-1");
    EXPECT_EQ(parse({"--chip=-x"}).options["chip"], "-x");
    EXPECT_EQ(parse({"--chip="}).options["chip"], "");
}

TEST(OptionParser, Errors) {
    // After the -- word nothing is read as an option, so --output is reported as unrecognized
    // there although the table holds it. Unrecognized words are gathered into one message in the
    // order given.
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
        // The newline in front of the program name pins the error to a line of its own behind the
        // usage.
        EXPECT_TRUE(result.text.ends_with("\ntolvane pack: error: " + c.message + "\n"))
            << result.text;
    }
}

TEST(OptionParser, HelpAndVersionEndTheParse) {
    // The last case shows that help ends the parse even after another option was read completely.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"--he"}, {"--chip", "x", "--help"}}) {
        const ParseResult result = parse(words);
        ASSERT_EQ(result.end, ParseEnd::help);
        EXPECT_NE(result.text.find("\npack update.img tool\n"), std::string::npos) << result.text;
        // The help texts start in column 24: 13 characters of option and 11 spaces here, 18 and 6
        // for --non_android_os.
        EXPECT_NE(result.text.find("  --chip CHIP           chip id like as QV918A\n"),
                  std::string::npos)
            << result.text;
        EXPECT_NE(result.text.find("  --non_android_os      non android os flag[option]\n"),
                  std::string::npos)
            << result.text;
    }
    const ParseResult version = parse({"--vers"});
    ASSERT_EQ(version.end, ParseEnd::version);
    EXPECT_EQ(version.text, "tolvane pack v1.2\n");
}

constexpr OptionDefinition VERIFY_OPTIONS[] = {
    {"jobs", OptionKind::value, "images checked at the same time"},
    {"json", OptionKind::flag, "one JSON object per image"},
};
// The two extra strings name the positional words and describe them; they lead to the IMAGE parts
// of the usage and the help.
constexpr ParserDefinition VERIFY_PARSER = {"tolvane verify", "check update images", VERIFY_OPTIONS,
                                            "IMAGE", "update images to check"};

TEST(OptionParser, PositionalWordsInOrder) {
    // --jo is enough for jobs because json differs in its second letter. Of two -- words the first
    // is dropped and the later one is kept as a positional word. An empty command line also ends
    // as parsed, so the parser itself demands no IMAGE.
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> positionals;
        std::optional<std::string> jobs;
    } cases[] = {
        {{"a.img", "b.img"}, {"a.img", "b.img"}, std::nullopt},
        {{"a.img", "--jobs", "3", "b.img", "--json", "c.img"}, {"a.img", "b.img", "c.img"}, "3"},
        {{"--jobs=2", "-", "-1"}, {"-", "-1"}, "2"},
        {{"x", "--", "--json", "-h", "--"}, {"x", "--json", "-h", "--"}, std::nullopt},
        {{"--jo", "4"}, {}, "4"},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const ParseResult result = parse_options(VERIFY_PARSER, c.words);
        ASSERT_EQ(result.end, ParseEnd::parsed) << result.text;
        EXPECT_EQ(result.options.positionals, c.positionals);
        EXPECT_EQ(result.options["jobs"], c.jobs);
    }
    // A dash followed by a letter is still refused as a positional word, whereas - and -1 passed
    // above.
    const ParseResult option_like = parse_options(VERIFY_PARSER, {{"a.img", "-x", "--bogus"}});
    ASSERT_EQ(option_like.end, ParseEnd::error);
    EXPECT_TRUE(
        option_like.text.ends_with("\ntolvane verify: error: unrecognized arguments: -x --bogus\n"))
        << option_like.text;
    EXPECT_TRUE(parse({"a", "--", "b"}).text.ends_with("unrecognized arguments: a b\n"));
}

TEST(OptionParser, PositionalWordsInUsageAndHelp) {
    const ParseResult help = parse_options(VERIFY_PARSER, {{"--help"}});
    ASSERT_EQ(help.end, ParseEnd::help);
    EXPECT_TRUE(help.text.starts_with(
        "usage: tolvane verify [-h] [--jobs JOBS] [--json] IMAGE [IMAGE ...]\n\n"
        "check update images\n\n"
        "positional arguments:\n"
        "  IMAGE                 update images to check\n\n"
        "options:\n"))
        << help.text;
    EXPECT_EQ(parser_error(VERIFY_PARSER, "x"),
              "usage: tolvane verify [-h] [--jobs JOBS] [--json] IMAGE [IMAGE ...]\n"
              "tolvane verify: error: x\n");
}

}  // namespace
}  // namespace tolvane
