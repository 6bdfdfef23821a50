// DNS-SD through avahi-daemon: one libavahi-client connection on avahi's own threaded poll, made
// at the first call. Every piece of state below is guarded by the poll's lock, which avahi holds
// while it runs a callback and callers take for each call.
#include "core/platform/service_discovery.h"

#include "core/platform/file.h"
#include "core/platform/service_slots.h"
#include "core/text/utf8.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace velm {

namespace {

// Read by resolves_local_names below; the file is opened only as a regular file.
constexpr std::string_view k_nsswitch_path = "/etc/nsswitch.conf";
// Cap handed to read_to_end, so an oversized file cannot make the check read without bound.
constexpr std::size_t k_max_nsswitch_bytes = 64 * 1024;
// A daemon that was not there is asked for again at most this often.
constexpr auto k_reconnect_interval = std::chrono::seconds(5);
// Longer than any DNS-SD instance name (one label of 63 bytes).
constexpr std::size_t k_max_name_bytes = 63;
// Full host names are kept to 255 bytes, the longest a DNS name may be.
constexpr std::size_t k_max_host_name_bytes = 255;
// publish tries at most this many names in one call when each is taken; after that it returns the
// collision error.
constexpr int k_max_renames = 16;

// Returns an empty string for null. The raw cut at limit bytes may split a multi-byte character,
// so the text is made valid first and then cut again with utf8_truncate, which keeps the result
// within limit.
std::string bounded(const char* text, std::size_t limit) {
    if (!text)
        return {};
    // Names come from the network: cut, and made valid text for the pages.
    std::string valid = utf8_lenient(std::string_view(text).substr(0, limit));
    return std::string(utf8_truncate(valid, limit));
}

// avahi_strerror is not relied on to return text; a null gives a fixed message instead.
std::string avahi_text(int error) {
    const char* text = avahi_strerror(error);
    return text ? text : "unknown error";
}

// Key of a service seen by a browser: interface, protocol, instance name, domain.
using ServiceKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string>;

// State of one browsed service. resolver is non-null while a resolver slot is held, found is set
// only once that resolver reported an IPv4 address, rank is the value from the last browse call,
// and since is the browse's tick at the last change of turn, so a lower value has waited longer.
struct Tracked {
    AvahiServiceResolver* resolver = nullptr;
    std::optional<FoundService> found;
    int rank = 0;
    std::uint64_t since = 0;
};

// One per browsed type. tick only grows and orders every change of turn among its services.
struct Browse {
    AvahiServiceBrowser* browser = nullptr;
    std::map<ServiceKey, Tracked> services;
    std::uint64_t tick = 0;
    // Services were turned away at k_max_browsed_services: the browser reports them again
    // only when it starts over.
    bool overflowed = false;
};

class AvahiDiscovery final : public ServiceDiscovery {
public:
    AvahiDiscovery() = default;
    // The poll thread is stopped first, so no callback runs while the client is freed under it.
    ~AvahiDiscovery() override {
        if (!m_poll)
            return;
        avahi_threaded_poll_stop(m_poll);
        if (m_client)
            avahi_client_free(m_client); // frees its groups, browsers and resolvers too
        avahi_threaded_poll_free(m_poll);
    }
    AvahiDiscovery(const AvahiDiscovery&) = delete;
    AvahiDiscovery& operator=(const AvahiDiscovery&) = delete;

