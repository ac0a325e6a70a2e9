// The live meter's readings for a monitoring system: the address of --metrics, the snapshot of
// readings and counters the capture loop publishes, its text in the Prometheus text exposition
// format, and the HTTP server (libmicrohttpd) that hands that text to every scrape.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct MHD_Daemon;

namespace timbralon {

// Where --metrics listens: a numeric IPv4 or IPv6 address and a port (0: any free port).
struct MetricsAddress {
    bool ipv6 = false;
    std::string host;  // "127.0.0.1", "::1": without the brackets
    std::uint16_t port = 0;

    // "127.0.0.1:9464", "[::1]:9464".
    std::string Text() const;
    friend bool operator==(const MetricsAddress&, const MetricsAddress&) = default;
};

inline constexpr std::string_view kDefaultMetricsHost = "127.0.0.1";

// "ADDR:PORT", "[IPV6]:PORT" or ":PORT" (on kDefaultMetricsHost), the address numeric and the
// port 0..65535 in decimals; none for anything else (a host name included: nothing is looked up).
std::optional<MetricsAddress> TryParseMetricsAddress(std::string_view text);

// The input's state as the metrics tell it; Recording also for ALSA's fallback device. A lost
// server counts as NoServer, a source the server does not have as Refused.
enum class InputState { Recording, LostInput, NoServer, Refused };

// One channel's readings of the last block; none where the channel gave none.
struct ChannelMetrics {
    std::optional<double> frequency_hz;    // the crossing count's reading, corrected
    std::optional<double> period_seconds;  // likewise
    std::optional<double> fine_hz;         // --precise (under --reference: as the line has it)
    std::optional<double> fine_sigma_hz;   // its standard uncertainty
};

// What the capture loop publishes after every block and on every change of state.
struct MetricsSnapshot {
    std::array<ChannelMetrics, 2> channels;  // left, right
    std::optional<double> clock_offset_ppm;  // --reference
    std::uint64_t blocks = 0;
    std::uint64_t lost_frames = 0;  // gaps, cut-off and dropped frames since the start
    std::optional<double> last_block_unix_seconds;
    std::optional<InputState> state;  // none while the stream starts
};

// What stays for a run, given as labels and families: the input's name, the rate, and whether
// the fine readings and the clock offset are part of it.
struct MetricsInfo {
    std::string device;  // the --device or PULSE_SOURCE name, "default", "alsa:default"
    std::int32_t rate_hz = 0;
    bool precise = false;
    bool reference = false;
};

// The exposition text of one scrape: every family of the run with its HELP and TYPE lines, a
// sample for each value present (a reading that is absent has no sample), label values escaped
// as the format wants.
std::string MetricsText(const MetricsInfo& info, const MetricsSnapshot& snapshot);

// The content type of MetricsText's answer.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Serves GET /metrics (and HEAD) from libmicrohttpd's own thread, which polls every connection
// at once: a slow or stalled client holds up no other and never the capture loop, which only
// copies a snapshot in under a short lock. Other paths get 404, other methods 405.
class MetricsServer {
public:
    // Binds to `address` and starts serving. Throws UsageError naming --metrics and the address
    // when it cannot be bound (in use, not this machine's, no permission) or served.
    MetricsServer(const MetricsAddress& address, MetricsInfo info);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The address bound, with the port the system chose for port 0.
    const MetricsAddress& Bound() const { return bound_; }

    // Capture loop: the snapshot that scrapes from now on serve.
    void Publish(const MetricsSnapshot& snapshot);
    // Capture loop: the input's name, once it is known to differ from the one given at the start
    // (the fallback to ALSA).
    void SetDevice(const std::string& device);
    // Whether a scrape began after the latest Publish, and so served it.
    bool ServedLatest() const;

    // The answer of one scrape, on the server's thread: the snapshot copied under the lock,
    // formatted outside it.
    std::string ScrapeText();

private:
    MetricsAddress bound_;
    mutable std::mutex mutex_;
    MetricsInfo info_;
    MetricsSnapshot snapshot_;
    std::uint64_t published_ = 0;  // Publish calls, under mutex_
    std::uint64_t served_ = 0;     // the value of published_ the latest scrape copied
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace timbralon
