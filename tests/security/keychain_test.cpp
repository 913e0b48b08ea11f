// Keychain secrets against a real Secret Service: gnome-keyring-daemon in a
// private dbus-run-session that the tests start and stop by process id.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "security/keychain.h"
#include "support/keyring_session.h"
#include "support/test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Declared ahead so that itemsFor can use it.
std::string capture(const std::string& command);

// Every item carrying these service and account attributes, whatever schema
// stored it: what a keyring browser would list (asked on the bus directly).
int itemsFor(const std::string& address, const std::string& service, const std::string& account) {
    // Asks the Secret Service on the given bus directly, not through the library, for items
    // matching both attributes. Standard error is discarded, so a failed call leaves the reply
    // empty.
    const std::string reply = capture("dbus-send --bus='" + address +
                                      "' --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                                      "org.freedesktop.Secret.Service.SearchItems dict:string:string:service," +
                                      service + ",account," + account + " 2>/dev/null");
    // An empty reply means dbus-send failed; it is reported as -1 so that it cannot pass for zero
    // items.
    if (reply.empty()) return -1;
    int n = 0;
    // Each printed object path is one item, counted across both the unlocked and the locked list
    // that SearchItems returns.
    for (size_t at = reply.find("object path"); at != std::string::npos; at = reply.find("object path", at + 1)) ++n;
    return n;
}

// status receives qx_secret_get's raw result, which is either the length or a negative value; the
// returned bytes are empty when it is not positive. 64 KiB is more than any secret these tests
// store.
Bytes get(const char* service, const char* account, int* status = nullptr) {
    Bytes buffer(1 << 16);
    const int n = qx_secret_get(service, account, buffer.data(), static_cast<int>(buffer.size()));
    if (status != nullptr) *status = n;
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

// Reads the command's whole standard output in 4096-byte chunks. The exit status is dropped, and a
// failed popen gives an empty string.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    pclose(pipe);
    return out;
}

// QX_BUILD_DIR must be set; the probe is looked for under its tests folder.
std::string probe() { return std::string(std::getenv("QX_BUILD_DIR")) + "/tests/keychain_probe"; }

// One keyring session serves the whole suite. DBUS_SESSION_BUS_ADDRESS is pointed at its bus only
// if the session came up; otherwise the assertion in SetUp stops each test before it touches any
// bus.
class Keychain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keyring = new qxtest::KeyringSession();
        if (keyring->ok()) bus = new qxtest::ScopedEnv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str());
    }
    static void TearDownTestSuite() {
        delete keyring;
        delete bus;
        keyring = nullptr;
        bus = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(keyring->ok()) << keyring->error(); }

    static qxtest::KeyringSession* keyring;
    static qxtest::ScopedEnv* bus;
};
qxtest::KeyringSession* Keychain::keyring = nullptr;
qxtest::ScopedEnv* Keychain::bus = nullptr;

// itemsFor checks on the bus that the second set replaced the value in place, leaving one item
// rather than two.
TEST_F(Keychain, SetTwiceKeepsOneItemWithTheSecondValue) {
    const Bytes first = {'o', 'n', 'e'};
    const Bytes second = {'t', 'w', 'o', '!', '!'};
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "twice", first.data(), 3));
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "twice", second.data(), 5));
    EXPECT_EQ(second, get("com.quavora.test", "twice"));
    EXPECT_EQ(1, itemsFor(keyring->address(), "com.quavora.test", "twice"));
    // Another account, or another service, is another item.
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "twice-other", first.data(), 3));
    ASSERT_EQ(0, qx_secret_set("com.quavora.other", "twice", first.data(), 3));
    EXPECT_EQ(second, get("com.quavora.test", "twice"));
    EXPECT_EQ(first, get("com.quavora.test", "twice-other"));
    EXPECT_EQ(first, get("com.quavora.other", "twice"));
}

// Deleting a secret that is not there succeeds, both before and after a real delete.
TEST_F(Keychain, MissingAndDeletedSecrets) {
    int status = 0;
    get("com.quavora.test", "never-set", &status);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(0, qx_secret_delete("com.quavora.test", "never-set"));

    const Bytes value = {1, 2, 3};
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "to-delete", value.data(), 3));
    EXPECT_EQ(0, qx_secret_delete("com.quavora.test", "to-delete"));
    get("com.quavora.test", "to-delete", &status);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(0, itemsFor(keyring->address(), "com.quavora.test", "to-delete"));
    EXPECT_EQ(0, qx_secret_delete("com.quavora.test", "to-delete"));
}

// 5000 bytes exceed the 4096-byte buffer, so the call must report the full length and write
// nothing; a null buffer of size 0 makes the same query. Byte i holds (31i + 5) mod 256.
TEST_F(Keychain, LengthFirstThenTheBytes) {
    Bytes secret(5000);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 31 + 5);
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "large", secret.data(), 5000));
    // A buffer too small gets the length and stays untouched.
    Bytes small(4096, 0xAB);
    EXPECT_EQ(5000, qx_secret_get("com.quavora.test", "large", small.data(), 4096));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](unsigned char b) { return b == 0xAB; }));
    EXPECT_EQ(5000, qx_secret_get("com.quavora.test", "large", nullptr, 0));
    Bytes exact(5000, 0);
    ASSERT_EQ(5000, qx_secret_get("com.quavora.test", "large", exact.data(), 5000));
    EXPECT_EQ(secret, exact);
}