    Result<void> announce(const ServiceAnnouncement& announcement) override {
        Locked locked(*this);
        if (!locked)
            return Error{locked.error};
        // Stored before the running check: a call that fails here still leaves the announcement
        // for on_client to publish once the client runs.
        m_wanted = announcement;
        // Freeing the group takes the earlier announcement off the network; publish makes a new
        // group for this one.
        if (m_group) {
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
        if (auto ready = running(); !ready)
            return ready;
        return publish(m_client);
    }

    // If the poll never started there is no group and no callback, so clearing m_wanted without
    // the lock races with nothing.
    void withdraw() override {
        Locked locked(*this);
        m_wanted.reset();
        if (locked && m_group) {
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
    }

    Result<std::vector<FoundService>> browse(std::string_view type,
                                             const ServiceRank& rank) override {
        Locked locked(*this);
        if (!locked)
            return Error{locked.error};
        // Made before the running check, so once the client runs, on_client also starts a browser
        // for this type.
        Browse& browse = m_browses[std::string(type)];
        if (auto ready = running(); !ready)
            return Error{ready.error()};
        // The size check keeps a restart from happening while the map is still full, which would
        // only overflow again.
        if (browse.browser && browse.overflowed &&
            browse.services.size() < k_max_browsed_services) {
            // Room again: a new browser reports every service there is, the turned-away too.
            avahi_service_browser_free(browse.browser);
            browse.browser = nullptr;
            browse.overflowed = false;
        }
        if (!browse.browser)
            start_browser(m_client, type, browse);
        // Ranks are refreshed only for resolved services; unresolved ones keep their last rank,
        // which plan_service_slots receives along with the rest.
        for (auto& [key, tracked] : browse.services) {
            if (tracked.found)
                tracked.rank = rank ? rank(*tracked.found) : 0;
        }
        // Here, unlike in the callbacks, up to k_rotated_services resolved services may give their
        // resolver to waiting ones.
        assign_resolvers(m_client, type, browse, k_rotated_services);
        std::vector<FoundService> found;
        for (auto& [key, tracked] : browse.services) {
            if (tracked.found)
                found.push_back(*tracked.found);
        }
        return found;
    }

private:
    // Holds the poll's lock for one call, after making the poll and the client where needed.
    class Locked {
    public:
        // The start mutex makes sure that only one thread creates the poll. The poll's lock is
        // then held for this object's lifetime, and connect_if_due runs under it. When the poll
        // cannot start, the object stays unlocked and carries the error text.
        explicit Locked(AvahiDiscovery& owner) : m_owner(owner) {
            std::lock_guard start(owner.m_start_mutex);
            if (!owner.m_poll) {
                owner.m_poll = avahi_threaded_poll_new();
                if (!owner.m_poll || avahi_threaded_poll_start(owner.m_poll) < 0) {
                    if (owner.m_poll)
                        avahi_threaded_poll_free(owner.m_poll);
                    owner.m_poll = nullptr;
                    error = "the service discovery thread could not start";
                    return;
                }
            }
            avahi_threaded_poll_lock(owner.m_poll);
            m_locked = true;
            owner.connect_if_due();
        }
        ~Locked() {
            if (m_locked)
                avahi_threaded_poll_unlock(m_owner.m_poll);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        explicit operator bool() const { return m_locked; }

        std::string error;

    private:
        AvahiDiscovery& m_owner;
        bool m_locked = false;
    };

    // Poll lock held.
    void connect_if_due() {
        if (m_client && !m_failed)
            return;
        auto now = std::chrono::steady_clock::now();
        if (m_tried_at && now - *m_tried_at < k_reconnect_interval)
            return;
        m_tried_at = now;
        if (m_client) {
            forget_objects();
            avahi_client_free(m_client);
            m_client = nullptr;
        }
        m_failed = false;
        int error = 0;
        // NO_FAIL: a daemon that is not running yet, or restarts, is waited for.
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL,
                                    &AvahiDiscovery::on_client, this, &error);
        if (!m_client)
            m_last_error = avahi_text(error);
    }

    // Three outcomes: running is success; a live client still connecting means the daemon is
    // absent; anything else reports the last avahi error or a fixed text.
    Result<void> running() const {
        if (m_client && !m_failed && m_state == AVAHI_CLIENT_S_RUNNING)
            return {};
        if (m_client && !m_failed && m_state == AVAHI_CLIENT_CONNECTING)
            return Error{"the discovery daemon (avahi-daemon) is not running"};
        return Error{m_last_error.empty() ? std::string("service discovery is not available")
                                          : m_last_error};
    }

    // Poll lock held. The objects of a connection that went away are of no further use.
    void forget_objects() {
        if (m_group)
            avahi_entry_group_free(m_group);
        m_group = nullptr;
        for (auto& [type, browse] : m_browses) {
            for (auto& [key, tracked] : browse.services) {
                if (tracked.resolver)
                    avahi_service_resolver_free(tracked.resolver);
            }
            browse.services.clear();
            browse.overflowed = false;
            if (browse.browser)
                avahi_service_browser_free(browse.browser);
            browse.browser = nullptr;
        }
    }

    // Success with nothing wanted. The instance name is the host name the first time and is kept
    // afterwards, so a name chosen after a clash stays in use. The TXT list is built once and
    // freed whatever happens.
    Result<void> publish(AvahiClient* client) {
        if (!m_wanted)
            return {};
        if (!m_group)
            m_group = avahi_entry_group_new(client, &AvahiDiscovery::on_group, this);
        if (!m_group)
            return Error{avahi_text(avahi_client_errno(client))};
        if (m_name.empty())
            m_name = bounded(avahi_client_get_host_name(client), k_max_name_bytes);
        AvahiStringList* text = nullptr;
        for (const ServiceText& pair : m_wanted->text)
            text = avahi_string_list_add_pair(text, pair.key.c_str(), pair.value.c_str());
        // Starts as a collision only so that the loop runs at least once.
        int result = AVAHI_ERR_COLLISION;
        for (int i = 0; i < k_max_renames && result == AVAHI_ERR_COLLISION; ++i) {
            // Reset before each try so that a rejected add leaves nothing behind in the group.
            avahi_entry_group_reset(m_group);
            result = avahi_entry_group_add_service_strlst(
                m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), m_name.c_str(),
                m_wanted->type.c_str(), nullptr, nullptr, m_wanted->port, text);
            if (result == AVAHI_ERR_COLLISION)
                rename();
        }
        avahi_string_list_free(text);
        // Commit only when a name was accepted; a failed add or commit returns avahi's text.
        if (result >= 0)
            result = avahi_entry_group_commit(m_group);
        if (result < 0)
            return Error{avahi_text(result)};
        return {};
    }

    // The next alternative of the current name; bounded turns a null result into an empty name.
    void rename() {
        char* next = avahi_alternative_service_name(m_name.c_str());
        m_name = bounded(next, k_max_name_bytes);
        avahi_free(next);
    }

    // Poll lock held. Resolvers to the services waiting longest, from the lowest-ranked
    // resolved ones when none is free (at most `rotate` of them).
    void assign_resolvers(AvahiClient* client, std::string_view type, Browse& browse,
                          std::size_t rotate) {
        // order runs parallel to slots, because the plan answers with indices into slots and these
        // turn them back into map entries.
        std::vector<std::map<ServiceKey, Tracked>::iterator> order;
        std::vector<ServiceSlot> slots;
        for (auto it = browse.services.begin(); it != browse.services.end(); ++it) {
            order.push_back(it);
            slots.push_back({it->second.resolver != nullptr, it->second.found.has_value(),
                             it->second.rank, it->second.since});
        }
        ServiceSlotPlan plan = plan_service_slots(slots, k_max_found_services, rotate);
        // A released service gets a fresh tick, so it waits behind every service already waiting.
        for (std::size_t index : plan.release) {
            Tracked& tracked = order[index]->second;
            avahi_service_resolver_free(tracked.resolver);
            tracked.resolver = nullptr;
            tracked.found.reset();
            tracked.since = ++browse.tick;
        }
        // The tick is set before resolving; a resolver that cannot be made leaves resolver null,
        // so the service counts as free again at the next plan.
        for (std::size_t index : plan.take) {
            Tracked& tracked = order[index]->second;
            tracked.since = ++browse.tick;
            resolve(client, order[index]->first, type, tracked);
        }
    }

    // Only IPv4 records are browsed. A null browser from a failed call is started again at the
    // next browse, which checks for one.
    void start_browser(AvahiClient* client, std::string_view type, Browse& browse) {
        browse.browser = avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, std::string(type).c_str(), nullptr,
            AvahiLookupFlags(0), &AvahiDiscovery::on_browse, this);
    }

