// The HTTP side of --metrics in-process: what each request gets, scrapes while the snapshot
// changes under them (a data race shows under ThreadSanitizer), and the addresses it refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics_server.h"
#include "options.h"

namespace timbralon {
namespace {

// Port 0 lets the kernel pick a free port for each server, so the tests never fight over a fixed
// one. server.Bound().port reports the port it got, and every request below goes there.
const MetricsAddress kAnyLoopbackPort{.host = "127.0.0.1", .port = 0};
// The same info feeds each server and MetricsText, so a test can build the expected body itself
// without a server.
const MetricsInfo kInfo{.device = "default", .rate_hz = 48000};

// Sends `request` to 127.0.0.1:port as HTTP/1.0 and returns all the server sends until it
// closes; empty when the connection fails.
std::string Exchange(std::uint16_t port, const std::string& request) {
    // A failed socket leaves fd at -1; connect then fails on it and the answer stays empty, as the
    // function's comment promises.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // The request counts as sent only when one send call took all of it. MSG_NOSIGNAL makes a peer
    // that has already closed give an error return instead of SIGPIPE, which would end the whole
    // test process.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // The loop reads until recv returns 0 (the server closed) or an error. That close is where
        // an HTTP/1.0 answer ends, so no Content-Length is parsed.
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

// Builds a request line and the blank line that ends the headers. For example, Get(p, "HEAD")
// sends "HEAD /metrics HTTP/1.0\r\n\r\n".
std::string Get(std::uint16_t port, const std::string& method = "GET",
                const std::string& path = "/metrics") {
    return Exchange(port, method + " " + path + " HTTP/1.0\r\n\r\n");
}

// The body starts after the first blank line: "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx" gives "x". An
// answer without a blank line gives an empty body, and so does the empty answer of a failed
// connection.
std::string Body(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

struct RequestCase {
    const char* name;
    const char* method;
    const char* path;
    const char* status_line;
    std::vector<const char*> headers;  // lines the answer holds
    // True when the body must equal MetricsText(kInfo, {}). That is the text of an empty snapshot,
    // since no row publishes one.
    bool metrics_body;
};

// Lets gtest show a row as its request, e.g. "POST /metrics", in failure messages.
void PrintTo(const RequestCase& row, std::ostream* out) { *out << row.method << ' ' << row.path; }

class MetricsRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(MetricsRequestTest, Answers) {
    const RequestCase& row = GetParam();
    MetricsServer server(kAnyLoopbackPort, kInfo);
    const std::string answer = Get(server.Bound().port, row.method, row.path);
    EXPECT_TRUE(answer.starts_with(std::string(row.status_line) + "\r\n")) << answer;
    for (const char* header : row.headers) {
        // The header is searched with CRLF on both sides, so it matches only a whole header line
        // and never a prefix of a longer one.
        EXPECT_NE(answer.find(std::string("\r\n") + header + "\r\n"), std::string::npos)
            << header << " in " << answer;
    }
    // The check runs both ways. A row with metrics_body false requires the body to differ from the
    // metrics text, so HEAD must send no body and the 404 and 405 answers must not carry metrics.
    EXPECT_EQ(Body(answer) == MetricsText(kInfo, {}), row.metrics_body) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MetricsRequestTest,
    testing::Values(
        RequestCase{.name = "GetMetrics",
                    .method = "GET",
                    .path = "/metrics",
                    .status_line = "HTTP/1.1 200 OK",
                    .headers = {"Content-Type: text/plain; version=0.0.4; charset=utf-8"},
                    .metrics_body = true},
        RequestCase{.name = "HeadMetricsHasNoBody",
                    .method = "HEAD",
                    .path = "/metrics",
                    .status_line = "HTTP/1.1 200 OK",
                    .headers = {"Content-Type: text/plain; version=0.0.4; charset=utf-8"},
                    .metrics_body = false},
        RequestCase{.name = "OtherPathNotFound",
                    .method = "GET",
                    .path = "/",
                    .status_line = "HTTP/1.1 404 Not Found",
                    .headers = {},
                    .metrics_body = false},
        RequestCase{.name = "LongerPathNotFound",
                    .method = "GET",
                    .path = "/metricsx",
                    .status_line = "HTTP/1.1 404 Not Found",
                    .headers = {},
                    .metrics_body = false},
        RequestCase{.name = "PostNotAllowed",
                    .method = "POST",
                    .path = "/metrics",
                    .status_line = "HTTP/1.1 405 Method Not Allowed",
                    .headers = {"Allow: GET, HEAD"},
                    .metrics_body = false}),
    [](const testing::TestParamInfo<RequestCase>& row) { return std::string(row.param.name); });

TEST(MetricsServerTest, ServesTheLatestSnapshot) {
    MetricsServer server(kAnyLoopbackPort, kInfo);
    MetricsSnapshot snapshot;
    snapshot.blocks = 7;
    snapshot.channels[0].frequency_hz = 50.01;
    // Publish replaces what every later scrape reads.
    server.Publish(snapshot);
    EXPECT_EQ(Body(Get(server.Bound().port)), MetricsText(kInfo, snapshot));
    // SetDevice changes the info label on the next scrape, with no new Publish.
    server.SetDevice("alsa:default");
    EXPECT_NE(Body(Get(server.Bound().port)).find("timbralon_meter_info{device=\"alsa:default\""),
              std::string::npos);
}

// The final state is waited for until a scrape has read it.
TEST(MetricsServerTest, ServedLatestAfterAScrape) {
    MetricsServer server(kAnyLoopbackPort, kInfo);
    server.Publish({});
    EXPECT_FALSE(server.ServedLatest());
    // A request for "/" gets 404, and it must not count as having served the state.
    Get(server.Bound().port, "GET", "/");
    EXPECT_FALSE(server.ServedLatest()) << "a request for another path read no state";
    Get(server.Bound().port);
    EXPECT_TRUE(server.ServedLatest());
    // Each Publish marks the state unserved again until the next /metrics scrape.
    server.Publish({});
    EXPECT_FALSE(server.ServedLatest());
}

// Scrapes from several clients at once while the capture side publishes as fast as it can:
// every answer is whole, and each client sees the block count only grow.
TEST(MetricsServerTest, ScrapesWhilePublishing) {
    MetricsServer server(kAnyLoopbackPort, kInfo);
    // done is atomic because the publisher thread reads it while the main thread sets it.
    std::atomic<bool> done = false;
    std::thread publisher([&] {
        MetricsSnapshot snapshot;
        while (!done) {
            ++snapshot.blocks;
            snapshot.channels[1].frequency_hz = static_cast<double>(snapshot.blocks);
            server.Publish(snapshot);
        }
    });
    // 8 clients × 25 scrapes = 200 answers, and both counters below must reach 200.
    constexpr int kClients = 8;
    constexpr int kScrapes = 25;
    std::atomic<int> whole = 0;
    std::atomic<int> growing = 0;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&] {
            std::uint64_t last = 0;
            for (int i = 0; i < kScrapes; ++i) {
                const std::string body = Body(Get(server.Bound().port));
                // The leading newline matches only a line that begins with the counter's name. The
                // "# TYPE" and "# HELP" lines begin with '#', so they cannot match.
                const std::size_t at = body.find("\ntimbralon_blocks_total ");
                // An answer missing the counter or cut before its final newline is skipped, which
                // leaves whole short of 200.
                if (at == std::string::npos || !body.ends_with("\n")) continue;
                ++whole;
                // 24 is the length of "\ntimbralon_blocks_total " (1 + 22 + 1). stoull reads the
                // digits and stops at the newline.
                const std::uint64_t blocks = std::stoull(body.substr(at + 24));
                // Equal counts also pass, since two scrapes can fall between the same pair of
                // publishes.
                growing += blocks >= last ? 1 : 0;
                last = blocks;
            }
        });
    }
    // The clients are joined before done is set, so the publisher keeps writing through every
    // scrape.
    for (std::thread& client : clients) client.join();
    done = true;
    publisher.join();
    EXPECT_EQ(whole, kClients * kScrapes);
    EXPECT_EQ(growing, kClients * kScrapes);
}

TEST(MetricsServerTest, PortInUseIsAUsageError) {
    MetricsServer first(kAnyLoopbackPort, kInfo);
    // Binding the exact port the first server got makes the second bind fail.
    const MetricsAddress taken{.host = "127.0.0.1", .port = first.Bound().port};
    try {
        MetricsServer second(taken, kInfo);
        FAIL() << "a second server on port " << taken.port;
    } catch (const UsageError& error) {
        // The message names the option, the address as Text() writes it, and the system's text for
        // the bind error.
        EXPECT_EQ(std::string(error.what()),
                  "--metrics: cannot listen at " + taken.Text() + ": Address already in use");
    }
    // The first still serves.
    EXPECT_FALSE(Body(Get(first.Bound().port)).empty());
}

TEST(MetricsServerTest, ListensOnIpv6Loopback) {
    // The probe only checks that an IPv6 socket can be made. Binding ::1 can still fail, and the
    // catch turns that failure into a skip.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 on this machine";
    ::close(probe);
    try {
        MetricsServer server({.ipv6 = true, .host = "::1", .port = 0}, kInfo);
        EXPECT_TRUE(server.Bound().ipv6);
        // Port 0 was asked for, so a nonzero port shows the bind took place.
        EXPECT_NE(server.Bound().port, 0);
    } catch (const UsageError& error) {
        GTEST_SKIP() << error.what();
    }
}

}  // namespace
}  // namespace timbralon