TEST_F(Keychain, EmptyAndEveryByteValue) {
    // Empty, from a null pointer and from a real one.
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "empty", nullptr, 0));
    // Starts at -7 so that a 0 can come only from the call: an empty secret reads as 0, a missing
    // one as -1.
    int status = -7;
    get("com.quavora.test", "empty", &status);
    EXPECT_EQ(0, status);
    const unsigned char unused = 9;
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "empty", &unused, 0));
    get("com.quavora.test", "empty", &status);
    EXPECT_EQ(0, status);

    // Zero bytes, invalid UTF-8 and every other value, twice over.
    Bytes all(512);
    // Bytes 0 to 255 rising, then 255 to 0 falling.
    std::iota(all.begin(), all.begin() + 256, 0);
    std::iota(all.begin() + 256, all.end(), 0);
    std::reverse(all.begin() + 256, all.end());
    ASSERT_EQ(0, qx_secret_set("com.quavora.test", "every-byte", all.data(), 512));
    EXPECT_EQ(all, get("com.quavora.test", "every-byte"));
}

// Refused input is a name in invalid UTF-8 or null, a negative length, or null data with a nonzero
// length. For these, set and delete answer kKeychainBadArgument and get answers -1.
TEST_F(Keychain, TextsOutsideAsciiAndBadArguments) {
    const char* service = "com.quavora.test.\xc3\xa9t\xc3\xa9";    // été
    const char* account = "s\xc3\xa4nger \xf0\x9f\x8e\xa4";        // sänger 🎤
    const Bytes value = {'v'};
    ASSERT_EQ(0, qx_secret_set(service, account, value.data(), 1));
    EXPECT_EQ(value, get(service, account));
    EXPECT_EQ(0, qx_secret_delete(service, account));

    const char* invalid = "bad \xff\xfe utf-8";
    unsigned char buffer[4] = {7, 7, 7, 7};
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_set(invalid, "a", value.data(), 1));
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_set("s", invalid, value.data(), 1));
    EXPECT_EQ(-1, qx_secret_get(invalid, "a", buffer, 4));
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_delete("s", invalid));
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_set(nullptr, "a", value.data(), 1));
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_set("s", nullptr, value.data(), 1));
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_set("s", "a", value.data(), -1));
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_set("s", "a", nullptr, 1));
    EXPECT_EQ(-1, qx_secret_get(nullptr, "a", buffer, 4));
    EXPECT_EQ(-1, qx_secret_get("s", nullptr, buffer, 4));
    EXPECT_EQ(quavora::kKeychainBadArgument, qx_secret_delete(nullptr, "a"));
    // The refused gets wrote nothing into buffer.
    EXPECT_EQ(7, buffer[0]);
}

// Each thread has its own account. Thread t in round r stores 100 + 10t + r bytes of value 16t +
// r, so thread 2 in round 3 stores 123 bytes of 35. Each thread counts failures in its own slot,
// and the slots are read only after all threads are joined.
TEST_F(Keychain, CallsFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string account = "thread-" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                const Bytes value(static_cast<size_t>(100 + t * 10 + r), static_cast<unsigned char>(t * 16 + r));
                if (qx_secret_set("com.quavora.test", account.c_str(), value.data(), static_cast<int>(value.size())) != 0 ||
                    get("com.quavora.test", account.c_str()) != value)
                    ++failures[t];
            }
            if (qx_secret_delete("com.quavora.test", account.c_str()) != 0) ++failures[t];
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

// The secret is kept by the keyring on disk: it is there after the keyring
// daemon and its bus were stopped and started again over the same folder.
// Each call runs in a process of its own, as an application would.
TEST(KeychainStore, SurvivesARestart) {
    // Both sessions share this home folder, which holds the keyring's stored items across the
    // restart.
    qxtest::TempDir dir("keyring-restart");
    const std::string home = dir.file("home");
    {
        // Scoped so that the first session is stopped and destroyed before the second one starts.
        qxtest::KeyringSession first(home);
        ASSERT_TRUE(first.ok()) << first.error();
        // The first session's client environment routes the probe, a separate process, to its bus.
        // 00ff10e9 mixes a zero byte with bytes above 0x7f.
        ASSERT_EQ(0, qxtest::run(first.clientEnv() + " " + probe() + " set com.quavora.test kept 00ff10e9"));
        EXPECT_EQ("00ff10e9\n", capture(first.clientEnv() + " " + probe() + " get com.quavora.test kept"));
        first.stop();
    }
    qxtest::KeyringSession second(home);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ("00ff10e9\n", capture(second.clientEnv() + " " + probe() + " get com.quavora.test kept"));
    // A secret that was never stored makes the probe exit with 3.
    EXPECT_EQ(3, qxtest::run(second.clientEnv() + " " + probe() + " get com.quavora.test other"));
}

// Without a reachable session bus every call fails with a status, at once.
TEST(KeychainStore, NoServiceFailsCleanly) {
    const std::string env = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quavora-bus ";
    EXPECT_EQ(1, qxtest::run(env + probe() + " set com.quavora.test a 01 2>/dev/null"));
    // The probe turns any negative get result into 3, so an unreachable service exits just as a
    // missing secret would.
    EXPECT_EQ(3, qxtest::run(env + probe() + " get com.quavora.test a 2>/dev/null"));
    // With standard error merged into the output, the probe's single line must carry
    // kKeychainUnavailable.
    const std::string status = capture(env + probe() + " set com.quavora.test a 01 2>&1");
    EXPECT_EQ("status " + std::to_string(quavora::kKeychainUnavailable) + "\n", status);
}

}  // namespace
