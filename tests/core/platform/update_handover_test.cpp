// The installer's socket for a start that a service manager makes: what such a start says, and
// how its end is seen, through a real socket and real child processes.
#include "core/platform/update_handover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velm {
namespace {

class UpdateHandover : public ::testing::Test {
protected:
    void SetUp() override {
        // Longer than a socket address can hold: the folder is reached through its descriptor.
        m_dir = std::filesystem::temp_directory_path() /
                ("velm-handover-" + std::to_string(getpid())) / std::string(120, 'd');
        std::filesystem::create_directories(m_dir);
        m_path = m_dir / ".velm.install-handover";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir.parent_path()); }

    // A child that connects, is told to go on, says `word` and ends after `linger_ms`.
    pid_t start_peer(const std::string& word, int linger_ms) {
        pid_t pid = fork();
        if (pid == 0) {
            auto fd = connect_to_handover(m_path);
            if (!fd)
                _exit(3);
            if (!word.empty())
                (void)send(*fd, word.data(), word.size(), MSG_NOSIGNAL);
            usleep(static_cast<useconds_t>(linger_ms) * 1000);
            _exit(0);
        }
        return pid;
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_path;
};

TEST_F(UpdateHandover, APeerThatSaysReadyIsWatchedToItsEnd) {
    auto listener = HandoverListener::listen(m_path);
    ASSERT_TRUE(listener.ok()) << listener.error();
    pid_t peer = start_peer("ready\n", 300);
    auto start = listener.value().accept(std::chrono::seconds(10));
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(start->tell_go());
    EXPECT_EQ(start->wait(std::chrono::seconds(10)), StartOutcome::Ready);
    EXPECT_FALSE(start->ended_within(std::chrono::milliseconds(0)));
    EXPECT_TRUE(start->ended_within(std::chrono::seconds(10)));
    int status = 0;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UpdateHandover, EndsAndSilenceAreSeen) {
    auto listener = HandoverListener::listen(m_path);
    ASSERT_TRUE(listener.ok()) << listener.error();
    // Ends without the word.
    pid_t quiet = start_peer("", 0);
    auto start = listener.value().accept(std::chrono::seconds(10));
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(start->tell_go());
    EXPECT_EQ(start->wait(std::chrono::seconds(10)), StartOutcome::Ended);
    waitpid(quiet, nullptr, 0);
    // Says something else and stays: only the time runs out; end() kills it.
    pid_t chatty = start_peer("hello\n", 60000);
    auto second = listener.value().accept(std::chrono::seconds(10));
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->tell_go());
    EXPECT_EQ(second->wait(std::chrono::milliseconds(300)), StartOutcome::TimedOut);
    second->end();
    int status = 0;
    ASSERT_EQ(waitpid(chatty, &status, 0), chatty);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Connects, and the installer gives up before the swap: the start hears no go and goes on
    // without the installer.
    pid_t left = start_peer("ready\n", 0);
    {
        auto third = listener.value().accept(std::chrono::seconds(10));
        ASSERT_TRUE(third.has_value());
    }
    ASSERT_EQ(waitpid(left, &status, 0), left);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Nobody connects.
    EXPECT_FALSE(listener.value().accept(std::chrono::milliseconds(100)).has_value());
}

TEST_F(UpdateHandover, NobodyListeningAndTheEntryGoesWithTheListener) {
    EXPECT_FALSE(connect_to_handover(m_path).has_value());
    {
        auto listener = HandoverListener::listen(m_path);
        ASSERT_TRUE(listener.ok()) << listener.error();
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(m_path)));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_path)));
    EXPECT_FALSE(connect_to_handover(m_path).has_value());
    // A stale entry (an installer that was killed) is replaced.
    {
        auto first = HandoverListener::listen(m_path);
        ASSERT_TRUE(first.ok());
        auto again = HandoverListener::listen(m_path);
        ASSERT_TRUE(again.ok()) << again.error();
    }
}

} // namespace
} // namespace velm
