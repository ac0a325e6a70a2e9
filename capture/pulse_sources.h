// The sound server's recording sources, as the command-line meter lists them and checks a name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace timbralon {

struct SourceDescription {
    std::string name;         // what PulseFeed and PULSE_SOURCE take
    std::string description;  // what a volume control shows
    bool is_default = false;  // the server's default source
};

// Asks the server named by PULSE_SERVER (or libpulse's usual lookup) for its sources, in the
// server's order. Nothing when no server answers within `timeout` (none is started).
std::optional<std::vector<SourceDescription>> ListPulseSources(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace timbralon
