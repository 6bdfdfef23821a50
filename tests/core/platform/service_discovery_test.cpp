// Whether a machine resolves .local names, read from its nsswitch.conf.
#include "core/platform/service_discovery.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// The cases set the rule: only the first line that begins, after any spaces, with exactly "hosts:"
// is read, up to a '#'. It resolves when one of its words names an mdns module, whether plain, 4,
// 6 or _minimal; a bracketed action such as [mdns=return] does not count.
TEST(ServiceDiscovery, LocalNamesResolveWhereTheHostsLineNamesAnMdnsModule) {
    struct Case {
        const char* text;
        bool resolves;
    };
    const Case cases[] = {
        {"hosts:          files mdns4_minimal [NOTFOUND=return] dns\n", true},
        {"passwd: files\nhosts: files mdns dns myhostname\n", true},
        {"hosts:\tfiles\tmdns6_minimal\r\n", true},
        {"  hosts: files mdns_minimal", true},
        {"hosts: files dns\n", false},
        {"hosts: files dns # mdns4_minimal once\n", false},
        {"# hosts: files mdns4_minimal\nhosts: files dns\n", false},
        {"networks: files mdns\n", false},
        {"hosts: files [mdns=return] dns\n", false},
        {"hosts: files dns\nhosts: files mdns4\n", false},
        {"", false},
        {"hostsx: mdns\n", false},
    };
    // Streaming the text into the failure message names the case that failed.
    for (const auto& c : cases)
        EXPECT_EQ(nsswitch_resolves_local_names(c.text), c.resolves) << c.text;
}

} // namespace
} // namespace velm
