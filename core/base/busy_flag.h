// A process-wide busy flag held for one call: a request that finds it taken is dropped, not
// queued.
#pragma once

#include <atomic>

namespace velm {

// Any thread. Clears the flag however its holder returns.
class BusyFlag {
public:
    explicit BusyFlag(std::atomic_flag& flag)
        : m_flag(flag), m_taken(!flag.test_and_set(std::memory_order_acquire)) {}
    ~BusyFlag() {
        if (m_taken)
            m_flag.clear(std::memory_order_release);
    }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    // False when another call holds the flag: this one is dropped.
    bool taken() const { return m_taken; }

private:
    std::atomic_flag& m_flag;
    bool m_taken;
};

} // namespace velm
