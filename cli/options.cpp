#include "options.h"

#include <algorithm>
#include <string_view>

#include "meter_error.h"
#include "number_text.h"
#include "settings.h"

namespace timbralon {
namespace {

std::int32_t ParseIntegerOption(const std::string& option, const std::string& text) {
    try {
        return ParseInteger(text);
    } catch (const MeterError& error) {
        throw UsageError(option + ": " + WithFullStop(error.what()));
    }
}

double ParseFactor(const std::string& text) {
    try {
        const RealParse parsed = ParseReal(text.substr(0, kMaxTextBytes));
        if (parsed.code == 0 && text.size() <= kMaxTextBytes) {
            return StoreDouble(parsed.value);
        }
    } catch (const MeterError& error) {
        throw UsageError("--factor: " + WithFullStop(error.what()));
    }
    throw UsageError("--factor: '" + text + "' is not a valid number.");
}

}  // namespace

std::string MeasureUsage() {
    return "Usage: timbralon-measure [OPTIONS] FILE\n"
           "       timbralon-measure --live [--rate N] [--blocks N] [--timestamps] [OPTIONS]\n"
           "\n"
           "Measures the frequency and period of both channels of a stereo recording (FILE, or -\n"
           "for standard input) or of the live input, in blocks of 12000 frames. Each block gives\n"
           "one line: left period, left frequency, right period, right frequency, separated by TABs.\n"
           "\n"
           "Options:\n"
           "  --settings PATH    load sensitivity and calibration from a settings file (velk.dat)\n"
           "  --sensitivity N    sensitivity 0..100 (overrides the settings file)\n"
           "  --factor X         correction factor for every period\n"
           "  --calibrate HZ     calibrate on the first block's left channel to the frequency HZ\n"
           "  --save PATH        write the settings file after the last block\n"
           "  --live             measure the default recording source of the sound server\n"
           "  --rate N           live sample rate in frames per second (default 48000)\n"
           "  --blocks N         stop after N live blocks (default: until interrupted)\n"
           "  --timestamps       prefix each live line with the time of its buffer and a TAB\n"
           "  --help             show this help and exit\n"
           "  --version          show the version and exit\n";
}

MeasureOptions ParseMeasureOptions(const std::vector<std::string>& args) {
    MeasureOptions options;
    bool have_input = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw UsageError("option " + arg + " needs a value");
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--settings") {
            options.settings_path = value();
        } else if (arg == "--sensitivity") {
            const std::int32_t position = ParseIntegerOption(arg, value());
            options.sensitivity = ClampSliderPosition(position);
        } else if (arg == "--factor") {
            options.factor = ParseFactor(value());
        } else if (arg == "--calibrate") {
            options.calibrate_text = value();
        } else if (arg == "--save") {
            options.save_path = value();
        } else if (arg == "--live") {
            options.live = true;
        } else if (arg == "--rate") {
            options.live_rate = ParseIntegerOption(arg, value());
        } else if (arg == "--blocks") {
            const std::int32_t blocks = ParseIntegerOption(arg, value());
            if (blocks < 1) {
                throw UsageError("--blocks: the count must be at least 1");
            }
            options.live_blocks = blocks;
        } else if (arg == "--timestamps") {
            options.timestamps = true;
        } else if (arg == "--") {
            if (i + 1 < args.size() && !have_input) {
                options.input = args[++i];
                have_input = true;
            }
            if (i + 1 < args.size()) {
                throw UsageError("unexpected argument '" + args[i + 1] + "'");
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option '" + arg + "'");
        } else if (!have_input) {
            options.input = arg;
            have_input = true;
        } else {
            throw UsageError("unexpected argument '" + arg + "'");
        }
    }
    if (options.help || options.version) {
        return options;
    }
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
    }
    return options;
}

}  // namespace timbralon