    // Also asks for IPv4 addresses only, matching the check in on_resolve.
    void resolve(AvahiClient* client, const ServiceKey& key, std::string_view type,
                 Tracked& tracked) {
        const auto& [interface, protocol, name, domain] = key;
        tracked.resolver = avahi_service_resolver_new(
            client, interface, protocol, name.c_str(), std::string(type).c_str(), domain.c_str(),
            AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiDiscovery::on_resolve, this);
    }

    // Avahi runs this with the poll's lock held, so the state below may be touched directly. On
    // running, the announcement is published again, and every type without a browser gets one.
    static void on_client(AvahiClient* client, AvahiClientState state, void* data) {
        auto& self = *static_cast<AvahiDiscovery*>(data);
        self.m_state = state;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            (void)self.publish(client);
            for (auto& [type, browse] : self.m_browses) {
                if (!browse.browser)
                    self.start_browser(client, type, browse);
            }
            break;
        // Resetting withdraws the entries until the running state publishes them again.
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being chosen again; announce once it is settled.
            if (self.m_group)
                avahi_entry_group_reset(self.m_group);
            break;
        // Reached when the daemon goes away under NO_FAIL; the client itself stays and reconnects.
        case AVAHI_CLIENT_CONNECTING:
            self.forget_objects();
            break;
        // m_failed makes connect_if_due replace this client at a later call, no sooner than
        // k_reconnect_interval.
        case AVAHI_CLIENT_FAILURE:
            self.forget_objects();
            self.m_failed = true;
            self.m_last_error = avahi_text(avahi_client_errno(client));
            break;
        }
    }

