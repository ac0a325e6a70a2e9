// The address of --metrics and the exposition text a scrape gets.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "metrics_server.h"

namespace timbralon {
namespace {

// One row of the address table: the text given to --metrics, and the address it must parse to, or
// nullopt when the text must be refused.
struct AddressCase {
    const char* name;
    const char* text;
    std::optional<MetricsAddress> address;
};

void PrintTo(const AddressCase& row, std::ostream* out) { *out << '\'' << row.text << '\''; }

class MetricsAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(MetricsAddressTest, Parses) {
    const std::optional<MetricsAddress> parsed = TryParseMetricsAddress(GetParam().text);
    // Optional equality checks both directions. A nullopt row passes only if parsing refuses the
    // text. A value row passes only if ipv6, host and port all match.
    EXPECT_EQ(parsed, GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MetricsAddressTest,
    testing::Values(
        AddressCase{.name = "PortOnlyListensOnLoopback",
                    .text = ":9464",
                    .address = MetricsAddress{.host = "127.0.0.1", .port = 9464}},
        AddressCase{.name = "EveryInterface",
                    .text = "0.0.0.0:9464",
                    .address = MetricsAddress{.host = "0.0.0.0", .port = 9464}},
        AddressCase{.name = "AnyFreePort",
                    .text = "127.0.0.1:0",
                    .address = MetricsAddress{.host = "127.0.0.1", .port = 0}},
        AddressCase{.name = "HighestPort",
                    .text = "10.1.2.3:65535",
                    .address = MetricsAddress{.host = "10.1.2.3", .port = 65535}},
        AddressCase{.name = "Ipv6InBrackets",
                    .text = "[::1]:9464",
                    .address = MetricsAddress{.ipv6 = true, .host = "::1", .port = 9464}},
        AddressCase{.name = "Ipv6Any",
                    .text = "[::]:80",
                    .address = MetricsAddress{.ipv6 = true, .host = "::", .port = 80}},
        AddressCase{.name = "Empty", .text = "", .address = std::nullopt},
        AddressCase{.name = "NoColon", .text = "9464", .address = std::nullopt},
        AddressCase{.name = "NoPort", .text = "127.0.0.1:", .address = std::nullopt},
        AddressCase{.name = "PortBeyondRange", .text = "127.0.0.1:65536", .address = std::nullopt},
        AddressCase{.name = "NegativePort", .text = "127.0.0.1:-1", .address = std::nullopt},
        AddressCase{.name = "SignedPort", .text = "127.0.0.1:+80", .address = std::nullopt},
        AddressCase{.name = "PortWithSpace", .text = "127.0.0.1:80 ", .address = std::nullopt},
        AddressCase{.name = "HostName", .text = "localhost:9464", .address = std::nullopt},
        AddressCase{.name = "ShortIpv4", .text = "1.2.3:9464", .address = std::nullopt},
        AddressCase{.name = "Ipv4OutOfRange", .text = "256.0.0.1:9464", .address = std::nullopt},
        AddressCase{.name = "Ipv6WithoutBrackets", .text = "::1:9464", .address = std::nullopt},
        AddressCase{.name = "Ipv6WithoutPort", .text = "[::1]", .address = std::nullopt},
        AddressCase{.name = "Ipv4InBrackets", .text = "[127.0.0.1]:80", .address = std::nullopt},
        AddressCase{.name = "EmptyBrackets", .text = "[]:80", .address = std::nullopt}),
    [](const testing::TestParamInfo<AddressCase>& row) { return std::string(row.param.name); });

TEST(MetricsAddressTest, TextPutsIpv6InBrackets) {
    // The extra parentheses are needed because the commas inside the braces would otherwise split
    // the EXPECT_EQ macro's arguments.
    EXPECT_EQ((MetricsAddress{.host = "127.0.0.1", .port = 9464}.Text()), "127.0.0.1:9464");
    // Text puts an IPv6 host back in brackets, the same form the parser requires.
    EXPECT_EQ((MetricsAddress{.ipv6 = true, .host = "::1", .port = 80}.Text()), "[::1]:80");
}

// getline drops each '\n'. A last line without one is still kept, and a trailing '\n' adds no
// empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The samples of `text` (not its comments) whose name is `name` exactly.
std::vector<std::string> Samples(const std::string& text, const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text)) {
        // The name must be followed by a space or '{'. This keeps out longer names that share the
        // prefix: asking for "x" does not pick up "x_total". Comment lines begin with '#', so they
        // never match.
        if (line.starts_with(name + " ") || line.starts_with(name + "{")) {
            found.push_back(line);
        }
    }
    return found;
}

// Both channels have readings, so most rows use this snapshot. The period row expects 1/1000.5 to
// print as 0.0009995002498750624. The timestamp row expects 1797580800.25 to stay in plain
// decimals.
MetricsSnapshot TwoReadings() {
    MetricsSnapshot snapshot;
    snapshot.channels[0].frequency_hz = 400;
    snapshot.channels[0].period_seconds = 0.0025;
    snapshot.channels[1].frequency_hz = 1000.5;
    snapshot.channels[1].period_seconds = 1 / 1000.5;
    snapshot.blocks = 12;
    snapshot.lost_frames = 3;
    snapshot.last_block_unix_seconds = 1797580800.25;
    snapshot.state = InputState::Recording;
    return snapshot;
}

using SampleList = std::vector<std::string>;

// One row: the options and snapshot to render, the family Samples picks out, and that family's
// exact sample lines.
struct TextCase {
    const char* name;
    MetricsInfo info;
    MetricsSnapshot snapshot;
    const char* family;
    SampleList samples;  // the family's sample lines, in order
};

// A row prints by its name alone.
void PrintTo(const TextCase& row, std::ostream* out) { *out << row.name; }

class MetricsTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(MetricsTextTest, Samples) {
    const TextCase& row = GetParam();
    // Comparing whole vectors checks the count and order of samples too. An empty list therefore
    // demands that the family print no sample at all.
    EXPECT_EQ(Samples(MetricsText(row.info, row.snapshot), row.family), row.samples);
}

// The right channel is reset to a default reading. Its row expects only the left sample, so an
// absent reading prints nothing, not 0.
MetricsSnapshot WithoutRight() {
    MetricsSnapshot snapshot = TwoReadings();
    snapshot.channels[1] = {};
    return snapshot;
}

// Only the left channel gets a fine reading, and a clock offset is set. The rows show both a flag
// and a value are needed: kPlain hides the fine readings, and kPrecise without reference hides the
// offset.
MetricsSnapshot Fine() {
    MetricsSnapshot snapshot = TwoReadings();
    snapshot.channels[0].fine_hz = 400.00012;
    snapshot.channels[0].fine_sigma_hz = 0.0004;
    snapshot.clock_offset_ppm = -12.5;
    return snapshot;
}

// Everything but the state is left empty; nullopt is the start, before any state is known.
MetricsSnapshot InState(std::optional<InputState> state) {
    MetricsSnapshot snapshot;
    snapshot.state = state;
    return snapshot;
}

// kPlain, kPrecise and kReference step up the options in turn; kReference sets precise as well as
// reference.
const MetricsInfo kPlain{.device = "default", .rate_hz = 48000};
const MetricsInfo kPrecise{.device = "default", .rate_hz = 48000, .precise = true};
const MetricsInfo kReference{
    .device = "default", .rate_hz = 48000, .precise = true, .reference = true};

INSTANTIATE_TEST_SUITE_P(
    Rows, MetricsTextTest,
    testing::Values(
        TextCase{.name = "FrequencyPerChannel",
                 .info = kPlain,
                 .snapshot = TwoReadings(),
                 .family = "timbralon_frequency_hertz",
                 .samples = {"timbralon_frequency_hertz{channel=\"left\"} 400",
                             "timbralon_frequency_hertz{channel=\"right\"} 1000.5"}},
        TextCase{.name = "PeriodInSeconds",
                 .info = kPlain,
                 .snapshot = TwoReadings(),
                 .family = "timbralon_period_seconds",
                 .samples = {"timbralon_period_seconds{channel=\"left\"} 0.0025",
                             "timbralon_period_seconds{channel=\"right\"} 0.0009995002498750624"}},
        TextCase{.name = "ChannelWithoutReadingHasNoSample",
                 .info = kPlain,
                 .snapshot = WithoutRight(),
                 .family = "timbralon_frequency_hertz",
                 .samples = {"timbralon_frequency_hertz{channel=\"left\"} 400"}},
        TextCase{.name = "NoReadingBeforeTheFirstBlock",
                 .info = kPlain,
                 .snapshot = {},
                 .family = "timbralon_period_seconds",
                 .samples = {}},
        TextCase{.name = "BlocksCounted",
                 .info = kPlain,
                 .snapshot = TwoReadings(),
                 .family = "timbralon_blocks_total",
                 .samples = {"timbralon_blocks_total 12"}},
        TextCase{.name = "NoBlockYetCountsZero",
                 .info = kPlain,
                 .snapshot = {},
                 .family = "timbralon_blocks_total",
                 .samples = {"timbralon_blocks_total 0"}},
        TextCase{.name = "LostFramesCounted",
                 .info = kPlain,
                 .snapshot = TwoReadings(),
                 .family = "timbralon_lost_frames_total",
                 .samples = {"timbralon_lost_frames_total 3"}},
        TextCase{.name = "LastBlockTimeInPlainDecimals",
                 .info = kPlain,
                 .snapshot = TwoReadings(),
                 .family = "timbralon_last_block_timestamp_seconds",
                 .samples = {"timbralon_last_block_timestamp_seconds 1797580800.25"}},
        TextCase{.name = "NoLastBlockTimeBeforeTheFirst",
                 .info = kPlain,
                 .snapshot = {},
                 .family = "timbralon_last_block_timestamp_seconds",
                 .samples = {}},
        TextCase{.name = "NoFineReadingsWithoutPrecise",
                 .info = kPlain,
                 .snapshot = Fine(),
                 .family = "timbralon_fine_frequency_hertz",
                 .samples = {}},
        TextCase{.name = "FineReadingWherePresent",
                 .info = kPrecise,
                 .snapshot = Fine(),
                 .family = "timbralon_fine_frequency_hertz",
                 .samples = {"timbralon_fine_frequency_hertz{channel=\"left\"} 400.00012"}},
        TextCase{.name = "FineSigma",
                 .info = kPrecise,
                 .snapshot = Fine(),
                 .family = "timbralon_fine_frequency_sigma_hertz",
                 .samples = {"timbralon_fine_frequency_sigma_hertz{channel=\"left\"} 0.0004"}},
        TextCase{.name = "NoClockOffsetWithoutReference",
                 .info = kPrecise,
                 .snapshot = Fine(),
                 .family = "timbralon_clock_offset_ppm",
                 .samples = {}},
        TextCase{.name = "ClockOffsetUnderReference",
                 .info = kReference,
                 .snapshot = Fine(),
                 .family = "timbralon_clock_offset_ppm",
                 .samples = {"timbralon_clock_offset_ppm -12.5"}},
        TextCase{.name = "InfoCarriesDeviceAndRate",
                 .info = {.device = "alsa_input.usb-0d8c.analog-stereo", .rate_hz = 192000},
                 .snapshot = {},
                 .family = "timbralon_meter_info",
                 .samples = {"timbralon_meter_info{device=\"alsa_input.usb-0d8c.analog-stereo\","
                             "rate=\"192000\"} 1"}},
        TextCase{.name = "DeviceLabelEscaped",
                 .info = {.device = "a\"b\\c\nd", .rate_hz = 48000},
                 .snapshot = {},
                 .family = "timbralon_meter_info",
                 .samples = {"timbralon_meter_info{device=\"a\\\"b\\\\c\\nd\",rate=\"48000\"} 1"}},
        TextCase{.name = "StateRecording",
                 .info = kPlain,
                 .snapshot = InState(InputState::Recording),
                 .family = "timbralon_input_state",
                 .samples = {"timbralon_input_state{state=\"recording\"} 1",
                             "timbralon_input_state{state=\"lost_input\"} 0",
                             "timbralon_input_state{state=\"no_server\"} 0",
                             "timbralon_input_state{state=\"refused\"} 0"}},
        TextCase{.name = "StateLostInput",
                 .info = kPlain,
                 .snapshot = InState(InputState::LostInput),
                 .family = "timbralon_input_state",
                 .samples = {"timbralon_input_state{state=\"recording\"} 0",
                             "timbralon_input_state{state=\"lost_input\"} 1",
                             "timbralon_input_state{state=\"no_server\"} 0",
                             "timbralon_input_state{state=\"refused\"} 0"}},
        TextCase{.name = "StateNoServer",
                 .info = kPlain,
                 .snapshot = InState(InputState::NoServer),
                 .family = "timbralon_input_state",
                 .samples = {"timbralon_input_state{state=\"recording\"} 0",
                             "timbralon_input_state{state=\"lost_input\"} 0",
                             "timbralon_input_state{state=\"no_server\"} 1",
                             "timbralon_input_state{state=\"refused\"} 0"}},
        TextCase{.name = "StateRefused",
                 .info = kPlain,
                 .snapshot = InState(InputState::Refused),
                 .family = "timbralon_input_state",
                 .samples = {"timbralon_input_state{state=\"recording\"} 0",
                             "timbralon_input_state{state=\"lost_input\"} 0",
                             "timbralon_input_state{state=\"no_server\"} 0",
                             "timbralon_input_state{state=\"refused\"} 1"}},
        TextCase{.name = "NoStateWhileStarting",
                 .info = kPlain,
                 .snapshot = InState(std::nullopt),
                 .family = "timbralon_input_state",
                 .samples = {"timbralon_input_state{state=\"recording\"} 0",
                             "timbralon_input_state{state=\"lost_input\"} 0",
                             "timbralon_input_state{state=\"no_server\"} 0",
                             "timbralon_input_state{state=\"refused\"} 0"}}),
    [](const testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

// Every family is announced by HELP and TYPE before its samples, and every line is a comment or
// a sample, whatever the options.
TEST(MetricsTextTest, EveryFamilyAnnouncedBeforeItsSamples) {
    // A sample line is a name, then an optional set of name="value" labels, one space, and a
    // value. The value is an optional minus followed by digits and points only, so an exponent,
    // NaN or Inf fails.
    const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? -?[0-9.]+)");
    // Only gauge and counter are accepted. A TYPE line with any other type falls through to the
    // HELP check and fails there.
    const std::regex type(R"(# TYPE ([a-z_]+) (gauge|counter))");
    for (const MetricsInfo& info : {kPlain, kPrecise, kReference}) {
        std::vector<std::string> announced;
        // Fine() holds the fine and offset values, so the options alone decide which of those
        // families appear.
        for (const std::string& line : Lines(MetricsText(info, Fine()))) {
            std::smatch match;
            // announced collects the family names in the order of their TYPE lines.
            if (std::regex_match(line, match, type)) {
                announced.push_back(match[1]);
            } else if (std::regex_match(line, match, sample)) {
                EXPECT_FALSE(announced.empty());
                // Each sample must belong to the family announced last. A sample that comes after
                // the next family's TYPE line, or before any TYPE line, fails.
                EXPECT_EQ(match[1], announced.back()) << line;
            } else {
                // Every remaining line must be HELP, so a blank line or any other stray text
                // fails.
                EXPECT_TRUE(line.starts_with("# HELP ")) << line;
            }
        }
        // A counter's name ends in _total; the others are gauges.
        for (const std::string& family : announced) {
            const std::string text = MetricsText(info, Fine());
            // The search includes the family's exact name and " counter", so it only finds the
            // counter type declared for this family.
            const bool counter = text.find("# TYPE " + family + " counter") != std::string::npos;
            EXPECT_EQ(counter, family.ends_with("_total")) << family;
        }
    }
}

}  // namespace
}  // namespace timbralon
