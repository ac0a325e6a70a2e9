/*
 * Lists the server's recording sources by driving a private, non-threaded libpulse main loop by
 * hand until both queries have answered, the connection fails, or the timeout passes. A Listing
 * collects the source names, the default source name and a count of awaited answers. Its callbacks
 * run inside pa_mainloop_dispatch on the calling thread, so no locking is needed.
 */
#include "pulse_sources.h"

#include <pulse/pulseaudio.h>

#include <memory>

namespace timbralon {

namespace {

// pending is -1 until the context is ready, then 2 (server info and source list); the wait ends
// when it reaches 0.
struct Listing {
    std::vector<SourceDescription> sources;
    std::string default_name;
    int pending = 0;      // answers still awaited
    bool failed = false;  // the connection failed
};

void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    // A nonzero eol ends the list, including a negative one on error, so each case counts as the
    // list's answer.
    if (eol != 0) {
        --listing->pending;
        return;
    }
    if (info == nullptr) return;
    listing->sources.push_back(
        {.name = info->name != nullptr ? info->name : "",
         .description = info->description != nullptr ? info->description : ""});
}

void OnServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    if (info != nullptr && info->default_source_name != nullptr)
        listing->default_name = info->default_source_name;
    --listing->pending;
}

void OnContextState(pa_context* context, void* userdata) {
    auto* listing = static_cast<Listing*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        // Set before either request is issued, so an early answer cannot bring it to zero too
        // soon.
        listing->pending = 2;
        pa_operation_unref(pa_context_get_server_info(context, &OnServer, listing));
        pa_operation_unref(pa_context_get_source_info_list(context, &OnSource, listing));
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        listing->failed = true;
        break;
    default:
        break;
    }
}

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextUnref {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

}  // namespace

// context is declared after loop, so it is disconnected and unreferenced before the loop it uses
// is freed.
std::optional<std::vector<SourceDescription>> ListPulseSources(std::chrono::milliseconds timeout) {
    const std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) return std::nullopt;
    const std::unique_ptr<pa_context, ContextUnref> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "timbralon-measure"));
    if (!context) return std::nullopt;
    Listing listing;
    listing.pending = -1;  // not connected yet
    pa_context_set_state_callback(context.get(), &OnContextState, &listing);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (listing.pending != 0 && !listing.failed) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each round waits at most the time left: with the default 5 s, the first prepare allows
        // up to 5,000,000 microseconds.
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
            pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0)
            return std::nullopt;
    }
    // Listing is destroyed before the context's deleter disconnects it, so the callback must not
    // reach it then.
    pa_context_set_state_callback(context.get(), nullptr, nullptr);
    if (listing.failed) return std::nullopt;
    // Exact name match; if the default is not among the listed sources, none is marked.
    for (SourceDescription& source : listing.sources)
        source.is_default = source.name == listing.default_name;
    return listing.sources;
}

}  // namespace timbralon
