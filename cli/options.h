// Command-line options of timbralon-measure and their parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis.h"
#include "metrics_server.h"
#include "output_formats.h"

namespace timbralon {

// --reference left=HZ or right=HZ: the channel that carries a reference of known frequency;
// left=pps or right=pps: a pulse a second, timed by its rising edges (hz is 1).
struct ReferenceOption {
    Channel channel = Channel::Left;
    double hz = 0;
    bool pps = false;
};

struct MeasureOptions {
    std::string input;                          // a file path, or "-" for standard input
    std::optional<std::string> settings_path;   // --settings
    std::optional<std::int32_t> sensitivity;    // --sensitivity, already clamped to 0..100
    std::optional<double> factor;               // --factor, positive and finite
    std::optional<std::string> calibrate_text;  // --calibrate, a positive finite number
    std::optional<std::string> save_path;       // --save
    bool live = false;                          // --live
    std::optional<std::int32_t> live_rate;      // --rate (live only)
    std::optional<std::int64_t> live_blocks;    // --blocks (live only)
    bool timestamps = false;                    // --timestamps (live only)
    std::optional<std::string> device;          // --device (live only)
    bool list_devices = false;                  // --list-devices
    bool precise = false;                       // --precise, also set by --reference
    std::optional<ReferenceOption> reference;   // --reference
    bool summary = false;                       // --summary, also set by --clock
    OutputFormat format = OutputFormat::Tab;    // --format
    bool clock = false;                         // --clock (live only)
    std::optional<MetricsAddress> metrics;      // --metrics (live only)
    std::optional<double> gate_seconds;         // --gate, positive and finite; implies precise
    bool phase_output = false;                  // --format phase
    bool help = false;
    bool version = false;
};

// A mistake in how the program was called: reported with the usage hint and exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input that cannot be opened or is not a stereo recording: reported without the usage hint,
// with exit status 2 like a usage error (scripts rely on it).
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses argv[1..] with getopt_long: "--option value" and "--option=value" alike, options and
// the input in any order, "--" before an input that starts with "-". Throws UsageError on unknown
// options, missing or malformed values.
MeasureOptions ParseMeasureOptions(const std::vector<std::string>& args);

std::string MeasureUsage();

}  // namespace timbralon
