// The report's sandbox value for each state the host may find at start, root included.
#include "core/shell/web_sandbox.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// With the sandbox on, only root changes the text, adding the weaker-isolation note; with it off,
// a non-empty reason goes in parentheses and as_root adds nothing, as the last case shows.
TEST(WebSandboxReportText, NamesTheStateAndWarnsOfRootWhileTheSandboxIsOn) {
    struct Case {
        WebSandboxState state;
        const char* text;
    };
    const Case cases[] = {
        {{.on = true, .reason = {}, .as_root = false}, "on"},
        {{.on = true, .reason = {}, .as_root = true}, "on (as root: weaker isolation)"},
        {{.on = false, .reason = {}, .as_root = false}, "off"},
        {{.on = false, .reason = "bubblewrap is not installed (/usr/bin/bwrap)", .as_root = false},
         "off (bubblewrap is not installed (/usr/bin/bwrap))"},
        {{.on = false,
          .reason = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set",
          .as_root = true},
         "off (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set)"},
    };
    // Streaming c.text names the failing case in the output.
    for (const Case& c : cases)
        EXPECT_EQ(web_sandbox_report_text(c.state), c.text) << c.text;
    // Only the warning's fixed prefix is checked, not its full wording.
    EXPECT_TRUE(k_as_root_warning.starts_with("running as root: "));
}

} // namespace
} // namespace velm
