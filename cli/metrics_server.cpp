/*
 * Turns the capture loop's latest readings into Prometheus exposition text and serves it over HTTP
 * on libmicrohttpd's own polling thread. The capture loop calls Publish and SetDevice, and each
 * scrape reaches ScrapeText through AnswerRequest; both sides touch the info, the snapshot and the
 * two counters only under mutex_. The constructor's order matters: Listen binds the socket,
 * BoundPort reads the port the system chose, and only then does the daemon start, with every
 * signal blocked, on that socket. Addresses are parsed as numeric hosts only, so nothing is ever
 * looked up.
 */
#include "metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "options.h"
#include "output_formats.h"

namespace timbralon {
namespace {

// A connection that sends nothing for this long is closed, so that idle clients cannot use up
// the descriptors.
constexpr unsigned kConnectionTimeoutSeconds = 10;

// Indexed by InputState's underlying value, so the order must follow the enum; MetricsText loops
// over these names, and a state without a name here would never show as 1.
constexpr const char* kStateNames[] = {"recording", "lost_input", "no_server", "refused"};
// Indexed by position in MetricsSnapshot::channels, left first.
constexpr const char* kChannelNames[] = {"left", "right"};

// A label value as the exposition format quotes it: backslash, double quote and line feed
// escaped.
std::string LabelValue(std::string_view text) {
    // Only backslash, double quote and line feed are escaped, and other bytes pass as they are;
    // a"b becomes "a\"b", quotes included.
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\':
            quoted += "\\\\";
            break;
        case '"':
            quoted += "\\\"";
            break;
        case '\n':
            quoted += "\\n";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + '"';
}

void Family(std::string& text, std::string_view name, std::string_view type,
            std::string_view help) {
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// With empty labels the braces are left out: name "timbralon_blocks_total", value "12" gives
// "timbralon_blocks_total 12" and a line feed.
void Sample(std::string& text, std::string_view name, std::string_view labels,
            std::string_view value) {
    text.append(name);
    if (!labels.empty()) {
        text.append("{").append(labels).append("}");
    }
    text.append(" ").append(value).append("\n");
}

// A family with a sample per channel that has a value; `field` picks it.
template <typename Field>
void ChannelFamily(std::string& text, const MetricsSnapshot& snapshot, std::string_view name,
                   std::string_view help, Field field) {
    // HELP and TYPE are written even when no channel has a value, so the family is listed with no
    // samples.
    Family(text, name, "gauge", help);
    for (std::size_t channel = 0; channel < snapshot.channels.size(); ++channel) {
        // An absent reading gets no sample at all rather than a 0, which would read as a real
        // measurement.
        if (const std::optional<double> value = field(snapshot.channels[channel])) {
            Sample(text, name, std::string("channel=") + LabelValue(kChannelNames[channel]),
                   PlainDecimal(*value));
        }
    }
}

// The access handler of libmicrohttpd, called on its polling thread.
MHD_Result AnswerRequest(void* server, MHD_Connection* connection, const char* url,
                         const char* method, const char* /*version*/, const char* /*upload_data*/,
                         std::size_t* /*upload_data_size*/, void** /*request_state*/) {
    // HEAD takes the same path as GET, so its headers, the length included, match a GET's.
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    unsigned status = MHD_HTTP_OK;
    std::string body;
    if (!get && !head) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "timbralon-measure serves GET /metrics\n";
    } else if (std::strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        body = "timbralon-measure serves its readings at /metrics\n";
    } else {
        // `server` is the `this` that the constructor handed MHD_start_daemon as the handler's
        // argument.
        body = static_cast<MetricsServer*>(server)->ScrapeText();
    }
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        // MHD_NO tells the library to close the connection, since there is no response to queue.
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            status == MHD_HTTP_OK ? kMetricsContentType : "text/plain");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // The queued response is held by the library until it is sent, so this reference can be
    // dropped now.
    MHD_destroy_response(response);
    return queued;
}

// A socket bound to `address` and listening; throws UsageError with the system's reason.
int Listen(const MetricsAddress& address) {
    // errno is read first, before building the message can change it.
    const auto fail = [&](std::string_view what) {
        const int error = errno;
        throw UsageError("--metrics: cannot " + std::string(what) + " " + address.Text() + ": " +
                         std::strerror(error));
    };
    sockaddr_storage storage{};
    socklen_t length = 0;
    // `host` must already be a numeric address of the family that `ipv6` names, as
    // TryParseMetricsAddress leaves it.
    if (address.ipv6) {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(address.port);
        inet_pton(AF_INET6, address.host.c_str(), &ipv6.sin6_addr);
        length = sizeof ipv6;
    } else {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(address.port);
        inet_pton(AF_INET, address.host.c_str(), &ipv4.sin_addr);
        length = sizeof ipv4;
    }
    // Non-blocking, so the daemon's polling thread never waits in accept; close-on-exec keeps the
    // socket out of any program the meter runs.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail("open a socket for");
    }
    // A restarted meter takes its port back at once, although the last run's connections still
    // linger in TIME_WAIT; a port that another program listens on stays refused.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // errno is saved across close so that the message gives bind's or listen's reason, not
        // close's.
        const int error = errno;
        ::close(fd);
        errno = error;
        fail("listen at");
    }
    return fd;
}

