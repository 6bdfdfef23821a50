// The admin's announcement of its local shop server on the network, and the identifier that
// tells this installation's server apart from every other one announced there.
#pragma once

#include "core/base/result.h"
#include "core/identity/app_identity.h"
#include "core/identity/config.h"
#include "core/platform/service_discovery.h"
#include "core/server/announcement_signature.h"
#include "core/server/supervisor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velm {

// The DNS-SD service type of a shop server, and its TXT keys.
inline constexpr std::string_view k_shop_service_type = "_velm-shop._tcp";
inline constexpr std::string_view k_server_id_key = "id";
inline constexpr std::string_view k_server_version_key = "version";
// The port the admin's own server listens on (k_admin_server_url).
inline constexpr std::uint16_t k_admin_server_port = 4200;
// The identifier's file in the admin's data folder.
inline constexpr std::string_view k_server_id_file_name = "server-id";

// The data folder (XDG data home, then the identifier) joined with the file name.
Result<std::filesystem::path> server_id_path(const AppIdentity& identity);

// The identifier kept at path: read when it is there and well formed (a line break after it is
// fine); otherwise made from 16 random bytes and written whole. A file that another process
// made meanwhile wins; a malformed or oversized one is replaced. Creates the folder. Whatever
// stands there and is not a file is moved aside, unopened, with one line to `say`.
Result<std::string> load_or_create_server_id(const std::filesystem::path& path,
                                             const std::function<void(std::string_view)>& say = {});

// The signing key's file beside the identifier's.
Result<std::filesystem::path> server_key_path(const AppIdentity& identity);

// Where the signature's parts come from: the key (read or made at the first announcement), the
// machine's addresses now, and the clock (milliseconds since 1970) behind the growing number.
struct AnnouncementSigning {
    std::function<Result<ServerKey>()> key;
    std::function<std::vector<std::string>()> addresses;
    std::function<std::uint64_t()> clock;
};

// Announces the server while it has its listener up and withdraws it when the process ends.
// Any thread. The identifier is read or made at the first announcement; a failure to announce
// is said once on standard error (`say`), and the shell goes on without. With signing, the
// announcement carries the signed addresses and a number greater than any before it from this
// process; without a key it goes out unsigned (clients list it as not verified).
class ServerAnnouncer final : public ServerObserver {
public:
    ServerAnnouncer(std::shared_ptr<ServiceDiscovery> discovery, std::string version,
                    std::function<Result<std::string>()> server_id,
                    std::function<void(std::string_view line)> say,
                    std::optional<AnnouncementSigning> signing = std::nullopt);
    ~ServerAnnouncer() override;
    ServerAnnouncer(const ServerAnnouncer&) = delete;
    ServerAnnouncer& operator=(const ServerAnnouncer&) = delete;
    // The admin shell's: the identifier and key in its data folder, the machine's addresses
    // looked at every few seconds, lines to standard error.
    static std::shared_ptr<ServerAnnouncer> for_admin(std::shared_ptr<ServiceDiscovery> discovery,
                                                      const AppIdentity& identity);

    void listening(std::uint64_t start) override;
    void ended(std::uint64_t start) override;
    // Signs and announces again when the machine's addresses changed since the announcement.
    void refresh_addresses();
    // Calls refresh_addresses() on a thread of its own this often until destruction.
    void watch_addresses(std::chrono::milliseconds every);

private:
    void say_once(const std::string& why);
    // m_mutex held.
    void announce_now();

    const std::shared_ptr<ServiceDiscovery> m_discovery;
    const std::string m_version;
    const std::function<Result<std::string>()> m_server_id;
    const std::function<void(std::string_view)> m_say;

    // Held across each call, so that an announcement and its withdrawal keep their order.
    std::mutex m_mutex;
    std::uint64_t m_ended_through = 0;
    std::uint64_t m_announced = 0; // the start announced now; 0: none
    std::optional<std::string> m_id;
    bool m_said = false;
    const std::optional<AnnouncementSigning> m_signing;
    std::optional<ServerKey> m_key;
    bool m_key_tried = false;
    std::vector<std::string> m_addresses; // as signed in the announcement out now
    std::uint64_t m_sequence = 0;         // the last number signed

    std::mutex m_watch_mutex;
    std::condition_variable m_watch_wake;
    bool m_watch_stop = false;
    std::thread m_watch;
};

} // namespace velm
