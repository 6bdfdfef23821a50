// Announcing the admin's server: the identifier file and the announce/withdraw ordering.
#include "core/server/server_announcement.h"

#include "core/platform/file.h"
#include "core/platform/file_create_once.h"
#include "core/platform/file_write.h"
#include "core/platform/known_folders.h"
#include "core/platform/network_addresses.h"
#include "core/platform/random_bytes.h"
#include "core/text/hex.h"

#include <algorithm>
#include <cstdio>

namespace velm {

namespace {

constexpr std::size_t k_server_id_bytes = 16;
// The identifier and a line break fit many times over; anything longer is not ours.
constexpr std::size_t k_max_server_id_file_bytes = 256;

// Every failure here (no file, an unreadable or oversized one, text that is_announced_server_id
// rejects) gives nullopt, so callers treat a bad file the same as a missing one. Only one trailing
// line break is stripped before the check.
std::optional<std::string> read_server_id(const std::filesystem::path& path) {
    auto file = File::open_state(path);
    if (!file)
        return std::nullopt;
    // The cap bounds what is read from the file, whatever its size.
    auto text = file.value().read_to_end(k_max_server_id_file_bytes);
    if (!text)
        return std::nullopt;
    std::string_view id = text.value();
    if (id.ends_with('\n'))
        id.remove_suffix(1);
    if (!is_announced_server_id(id))
        return std::nullopt;
    return std::string(id);
}

} // namespace

// Joins data_home(), the identity's identifier and k_server_id_file_name; an error from
// data_home() is passed on unchanged.
Result<std::filesystem::path> server_id_path(const AppIdentity& identity) {
    auto data = data_home();
    if (!data)
        return Error{data.error()};
    return data.value() / std::string(identity.identifier) / std::string(k_server_id_file_name);
}

// The order is: reuse a good file, make the folder, move aside anything odd, then create the file
// without overwriting, and overwrite only when what stands there is not a valid identifier.
Result<std::string> load_or_create_server_id(const std::filesystem::path& path,
                                             const std::function<void(std::string_view)>& say) {
    if (auto id = read_server_id(path))
        return *id;
    if (auto made = make_directories(path.parent_path()); !made)
        return Error{made.error()};
    // A pipe, link or folder there is moved aside: never opened, never waited on.
    auto odd = set_aside_odd_entry(path);
    // On success the value holds at most one line describing what was moved aside, and that line
    // goes to `say` if one was given.
    if (!odd)
        return Error{odd.error()};
    if (odd.value() && say)
        say(*odd.value());
    auto bytes = random_bytes(k_server_id_bytes);
    if (!bytes)
        return Error{bytes.error()};
    std::string id = hex_text(bytes.value());
    auto created = create_file_once(path, id + "\n");
    if (!created)
        return Error{created.error()};
    // True means this call made the file. False means the name was taken between the read above
    // and now.
    if (created.value())
        return id;
    // Something stands there: another start's identifier, or a broken file.
    if (auto theirs = read_server_id(path))
        return *theirs;
    if (auto replaced = replace_file_contents(path, id + "\n"); !replaced)
        return Error{replaced.error()};
    return id;
}

Result<std::filesystem::path> server_key_path(const AppIdentity& identity) {
    auto id_path = server_id_path(identity);
    if (!id_path)
        return Error{id_path.error()};
    return id_path.value().parent_path() / std::string(k_server_key_file_name);
}

// Nothing is read here: the identifier and the key are fetched only at the first announcement.
ServerAnnouncer::ServerAnnouncer(std::shared_ptr<ServiceDiscovery> discovery, std::string version,
                                 std::function<Result<std::string>()> server_id,
                                 std::function<void(std::string_view line)> say,
                                 std::optional<AnnouncementSigning> signing)
    : m_discovery(std::move(discovery)), m_version(std::move(version)),
      m_server_id(std::move(server_id)), m_say(std::move(say)), m_signing(std::move(signing)) {}

// The flag is set under m_watch_mutex before notifying, so the watch thread's predicate cannot
// miss it. The join waits for a refresh that is under way, which keeps `this` valid for that
// thread.
ServerAnnouncer::~ServerAnnouncer() {
    {
        std::lock_guard lock(m_watch_mutex);
        m_watch_stop = true;
    }
    m_watch_wake.notify_all();
    if (m_watch.joinable())
        m_watch.join();
}

void ServerAnnouncer::watch_addresses(std::chrono::milliseconds every) {
    // A second call while the thread runs is ignored, and `every` is not changed.
    if (m_watch.joinable())
        return;
    m_watch = std::thread([this, every] {
        std::unique_lock lock(m_watch_mutex);
        // wait_for returns true once the stop flag is set, which ends the loop. On a timeout it
        // returns false and a refresh runs. The watch lock is released around the refresh, so the
        // destructor can set the flag meanwhile.
        while (!m_watch_wake.wait_for(lock, every, [this] { return m_watch_stop; })) {
            lock.unlock();
            refresh_addresses();
            lock.lock();
        }
    });
}

std::shared_ptr<ServerAnnouncer>
ServerAnnouncer::for_admin(std::shared_ptr<ServiceDiscovery> discovery,
                           const AppIdentity& identity) {
    auto say_line = [](std::string_view line) {
        std::fprintf(stderr, "velm: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    auto announcer = std::make_shared<ServerAnnouncer>(
        std::move(discovery), std::string(identity.version),
        [&identity]() -> Result<std::string> {
            auto path = server_id_path(identity);
            if (!path)
                return Error{path.error()};
            return load_or_create_server_id(path.value(), [](std::string_view line) {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            });
        },
        say_line,
        AnnouncementSigning{
            .key = [&identity, say_line]() -> Result<ServerKey> {
                auto path = server_key_path(identity);
                if (!path)
                    return Error{path.error()};
                return load_or_create_server_key(path.value(), say_line);
            },
            .addresses = [] { return announced_addresses(local_ipv4_addresses()); },
            .clock =
                [] {
                    // Milliseconds since the epoch, the base of the growing sequence number.
                    auto now = std::chrono::system_clock::now().time_since_epoch();
                    return static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
                },
        });
    // A new lease or a second network: the old signature names addresses no longer ours.
    announcer->watch_addresses(std::chrono::seconds(2));
    return announcer;
}

void ServerAnnouncer::say_once(const std::string& why) {
    // Only the first failure is said; later ones are dropped for the announcer's lifetime.
    if (m_said)
        return;
    m_said = true;
    m_say("the shop server is not announced on the network: " + why);
}

// Each start is numbered by the caller. For example, after ended(3), a listening(3) is ignored as
// late, while listening(4) announces. A repeat of the start already announced does nothing.
void ServerAnnouncer::listening(std::uint64_t start) {
    std::lock_guard lock(m_mutex);
    // A late report of a process that has ended already.
    if (start <= m_ended_through || start == m_announced)
        return;
    // On failure m_id stays empty, so the next start tries again, though say_once stays silent.
    if (!m_id) {
        auto id = m_server_id();
        if (!id)
            return say_once("no identifier: " + id.error());
        m_id = id.value();
    }
    m_announced = start;
    announce_now();
}

void ServerAnnouncer::announce_now() {
    ServiceAnnouncement announcement{
        .type = std::string(k_shop_service_type),
        .port = k_admin_server_port,
        .text = {{std::string(k_server_version_key), m_version},
                 {std::string(k_server_id_key), *m_id}},
    };
    if (m_signing) {
        // The key is asked for once. If that fails, every later announcement goes out unsigned.
        if (!m_key_tried) {
            m_key_tried = true;
            auto key = m_signing->key();
            if (key)
                m_key = std::move(key.value());
            else
                m_say("the shop server is announced unsigned, so no client can follow it to a "
                      "new address: no signing key: " +
                      key.error());
        }
        m_addresses = m_signing->addresses();
        // The number strictly grows even if the clock steps back. For example, with a previous
        // sequence of 1000 and a clock reading 990, the result is 1001.
        m_sequence = std::max(m_signing->clock(), m_sequence + 1);
        if (m_key) {
            auto text = signed_announcement_text(*m_key, *m_id, m_addresses, k_admin_server_port,
                                                 m_sequence);
            if (text)
                announcement.text.insert(announcement.text.end(), text.value().begin(),
                                         text.value().end());
            else
                m_say("the shop server is announced unsigned, so no client can follow it to a "
                      "new address: " +
                      text.error());
        }
    }
    // A daemon that is not running yet still gets the announcement once it comes.
    auto announced = m_discovery->announce(announcement);
    if (!announced)
        say_once(announced.error());
}

void ServerAnnouncer::refresh_addresses() {
    std::lock_guard lock(m_mutex);
    // Without a key nothing signed names the addresses, so there is nothing to refresh. With
    // nothing announced, there is nothing to replace.
    if (m_announced == 0 || !m_signing || !m_key || m_signing->addresses() == m_addresses)
        return;
    announce_now();
}

void ServerAnnouncer::ended(std::uint64_t start) {
    std::lock_guard lock(m_mutex);
    // Taking the maximum keeps the highest ended start even when reports arrive out of order.
    m_ended_through = std::max(m_ended_through, start);
    // ended(2) while start 3 is announced leaves the announcement in place; only the announced
    // start or a later one withdraws it.
    if (m_announced != 0 && m_announced <= start) {
        m_announced = 0;
        m_discovery->withdraw();
    }
}

} // namespace velm