    // Events of a group already freed and replaced are ignored, as is every state other than
    // collision.
    static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
        auto& self = *static_cast<AvahiDiscovery*>(data);
        if (group != self.m_group || state != AVAHI_ENTRY_GROUP_COLLISION)
            return;
        // Another service has our name: take the next one ("name #2") and announce again.
        self.rename();
        (void)self.publish(avahi_entry_group_get_client(group));
    }

    // Events from a browser that browse replaced after an overflow are dropped, and so are events
    // for types not browsed.
    static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                          AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                          const char* type, const char* domain, AvahiLookupResultFlags,
                          void* data) {
        auto& self = *static_cast<AvahiDiscovery*>(data);
        if (!name || !type || !domain)
            return;
        auto found = self.m_browses.find(std::string_view(type));
        if (found == self.m_browses.end() || found->second.browser != browser)
            return;
        Browse& browse = found->second;
        ServiceKey key{interface, protocol, name, domain};
        // A duplicate NEW is ignored. At the cap the service is refused and overflowed is set, so
        // browse starts over once room appears.
        if (event == AVAHI_BROWSER_NEW) {
            if (browse.services.count(key))
                return;
            if (browse.services.size() >= k_max_browsed_services) {
                browse.overflowed = true;
                return;
            }
            browse.services[key].since = ++browse.tick;
            // A free resolver goes to it at once; none is taken from another here.
            self.assign_resolvers(avahi_service_browser_get_client(browser), type, browse, 0);
        } else if (event == AVAHI_BROWSER_REMOVE) {
            auto entry = browse.services.find(key);
            if (entry == browse.services.end())
                return;
            if (entry->second.resolver)
                avahi_service_resolver_free(entry->second.resolver);
            browse.services.erase(entry);
            self.assign_resolvers(avahi_service_browser_get_client(browser), type, browse, 0);
        }
    }

    // Resolvers already freed, or of unknown types, find no Tracked and are ignored.
    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char* name, const char* type,
                           const char*, const char* host_name, const AvahiAddress* address,
                           uint16_t port, AvahiStringList* text, AvahiLookupResultFlags,
                           void* data) {
        auto& self = *static_cast<AvahiDiscovery*>(data);
        Tracked* tracked = self.tracked_by(resolver, type);
        if (!tracked)
            return;
        // Failures and non-IPv4 answers release the slot instead of holding it for a service that
        // has no usable address.
        if (event != AVAHI_RESOLVER_FOUND || !address || address->proto != AVAHI_PROTO_INET) {
            // Waits its turn again, behind those waiting now.
            avahi_service_resolver_free(resolver);
            tracked->resolver = nullptr;
            tracked->found.reset();
            // Cannot be null here: tracked_by just found this type.
            tracked->since = ++self.browse_of(type)->tick;
            return;
        }
        // The resolver stays: it reports the service again when its records change.
        char numeric[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(numeric, sizeof numeric, address);
        FoundService service{
            .name = bounded(name, k_max_name_bytes),
            .host_name = bounded(host_name, k_max_host_name_bytes),
            .address = numeric,
            .port = port,
            .text = {},
        };
        // At most k_max_service_texts pairs are kept; items that yield no key are skipped, and a
        // null value becomes an empty text through bounded.
        for (AvahiStringList* item = text; item && service.text.size() < k_max_service_texts;
             item = avahi_string_list_get_next(item)) {
            char* key = nullptr;
            char* value = nullptr;
            if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0 && key) {
                service.text.push_back({bounded(key, k_max_service_text_bytes),
                                        bounded(value, k_max_service_text_bytes)});
            }
            avahi_free(key);
            avahi_free(value);
        }
        tracked->found = std::move(service);
    }

    Browse* browse_of(const char* type) {
        auto browse = m_browses.find(std::string_view(type));
        return browse == m_browses.end() ? nullptr : &browse->second;
    }

    Tracked* tracked_by(AvahiServiceResolver* resolver, const char* type) {
        if (!type)
            return nullptr;
        auto browse = m_browses.find(std::string_view(type));
        if (browse == m_browses.end())
            return nullptr;
        for (auto& [key, tracked] : browse->second.services) {
            if (tracked.resolver == resolver)
                return &tracked;
        }
        return nullptr;
    }

    std::mutex m_start_mutex; // only while the poll is made; taken before the poll's lock
    AvahiThreadedPoll* m_poll = nullptr;

    // Guarded by the poll's lock.
    AvahiClient* m_client = nullptr;
    AvahiClientState m_state = AVAHI_CLIENT_CONNECTING;
    bool m_failed = false;
    std::optional<std::chrono::steady_clock::time_point> m_tried_at;
    std::string m_last_error;
    std::optional<ServiceAnnouncement> m_wanted;
    AvahiEntryGroup* m_group = nullptr;
    std::string m_name;
    // std::less<> lets the callbacks look up by string_view without building a string.
    std::map<std::string, Browse, std::less<>> m_browses;
};

} // namespace

