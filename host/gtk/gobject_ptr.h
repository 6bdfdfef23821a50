// Move-only owners for GLib and GObject handles, so no unref is scattered or forgotten.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <utility>

namespace velm::gtk {

// Owns one reference of a GObject.
template <typename T> class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a full-transfer return value).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Adds a reference of its own (sinks a floating one).
    static GObjectPtr retain(T* object) {
        return GObjectPtr(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset(T* object = nullptr) {
        if (m_object)
            g_object_unref(m_object);
        m_object = object;
    }

private:
    explicit GObjectPtr(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

// Owns a g_malloc'd string.
class GCharPtr {
public:
    explicit GCharPtr(char* text = nullptr) : m_text(text) {}
    GCharPtr(GCharPtr&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
    GCharPtr& operator=(GCharPtr&& other) noexcept {
        std::swap(m_text, other.m_text);
        return *this;
    }
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    ~GCharPtr() { g_free(m_text); }
    const char* get() const { return m_text; }
    explicit operator bool() const { return m_text != nullptr; }

private:
    char* m_text;
};

// Owns a GError and frees it.
class GErrorPtr {
public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() { g_clear_error(&m_error); }
    GError** out() { return &m_error; }
    const char* message() const { return m_error ? m_error->message : "unknown error"; }
    explicit operator bool() const { return m_error != nullptr; }

private:
    GError* m_error = nullptr;
};

} // namespace velm::gtk
