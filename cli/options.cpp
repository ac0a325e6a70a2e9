/*
 * Turns the words after the program name into a MeasureOptions record with getopt_long, then
 * checks which options may go together. Each long option maps to an int id from the OptionId
 * table, and the loop's switch stores that option's value through small parsers (integer, positive
 * number, reference spec). Each parser throws UsageError with the option's printed name. Checks
 * that involve more than one option (live-only options, one input, gate against phase output) run
 * only after the loop. At that point every option has been seen, so their order on the command
 * line does not matter. MeasureUsage holds the matching help text.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "meter_error.h"
#include "number_text.h"
#include "settings.h"

namespace timbralon {
namespace {

// kHelp is the character 'h', so -h and --help return the same id. The other ids start at 256,
// above any single byte, so no long-only option can be mistaken for a short option. The default
// branch relies on this split with its optopt >= kVersion test.
enum OptionId : int {
    kHelp = 'h',
    kVersion = 256,
    kSettings,
    kSensitivity,
    kFactor,
    kCalibrate,
    kSave,
    kLive,
    kRate,
    kBlocks,
    kTimestamps,
    kPrecise,
    kReference,
    kSummary,
    kFormat,
    kClock,
    kDevice,
    kListDevices,
    kMetrics,
    kGate,
};

// getopt_long needs the all-zero entry at the end. With a null flag pointer it returns each
// entry's val, which here is an OptionId.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"settings", required_argument, nullptr, kSettings},
    {"sensitivity", required_argument, nullptr, kSensitivity},
    {"factor", required_argument, nullptr, kFactor},
    {"calibrate", required_argument, nullptr, kCalibrate},
    {"save", required_argument, nullptr, kSave},
    {"live", no_argument, nullptr, kLive},
    {"rate", required_argument, nullptr, kRate},
    {"blocks", required_argument, nullptr, kBlocks},
    {"timestamps", no_argument, nullptr, kTimestamps},
    {"precise", no_argument, nullptr, kPrecise},
    {"reference", required_argument, nullptr, kReference},
    {"summary", no_argument, nullptr, kSummary},
    {"format", required_argument, nullptr, kFormat},
    {"clock", no_argument, nullptr, kClock},
    {"device", required_argument, nullptr, kDevice},
    {"list-devices", no_argument, nullptr, kListDevices},
    {"metrics", required_argument, nullptr, kMetrics},
    {"gate", required_argument, nullptr, kGate},
    {nullptr, 0, nullptr, 0},
};

// "--settings" for a long option's id, "-h" for the short one.
std::string OptionName(int id) {
    // The terminator has a null name and is skipped, so an id of 0 never matches it.
    for (const option& entry : kLongOptions) {
        if (entry.name != nullptr && entry.val == id) {
            return std::string("--") + entry.name;
        }
    }
    // Ids found in no table entry are printed as short options, for example 'x' gives "-x".
    return std::string("-") + static_cast<char>(id);
}

// Turns a text into a 32-bit integer or throws UsageError. The message starts with the option's
// name, for example "--rate: ", followed by IntegerErrorMessage's text ending in a full stop.
std::int32_t ParseIntegerOption(int id, const std::string& text) {
    const std::optional<std::int32_t> value = TryParseInteger(text);
    if (!value) {
        throw UsageError(OptionName(id) + ": " + WithFullStop(IntegerErrorMessage(text)));
    }
    return *value;
}

// The whole text as a positive, finite number in the settings file's notation (the settings
// file's own lines are read more leniently, as stored files need).
double ParsePositiveNumber(int id, const std::string& text) {
    // Texts longer than kMaxTextBytes are refused before any parsing and get the same message as
    // any other bad number.
    if (text.size() <= kMaxTextBytes) {
        try {
            const RealParse parsed = ParseReal(text);
            // A non-zero code from ParseReal means the text was not wholly a number. Such a text
            // falls through to the single error at the end.
            if (parsed.code == 0) {
                const double value = StoreDouble(parsed.value);
                // Zero, negatives, infinities and NaN all fail here. For example "0", "-2" and
                // "inf" (if ParseReal accepts it) all reach the same refusal.
                if (std::isfinite(value) && value > 0) {
                    return value;
                }
            }
        } catch (const MeterError&) {
            // A value beyond a double's range is refused like any other.
        }
    }
    // Every failure path ends here, so the user sees one message whatever the cause.
    throw UsageError(OptionName(id) + ": '" + EscapedText(text) +
                     "' is not a positive finite number");
}

// "left=1000" or "right=440.5": a channel and a positive, finite frequency in plain decimals.
ReferenceOption ParseReference(const std::string& text) {
    // The channel is the text before the first '='. Without an '=', substr(0, npos) takes the
    // whole text, and the npos test refuses it.
    const std::string_view whole = text;
    const std::size_t equals = whole.find('=');
    const std::string_view channel = whole.substr(0, equals);
    // The channel name must match exactly, so "Left=1000" or " left=1000" is refused.
    if (equals == std::string_view::npos || (channel != "left" && channel != "right")) {
        throw UsageError("--reference: '" + EscapedText(text) +
                         "' is not left=HZ, right=HZ, left=pps or right=pps");
    }
    // Everything after the first '=' is the number. "left=440=1" gives "440=1", which fails the
    // end test below.
    const std::string_view number = whole.substr(equals + 1);
    // A pps reference gets hz 1 and the pps flag; no number is parsed.
    if (number == "pps") {
        return {
            .channel = channel == "left" ? Channel::Left : Channel::Right, .hz = 1, .pps = true};
    }
    double hz = 0;
    // std::from_chars reads a double independently of the locale and accepts neither leading
    // whitespace nor a leading '+'. The end test below refuses trailing characters, as in
    // "1000Hz".
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), hz);
    // from_chars can read "inf" and "nan", so the isfinite test is still needed.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(hz)) {
        throw UsageError("--reference: '" + EscapedText(number) + "' is not a valid frequency");
    }
    // Negative numbers and zero parse without error, so they are refused here with a message of
    // their own. For example "left=-5" gives "must be above 0 Hz".
    if (hz <= 0) {
        throw UsageError("--reference: the frequency must be above 0 Hz");
    }
    return {.channel = channel == "left" ? Channel::Left : Channel::Right, .hz = hz};
}

}  // namespace

// Returns the fixed help text. The option names it lists match the entries of kLongOptions.
std::string MeasureUsage() {
    return "Usage: timbralon-measure [OPTIONS] FILE\n"
           "       timbralon-measure --live [--device NAME] [--rate N] [--blocks N] [--timestamps]\n"
           "                         [--clock] [--metrics ADDR:PORT] [OPTIONS]\n"
           "       timbralon-measure --list-devices\n"
           "\n"
           "Measures the frequency and period of both channels of a stereo recording or of the live\n"
           "input, in blocks of 12000 frames. FILE is any stereo recording that libsndfile reads\n"
           "(WAV, FLAC, AIFF, OGG, ...), or - for standard input; the analysis runs at its own rate.\n"
           "Each whole block gives one line: left period, left frequency, right period, right\n"
           "frequency, separated by TABs (an empty reading is an empty field). A FILE shorter than\n"
           "one block gives a notice on standard error and no line. A float sample that is NaN or\n"
           "infinite leaves its channel without a reading in its block (one notice on standard\n"
           "error); a finite one beyond full scale clips.\n"
           "\n"
           "Options (a value follows as the next argument or after '=', as in --rate=96000):\n"
           "  --settings PATH    load sensitivity and calibration from a settings file (velk.dat)\n"
           "  --sensitivity N    sensitivity 0..100 (overrides the settings file)\n"
           "  --factor X         correction factor for every period, a positive number\n"
           "  --calibrate HZ     calibrate on the first block's left channel to the frequency HZ\n"
           "                     (a positive number)\n"
           "  --save PATH        write the settings file after the last block; checked before the\n"
           "                     first, and never the standard output or error\n"
           "  --live             measure the default recording source of the sound server; with\n"
           "                     no server, ALSA's default capture device (said on stderr)\n"
           "  --device NAME      record from the server's source NAME instead (live only), or\n"
           "                     with alsa:PCM from an ALSA PCM (alsa:hw:1,0), no server needed\n"
           "  --list-devices     list the server's recording sources and ALSA's capture devices,\n"
           "                     a name and a description a line, the default marked with '*',\n"
           "                     and exit\n"
           "  --rate N           live sample rate in frames per second (default 48000)\n"
           "  --blocks N         stop after N live blocks (default: until interrupted)\n"
           "  --timestamps       prefix each live line with the time of its buffer and a TAB\n"
           "  --clock            also fit the sound card's sample clock against the system clock\n"
           "                     from the buffers' arrival times; shown in the summary (live only;\n"
           "                     implies --summary)\n"
           "  --metrics ADDR:PORT\n"
           "                     serve the live readings at http://ADDR:PORT/metrics for\n"
           "                     Prometheus (live only); :PORT listens on 127.0.0.1 only,\n"
           "                     0.0.0.0:PORT or [::]:PORT on every interface\n"
           "\n"
           "Counter-grade readings and output (files and --live alike):\n"
           "  --precise          per block: left Hz, its standard uncertainty (one sigma) in Hz,\n"
           "                     right Hz, its uncertainty, from a sine fitted to the whole block;\n"
           "                     a channel without a reading gives two empty fields\n"
           "  --reference left=HZ, --reference right=HZ, --reference left=pps, right=pps\n"
           "                     that channel carries a reference of known frequency HZ (implies\n"
           "                     --precise): six fields, the left pair, the right pair (the\n"
           "                     channel under test corrected by the reference, the reference as\n"
           "                     measured), the sample clock's offset in ppm (positive when the\n"
           "                     card samples fast) and its uncertainty in ppm; no reference\n"
           "                     reading, empty fields. A square wave's or pps's rising edges\n"
           "                     are timed instead (a square per block, a pps over all blocks\n"
           "                     since the start or a gap)\n"
           "  --summary          after the last block, on standard error: blocks, readings,\n"
           "                     mean, standard deviation, minimum, maximum and Allan deviation\n"
           "                     per channel\n"
           "  --format F         tab (default), csv (with a header line) or json (one object a\n"
           "                     line): plain numbers without units, an empty reading empty/null;\n"
           "                     or phase: per block the time, then each channel's time error in\n"
           "                     seconds (the channel under test against the reference with\n"
           "                     --reference), space-separated phase data for frequency-stability\n"
           "                     tools (allantools; one column for Stable32); 'nan' without a\n"
           "                     reading, a line '# phase restarts' where a gap broke the phase\n"
           "  --gate SECONDS     phase-continuous readings: one line a gate of SECONDS of gap-free\n"
           "                     input (whole blocks, at least two), the --precise or --reference\n"
           "                     fields from the slope of each tone's phase over the gate, then\n"
           "                     gate_start_s, gate_s and gate_end (full, gap: lost frames or a\n"
           "                     block without a reading ended it early, end: the input ended);\n"
           "                     live with --timestamps the first two fields say when it began and\n"
           "                     ended; the summary adds the Allan deviation from the phase\n"
           "  -h, --help         show this help and exit\n"
           "  --version          show the version and exit\n"
           "\n"
           "A live run ends on SIGINT (Ctrl-C), SIGTERM, SIGHUP or a closed output pipe, from its\n"
           "start on (the --device check included); it still prints the summary and saves the\n"
           "settings. It also ends, with status 1 after the lines and the save, when no sound\n"
           "server answers within 5 s (and, with no --device, ALSA has no default capture\n"
           "device), when the server or the ALSA device goes away, when it refuses the rate, or\n"
           "when the input goes away (a card unplugged, the source removed, the stream killed;\n"
           "a source named by --device or PULSE_SOURCE is never swapped for another). A source\n"
           "at another rate than the run's, or a mono one, is said once on standard error.\n"
           "With --metrics, a run that ends with status 1 serves its last state until a scrape\n"
           "has read it (at most 60 s), so that the monitoring system learns why.\n"
           "\n"
           "Exit status:\n"
           "  0  done, also a live run ended by SIGINT, SIGTERM or SIGHUP\n"
           "  1  run error: a settings file that cannot be read or written, a calibration that\n"
           "     gives no positive finite factor, any output that cannot be written (readings,\n"
           "     summary, notices, help), no sound server, a lost server, a rate the server or\n"
           "     the ALSA device refuses, a lost input\n"
           "  2  usage error (a malformed value, a --save into standard output or error), a FILE\n"
           "     that cannot be opened or is not a stereo recording, or a --device the server\n"
           "     does not have or ALSA cannot open; also a --metrics address that cannot be\n"
           "     listened at (in use, not this machine's), before anything is recorded\n"
           "A live run whose output pipe closed ends by SIGPIPE (status 141 in a shell).\n";
}

// Returns the parsed options or throws UsageError. Help, version and --list-devices return before
// most of the combination checks.
MeasureOptions ParseMeasureOptions(const std::vector<std::string>& args) {
    // getopt_long starts scanning at argv[1], so a program name is put in front of the caller's
    // words.
    std::vector<std::string> words = {"timbralon-measure"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings owned by words, so words must stay alive and unchanged until
    // the operands have been copied out at the end.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // The argv array ends with a null pointer, as the C convention expects.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    MeasureOptions options;
    // 0 starts getopt afresh; its own messages are off, ours name the option.
    optind = 0;
    opterr = 0;
    int id;
    // The leading ':' in the option string makes a missing value come back as ':' instead of '?'.
    // That lets the switch tell "needs a value" apart from an unknown option. -h is the only short
    // option.
    while ((id = getopt_long(argc, argv.data(), ":h", kLongOptions, nullptr)) != -1) {
        // optarg is null for options that take no value, so those see an empty string.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (id) {
        case kHelp:
            options.help = true;
            break;
        case kVersion:
            options.version = true;
            break;
        case kSettings:
            options.settings_path = value;
            break;
        case kSensitivity:
            // The parsed integer goes through ClampSliderPosition rather than being range-checked
            // here.
            options.sensitivity = ClampSliderPosition(ParseIntegerOption(id, value));
            break;
        case kFactor:
            options.factor = ParsePositiveNumber(id, value);
            break;
        case kCalibrate:
            // The number is parsed only to validate it. The original text is stored, and the
            // result is discarded.
            ParsePositiveNumber(id, value);
            options.calibrate_text = value;
            break;
        case kSave:
            options.save_path = value;
            break;
        case kLive:
            options.live = true;
            break;
        case kRate:
            options.live_rate = ParseIntegerOption(id, value);
            break;
        case kBlocks: {
            const std::int32_t blocks = ParseIntegerOption(id, value);
            // Zero and negative counts are refused. For example "--blocks=0" fails.
            if (blocks < 1) {
                throw UsageError("--blocks: the count must be at least 1");
            }
            options.live_blocks = blocks;
            break;
        }
        case kTimestamps:
            options.timestamps = true;
            break;
        case kPrecise:
            options.precise = true;
            break;
        case kReference:
            // A repeated --reference replaces the earlier one. Reference readings need the sine
            // fit, so precise is switched on.
            options.reference = ParseReference(value);
            options.precise = true;
            break;
        case kSummary:
            options.summary = true;
            break;
        case kFormat: {
            // The phase form is no line of named fields: it stays apart from OutputFormat.
            options.phase_output = value == "phase";
            if (options.phase_output) {
                // Phase output keeps the tab form as its format value.
                options.format = OutputFormat::Tab;
                break;
            }
            const std::optional<OutputFormat> format = ParseOutputFormat(value);
            if (!format) {
                throw UsageError("--format: '" + EscapedText(value) +
                                 "' is not tab, csv, json or phase");
            }
            options.format = *format;
            break;
        }
        case kGate:
            // The gate needs precise readings, so it switches precise on.
            options.gate_seconds = ParsePositiveNumber(id, value);
            options.precise = true;
            break;
        case kClock:
            // The clock estimate is printed in the summary, so --clock also switches the summary
            // on.
            options.clock = true;
            options.summary = true;
            break;
        case kDevice:
            // An empty name, as from "--device=", is refused here rather than passed to the sound
            // system.
            if (value.empty()) {
                throw UsageError("--device: the source name is empty");
            }
            options.device = value;
            break;
        case kListDevices:
            options.list_devices = true;
            break;
        case kMetrics:
            options.metrics = TryParseMetricsAddress(value);
            if (!options.metrics) {
                throw UsageError("--metrics: '" + EscapedText(value) +
                                 "' is not ADDR:PORT with a numeric address and a port 0..65535 "
                                 "(127.0.0.1:9464, [::1]:9464, :9464)");
            }
            break;
        // optopt holds the id of the option that lacked its value. For example a trailing "--rate"
        // gives "option --rate needs a value".
        case ':':
            throw UsageError("option " + OptionName(optopt) + " needs a value");
        // Under glibc, optopt is 0 for an unknown long option, so the offending word is the one
        // just before optind. For a long option given a value it does not take, optopt is that
        // option's val. For an unknown short option, optopt is the character itself.
        default:
            if (optopt == 0) {
                throw UsageError("unknown option '" + EscapedText(argv[optind - 1]) + "'");
            }
            // Ids of kVersion and above belong to long-only options, so a word such as "--live=1"
            // lands here.
            if (optopt >= kVersion) {
                throw UsageError("option " + OptionName(optopt) + " takes no value");
            }
            throw UsageError("unknown option '-" +
                             EscapedText(std::string(1, static_cast<char>(optopt))) + "'");
        }
    }
    // getopt moved the operands behind the options in argv, not in words.
    std::vector<std::string> rest;
    // After the loop, optind indexes the first operand. GNU getopt has permuted argv so that all
    // operands come last, which is why argv is read here rather than words.
    for (int i = optind; i < argc; ++i) {
        rest.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    // Help and version skip every check that follows, including the operand count. Unknown or
    // malformed options have already thrown inside the loop.
    if (options.help || options.version) {
        return options;
    }
    if (options.list_devices) {
        // --list-devices refuses an input or --live, but other options given with it pass
        // unchecked.
        if (!rest.empty() || options.live) {
            throw UsageError("--list-devices takes no input and no --live");
        }
        return options;
    }
    // Only one input is allowed. With "a.wav b.wav" the message names the second word, "b.wav".
    if (rest.size() > 1) {
        throw UsageError("unexpected argument '" + EscapedText(rest[1]) + "'");
    }
    // Both options set the line rhythm, one line per gate against one line per block, so they
    // cannot be combined.
    if (options.gate_seconds && options.phase_output) {
        throw UsageError("--gate gives a line a gate, --format phase a line a block: pick one");
    }
    // The phase comes from the fine readings; a later --format may have taken the form back.
    options.precise = options.precise || options.phase_output;
    // The input is recorded before the live checks, so the error messages can rely on have_input.
    const bool have_input = rest.size() == 1;
    if (have_input) {
        options.input = rest[0];
    }
    // A live run refuses an input file. A file run refuses every live-only option that was given,
    // even one with a valid value. The first check that fails decides the message.
    if (options.live) {
        if (have_input) {
            throw UsageError("--live takes no input file");
        }
    } else {
        if (!have_input) {
            throw UsageError("no input file given");
        }
        if (options.live_rate || options.live_blocks || options.timestamps) {
            throw UsageError("--rate, --blocks and --timestamps go with --live");
        }
        if (options.clock) {
            throw UsageError("--clock goes with --live");
        }
        if (options.device) {
            throw UsageError("--device goes with --live");
        }
        if (options.metrics) {
            throw UsageError("--metrics goes with --live");
        }
    }
    return options;
}

}  // namespace timbralon