std::shared_ptr<ServiceDiscovery> make_system_service_discovery() {
    return std::make_shared<AvahiDiscovery>();
}

// Example: "hosts: files mdns4_minimal [NOTFOUND=return] dns" is true at the word "mdns4_minimal";
// "hosts: files dns" is false. Only lines whose first non-blank text is "hosts:" count.
bool nsswitch_resolves_local_names(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Everything after a '#' is a comment, even within the line.
        if (std::size_t comment = line.find('#'); comment != std::string_view::npos)
            line = line.substr(0, comment);
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            continue;
        line.remove_prefix(start);
        if (!line.starts_with("hosts:"))
            continue;
        // Drops "hosts:" itself; the remaining words are split on spaces, tabs and carriage
        // returns.
        line.remove_prefix(6);
        // Modules are words; actions in brackets such as [NOTFOUND=return] are not.
        while (!line.empty()) {
            std::size_t word = line.find_first_not_of(" \t\r");
            if (word == std::string_view::npos)
                break;
            line.remove_prefix(word);
            std::size_t stop = line.find_first_of(" \t\r");
            std::string_view module = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
            if (module.starts_with("mdns"))
                return true;
        }
        // Later hosts lines are never looked at, even when they name an mdns module.
        return false; // the first hosts line is the one the C library reads
    }
    return false;
}

// A missing, unreadable or irregular file means no.
bool resolves_local_names() {
    auto file = File::open_regular(std::string(k_nsswitch_path));
    if (!file)
        return false;
    auto text = file.value().read_to_end(k_max_nsswitch_bytes);
    return text && nsswitch_resolves_local_names(text.value());
}

} // namespace velm
