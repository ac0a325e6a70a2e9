// Points libpulse at another sound server for the life of the object, for tests of what the
// feeds do with a server that is missing or hangs.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace timbralon {

class ServerOverride {
public:
    explicit ServerOverride(const std::string& server) {
        if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
        setenv("PULSE_SERVER", server.c_str(), 1);
    }
    ~ServerOverride() {
        if (old_)
            setenv("PULSE_SERVER", old_->c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    ServerOverride(const ServerOverride&) = delete;
    ServerOverride& operator=(const ServerOverride&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace timbralon
