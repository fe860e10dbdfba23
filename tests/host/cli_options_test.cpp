/*
 * Tests the command-line parser, which turns an argument list into options, a help request, or a
 * one-line error. The helper `parsed` expects success and falls back to default options, so a
 * failing case reports through EXPECT instead of reading an empty optional. The tests cover the
 * defaults, both the "--name value" and "--name=value" spellings, values that look like options,
 * pairing --binary with an output format, header lines, help taking precedence, and a
 * parameterised table of rejected command lines. Each rejected line is matched by a fragment of
 * its error text.
 */
#include "cli_options.h"

#include <gtest/gtest.h>

namespace {

using Arguments = std::vector<std::string>;

// On a parse failure the EXPECT logs the error and default CliOptions come back, so the caller's
// own checks run against defaults and usually fail as well.
cli::CliOptions parsed(const Arguments& arguments) {
    const cli::ParsedCommandLine result = cli::parseCommandLine(arguments);
    EXPECT_TRUE(result.options) << result.error;
    return result.options.value_or(cli::CliOptions{});
}

TEST(CliOptions, DefaultsWithJustAUrl) {
    const cli::CliOptions options = parsed({"ws://localhost:9000/x"});
    EXPECT_EQ(options.url.host, "localhost");
    EXPECT_EQ(options.url.port, 9000);
    EXPECT_EQ(options.format, cli::OutputFormat::Text);
    EXPECT_TRUE(options.sends.empty());
    EXPECT_FALSE(options.expectedMessages);
    EXPECT_FALSE(options.timeout);
    EXPECT_TRUE(options.libraryPath.empty());
    EXPECT_EQ(options.maxMessageBytes, cli::defaultMaxMessageBytes);
}

// The two spellings mix freely and repeated --send values keep their order; --timeout is read in
// seconds, so 2.5 becomes 2500 milliseconds.
TEST(CliOptions, EveryOptionInBothSpellings) {
    const cli::CliOptions options =
        parsed({"--send", "one", "--send=two", "--expect", "3", "--timeout=2.5", "--hex",
                "--library", "/tmp/lib.so", "--max-size=100", "ws://h/"});
    EXPECT_EQ(options.sends, (Arguments{"one", "two"}));
    EXPECT_EQ(options.expectedMessages, 3);
    EXPECT_EQ(options.timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(options.format, cli::OutputFormat::Hex);
    EXPECT_EQ(options.libraryPath, "/tmp/lib.so");
    EXPECT_EQ(options.maxMessageBytes, 100u);
}

// The argument after --send is taken whole even when it looks like an option. So "--hex" here is a
// message, and only the later --raw sets the format. After "--" the next argument is the URL. An
// empty --send value and --expect 0 are both accepted.
TEST(CliOptions, ValuesMayLookLikeOptionsAndTextAfterDoubleDashIsTheUrl) {
    const cli::CliOptions options = parsed({"--send", "--hex", "--raw", "--", "ws://h/"});
    EXPECT_EQ(options.sends, Arguments{"--hex"});
    EXPECT_EQ(options.format, cli::OutputFormat::Raw);
    EXPECT_EQ(parsed({"--send", "", "--expect", "0", "ws://h"}).expectedMessages, 0);
}

// --binary alone is rejected by the table below; with --hex or --raw it is accepted in either
// order, and the chosen format is kept.
TEST(CliOptions, BinaryGoesWithAFormSafeForAnyBytes) {
    EXPECT_FALSE(parsed({"ws://h/"}).binary);
    EXPECT_TRUE(parsed({"--binary", "--raw", "ws://h/"}).binary);
    EXPECT_EQ(parsed({"--hex", "--binary", "ws://h/"}).format, cli::OutputFormat::Hex);
}

// A value holding CR LF is refused rather than split, so each --header adds exactly one header
// line.
TEST(CliOptions, HeadersAreKeptInOrderOneLineEach) {
    EXPECT_EQ(parsed({"--header", "A: 1", "--header=B: 2", "ws://h/"}).headers,
              (Arguments{"A: 1", "B: 2"}));
    EXPECT_TRUE(parsed({"ws://h/"}).headers.empty());
    const cli::ParsedCommandLine split =
        cli::parseCommandLine({"--header", "A: 1\r\nB: 2", "ws://h/"});
    EXPECT_FALSE(split.options);
    EXPECT_NE(split.error.find("--header takes one"), std::string::npos) << split.error;
}

// Help is reported whatever its position and even beside an invalid URL, and no options are
// returned alongside it.
TEST(CliOptions, HelpWinsOverEverythingElse) {
    for (const Arguments& arguments :
         {Arguments{"--help"}, Arguments{"-h", "not-a-url"}, Arguments{"ws://h/", "--help"}}) {
        const cli::ParsedCommandLine result = cli::parseCommandLine(arguments);
        EXPECT_TRUE(result.helpRequested);
        EXPECT_FALSE(result.options);
    }
}

struct BadCommandLine {
    Arguments arguments;
    const char* reason;
};

// Prints each row's arguments in quotes, so a failing row is named by its command line in gtest's
// output.
void PrintTo(const BadCommandLine& commandLine, std::ostream* out) {
    for (const std::string& argument : commandLine.arguments) *out << "'" << argument << "' ";
}

class CliOptionsRejects : public testing::TestWithParam<BadCommandLine> {};

// Every rejection yields neither options nor help, and its error contains the row's reason on a
// single line.
TEST_P(CliOptionsRejects, WithOneLineNamingTheProblem) {
    const cli::ParsedCommandLine result = cli::parseCommandLine(GetParam().arguments);
    EXPECT_FALSE(result.options);
    EXPECT_FALSE(result.helpRequested);
    EXPECT_NE(result.error.find(GetParam().reason), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
}

// The --expect rows reject a negative value, trailing junk, and a count too large to hold. The
// --timeout rows reject zero, exponent notation, a lone dot, and 86401. "--library=" with an empty
// path is rejected too.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOptionsRejects,
    testing::Values(BadCommandLine{{}, "no URL"}, BadCommandLine{{"--hex"}, "no URL"},
                    BadCommandLine{{"ws://a/", "ws://b/"}, "more than one URL"},
                    BadCommandLine{{"http://a/"}, "bad URL 'http://a/'"},
                    BadCommandLine{{"--frobnicate", "ws://a/"}, "unknown option '--frobnicate'"},
                    BadCommandLine{{"ws://a/", "--send"}, "--send needs a value"},
                    BadCommandLine{{"--hex", "--raw", "ws://a/"}, "cannot be combined"},
                    BadCommandLine{{"--hex=1", "ws://a/"}, "takes no value"},
                    BadCommandLine{{"--binary", "ws://a/"}, "--binary needs --hex or --raw"},
                    BadCommandLine{{"--binary=1", "--raw", "ws://a/"}, "takes no value"},
                    BadCommandLine{{"--expect", "-1", "ws://a/"}, "--expect needs"},
                    BadCommandLine{{"--expect", "2x", "ws://a/"}, "--expect needs"},
                    BadCommandLine{{"--expect", "99999999999", "ws://a/"}, "--expect needs"},
                    BadCommandLine{{"--timeout", "0", "ws://a/"}, "--timeout needs"},
                    BadCommandLine{{"--timeout", "1e3", "ws://a/"}, "--timeout needs"},
                    BadCommandLine{{"--timeout", ".", "ws://a/"}, "--timeout needs"},
                    BadCommandLine{{"--timeout", "86401", "ws://a/"}, "--timeout needs"},
                    BadCommandLine{{"--max-size", "0", "ws://a/"}, "--max-size needs"},
                    BadCommandLine{{"--library=", "ws://a/"}, "--library needs a path"}));

}  // namespace
