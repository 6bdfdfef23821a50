// Where the core sends events meant for every window of the shell.
#pragma once

#include <string>
#include <string_view>

namespace velm {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Any thread. Must not wait for the main thread: the supervisor emits from its worker
    // threads while the main thread may be blocked in stop().
    virtual void emit(std::string_view event, const std::string& json_payload) = 0;
};

} // namespace velm