// The port the system gave a socket bound to port 0.
std::uint16_t BoundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        // On failure Bound() then reports port 0.
        return 0;
    }
    // The port is read through the structure of the family that was actually bound.
    return ntohs(storage.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(storage).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

// Blocks every signal on the calling thread while it lives, so that a thread started meanwhile
// inherits the mask: the stop signals then reach the capture loop's thread, and a write to a
// client that went away cannot end the run as a closed output pipe does.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        // The previous mask goes into old_ for the destructor.
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    // Restores the mask when the scope ends, so only threads started inside it keep every signal
    // blocked.
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_{};
};

}  // namespace

std::string MetricsAddress::Text() const {
    // host "::1", port 9464 gives "[::1]:9464"; an IPv4 host has no brackets.
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<MetricsAddress> TryParseMetricsAddress(std::string_view text) {
    // The last colon splits, so the colons of an IPv6 host stay in it: "[::1]:9464" splits just
    // before 9464.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    MetricsAddress address;
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Rejects an empty port, a sign or other non-digit start, trailing text such as "80x", and
    // values over 65535: "70000" fails the last test, and a number too large even for unsigned
    // fails from_chars.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535) {
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(port);
    if (host.empty()) {
        address.host = kDefaultMetricsHost;
        return address;
    }
    // The size test keeps "[]" from becoming an empty IPv6 host; it stays "[]" and fails inet_pton
    // below.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        address.ipv6 = true;
    }
    address.host = host;
    // in6_addr is large enough for either family's result.
    in6_addr parsed{};
    // Host names fail here: "localhost:80" is not a numeric address, so it gives no address.
    if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    return address;
}

