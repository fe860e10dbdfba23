// The option text WsOpen takes: what each row sets, and that a refused text creates nothing.
#include "bridge/connection_options.h"

#include "tests/fake/family_fixture.h"

namespace {

using wsbridge::ConnectionOptions;

// expected holds the options a text must yield; nullopt means parseConnectionOptions refuses it.
struct Row {
    const char16_t* text;
    std::optional<ConnectionOptions> expected;  // nullopt: refused
};

// Builds an expected value from the family defaults with one change, so each row states only what
// its text alters.
ConnectionOptions with(void (*change)(ConnectionOptions&)) {
    ConnectionOptions options = wsbridge::familyDefaults();
    change(options);
    return options;
}

// Compares the five option fields one by one.
bool same(const ConnectionOptions& a, const ConnectionOptions& b) {
    return a.keepBinary == b.keepBinary && a.maxMessageSize == b.maxMessageSize &&
           a.setPingOptions == b.setPingOptions && a.pingIntervalMs == b.pingIntervalMs &&
           a.pingTimeoutMs == b.pingTimeoutMs;
}

const ConnectionOptions defaults = wsbridge::familyDefaults();

// Accepted rows show that null, empty and lone separators give the defaults, spaces around names,
// values and ';' are skipped, and leading zeros are read; refused rows cover bad values, case,
// duplicates, signs, other bases, values above 2147483647, unknown names, ',' as a separator and a
// tab.
const Row rows[] = {
    {nullptr, defaults},
    {u"", defaults},
    {u";", defaults},
    {u" ; ;", defaults},
    {u"binary=1", with([](ConnectionOptions& o) { o.keepBinary = true; })},
    {u"  binary  =  1  ;", with([](ConnectionOptions& o) { o.keepBinary = true; })},
    {u"binary=0;max_message_size=0", with([](ConnectionOptions& o) { o.maxMessageSize = 0; })},
    {u"max_message_size=2147483647",
     with([](ConnectionOptions& o) { o.maxMessageSize = 2147483647; })},
    {u"max_message_size=007", with([](ConnectionOptions& o) { o.maxMessageSize = 7; })},
    {u"ping_interval_ms=0;ping_timeout_ms=1", with([](ConnectionOptions& o) {
         o.pingIntervalMs = 0;
         o.pingTimeoutMs = 1;
     })},
    // Refused.
    {u"binary=2", std::nullopt},
    {u"binary=", std::nullopt},
    {u"binary", std::nullopt},
    {u"=1", std::nullopt},
    {u"Binary=1", std::nullopt},
    {u"binary=1;binary=1", std::nullopt},
    {u"binary=+1", std::nullopt},
    {u"binary=-0", std::nullopt},
    {u"binary=1 1", std::nullopt},
    {u"binary=0x1", std::nullopt},
    {u"binary=\x0661", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
    {u"max_message_size=2147483648", std::nullopt},
    {u"max_message_size=99999999999999999999", std::nullopt},
    {u"ping_interval_ms=1.5", std::nullopt},
    {u"ping_timeout=1", std::nullopt},
    {u"binary=1;;bogus=1", std::nullopt},
    {u"binary=1,max_message_size=1", std::nullopt},
    {u"binary\t=1", std::nullopt},
};

TEST(ConnectionOptionsTest, EachRowParsesOrIsRefused) {
    for (const Row& row : rows) {
        // Narrows each UTF-16 unit to a char for the trace label; a null text is labelled "null".
        SCOPED_TRACE(row.text ? std::string(row.text,
                                            row.text + std::char_traits<char16_t>::length(row.text))
                              : "null");
        const auto parsed = wsbridge::parseConnectionOptions(row.text);
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (parsed) {
            EXPECT_TRUE(same(*parsed, *row.expected));
        }
    }
}

class RefusedOpenTest : public FamilyTest {};

TEST_F(RefusedOpenTest, ARefusedOptionTextOrHeaderCreatesNothing) {
    fake().reset(fake::Script{});
    for (const Row& row : rows) {
        if (row.expected) continue;
        // open returns 0 for every refused text.
        EXPECT_EQ(open(u"a.test", row.text), 0);
    }
    // A Host header among the extra headers is refused as well, and no refusal makes any transport
    // call.
    EXPECT_EQ(open(u"a.test", nullptr, u"Host: elsewhere"), 0) << "a header it writes itself";
    EXPECT_TRUE(fake().record().calls.empty()) << "no transport call";
    // The next id given out follows the last one given: refusals took none.
    const std::int32_t first = open(u"a.test");
    const std::int32_t second = open(u"b.test");
    EXPECT_EQ(second, first + 1);
}

}  // namespace
