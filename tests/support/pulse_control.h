// Ends recording streams from the server's side, as a volume control's "kill" does: for the
// tests of what the meter does when its stream is ended under it.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

namespace timbralon {

namespace pulse_control_detail {

struct KillJob {
    std::string name;
    int pending = 0;
    int killed = 0;
    bool listed = false;
    bool failed = false;

    static void Killed(pa_context*, int success, void* userdata) {
        auto* job = static_cast<KillJob*>(userdata);
        --job->pending;
        if (success) ++job->killed;
    }
    static void Listed(pa_context* context, const pa_source_output_info* info, int eol,
                       void* userdata) {
        auto* job = static_cast<KillJob*>(userdata);
        if (eol != 0) {
            job->listed = true;
            return;
        }
        const char* client = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
        if (client == nullptr || job->name != client) return;
        ++job->pending;
        pa_operation* kill =
            pa_context_kill_source_output(context, info->index, &KillJob::Killed, job);
        if (kill != nullptr) pa_operation_unref(kill);
    }
    static void StateChanged(pa_context* context, void* userdata) {
        auto* job = static_cast<KillJob*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) job->failed = true;
        if (state != PA_CONTEXT_READY) return;
        pa_operation* listing =
            pa_context_get_source_output_info_list(context, &KillJob::Listed, job);
        if (listing != nullptr) pa_operation_unref(listing);
    }
};

}  // namespace pulse_control_detail

// Kills every recording stream of the server named by PULSE_SERVER whose client calls itself
// `application_name`; returns how many it killed, or -1 when the server did not answer.
inline int KillRecordings(const std::string& application_name) {
    pulse_control_detail::KillJob job{application_name};
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "timbralon-test-control");
    pa_context_set_state_callback(context, &pulse_control_detail::KillJob::StateChanged, &job);
    pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    for (int round = 0; round < 5000 && !job.failed && !(job.listed && job.pending == 0); ++round) {
        pa_mainloop_iterate(loop, 1, nullptr);
    }
    const int result = job.failed ? -1 : job.killed;
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return result;
}

}  // namespace timbralon