std::string MetricsText(const MetricsInfo& info, const MetricsSnapshot& snapshot) {
    std::string text;
    text.reserve(2048);
    Family(text, "timbralon_meter_info", "gauge",
           "The input the meter records from and its sample rate in frames per second.");
    Sample(
        text, "timbralon_meter_info",
        "device=" + LabelValue(info.device) + ",rate=" + LabelValue(std::to_string(info.rate_hz)),
        "1");
    Family(text, "timbralon_input_state", "gauge",
           "1 for the input's current state, 0 for the others; all 0 while the stream starts.");
    for (std::size_t state = 0; state < std::size(kStateNames); ++state) {
        // While the stream starts, `state` is empty and every state's sample is 0.
        const bool current = snapshot.state && static_cast<std::size_t>(*snapshot.state) == state;
        Sample(text, "timbralon_input_state",
               std::string("state=") + LabelValue(kStateNames[state]), current ? "1" : "0");
    }
    ChannelFamily(text, snapshot, "timbralon_frequency_hertz",
                  "The last block's frequency from its zero crossings, corrected by the "
                  "calibration.",
                  [](const ChannelMetrics& channel) { return channel.frequency_hz; });
    ChannelFamily(text, snapshot, "timbralon_period_seconds",
                  "The last block's period from its zero crossings, corrected by the calibration.",
                  [](const ChannelMetrics& channel) { return channel.period_seconds; });
    // The fine families are listed only in a run with fine readings, and the clock offset family
    // only with a reference; that family appears before any offset is known, without a sample.
    if (info.precise) {
        ChannelFamily(text, snapshot, "timbralon_fine_frequency_hertz",
                      info.reference
                          ? "The last block's frequency from a sine fitted to it; the channel "
                            "under test corrected by the reference, the reference as measured."
                          : "The last block's frequency from a sine fitted to it.",
                      [](const ChannelMetrics& channel) { return channel.fine_hz; });
        ChannelFamily(text, snapshot, "timbralon_fine_frequency_sigma_hertz",
                      "The standard uncertainty (one sigma) of the fine frequency.",
                      [](const ChannelMetrics& channel) { return channel.fine_sigma_hz; });
    }
    if (info.reference) {
        Family(text, "timbralon_clock_offset_ppm", "gauge",
               "The sample clock's offset from the reference, positive when the card samples "
               "fast.");
        if (snapshot.clock_offset_ppm) {
            Sample(text, "timbralon_clock_offset_ppm", {},
                   PlainDecimal(*snapshot.clock_offset_ppm));
        }
    }
    Family(text, "timbralon_blocks_total", "counter", "Blocks measured since the start.");
    // Counters are printed as whole numbers, so std::to_string is used rather than PlainDecimal.
    Sample(text, "timbralon_blocks_total", {}, std::to_string(snapshot.blocks));
    Family(text, "timbralon_lost_frames_total", "counter",
           "Frames lost since the start: gaps in the input, and frames that found no buffer.");
    Sample(text, "timbralon_lost_frames_total", {}, std::to_string(snapshot.lost_frames));
    Family(text, "timbralon_last_block_timestamp_seconds", "gauge",
           "When the last block measured arrived, in seconds since the Unix epoch.");
    if (snapshot.last_block_unix_seconds) {
        Sample(text, "timbralon_last_block_timestamp_seconds", {},
               PlainDecimal(*snapshot.last_block_unix_seconds));
    }
    return text;
}

MetricsServer::MetricsServer(const MetricsAddress& address, MetricsInfo info)
    : bound_(address), info_(std::move(info)) {
    // Binding here, before the daemon starts, makes a busy or foreign address throw UsageError
    // with the system's own reason.
    const int fd = Listen(address);
    bound_.port = BoundPort(fd);
    {
        // Ends right after the start, so this thread gets its own mask back while the daemon's
        // thread keeps the full one.
        const SignalsBlocked blocked;
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr,
                                   nullptr, &AnswerRequest, this, MHD_OPTION_LISTEN_SOCKET, fd,
                                   MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                                   MHD_OPTION_END);
    }
    if (daemon_ == nullptr) {
        ::close(fd);
        throw UsageError("--metrics: cannot serve at " + address.Text());
    }
}

MetricsServer::~MetricsServer() {
    // Closes the listening socket too.
    MHD_stop_daemon(daemon_);
}

void MetricsServer::Publish(const MetricsSnapshot& snapshot) {
    const std::lock_guard lock(mutex_);
    // The whole snapshot is replaced under the lock, so a scrape never sees half of one block.
    snapshot_ = snapshot;
    ++published_;
}

void MetricsServer::SetDevice(const std::string& device) {
    const std::lock_guard lock(mutex_);
    info_.device = device;
}

bool MetricsServer::ServedLatest() const {
    const std::lock_guard lock(mutex_);
    return served_ == published_;
}

std::string MetricsServer::ScrapeText() {
    MetricsInfo info;
    MetricsSnapshot snapshot;
    {
        const std::lock_guard lock(mutex_);
        info = info_;
        snapshot = snapshot_;
        // served_ is set when the copy is taken, so ServedLatest turns true as soon as a scrape
        // has copied the latest snapshot, even before its answer is sent.
        served_ = published_;
    }
    // Formatting happens outside the lock, so a scrape holds up Publish only for the length of the
    // copy.
    return MetricsText(info, snapshot);
}

}  // namespace timbralon
