// Performance cores from the CPU topology under /sys, on made-up trees for the
// kinds of CPU this machine is not, and on this machine against lscpu.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/test_util.h"
#include "transcribe/transcribe.h"

namespace {

namespace fs = std::filesystem;

// A throwaway /sys tree in a temporary folder, so performanceCoresUnder can be pointed at its root
// instead of the real /sys.
class FakeSys {
public:
    FakeSys() : dir_("fake-sys") {}
    // Writes the text and a newline, as sysfs values end, creating the folders on the way.
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = fs::path(dir_.path()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }
    // A logical CPU with its package and core ids.
    void cpu(int n, int package, int core) {
        const std::string base = "devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
        write(base + "physical_package_id", std::to_string(package));
        write(base + "core_id", std::to_string(core));
    }
    std::string root() const { return dir_.path(); }

private:
    qxtest::TempDir dir_;
};

TEST(PerformanceCores, HyperThreadsOfOneCoreCountOnce) {
    FakeSys sys;
    sys.write("devices/system/cpu/online", "0-7");
    // CPUs n and n + 4 share core id n % 4 in one package, so CPUs 0 and 4 are core 0 and eight
    // logical CPUs make four cores.
    for (int n = 0; n < 8; ++n) sys.cpu(n, 0, n % 4);  // 4 cores, 2 threads each
    EXPECT_EQ(quavora::performanceCoresUnder(sys.root()), 4);
}

TEST(PerformanceCores, TwoPackagesWithTheSameCoreIds) {
    FakeSys sys;
    sys.write("devices/system/cpu/online", "0-3");
    // Core ids repeat across packages (CPUs 0 and 2 are both core 0), so cores are told apart by
    // package and core together, giving 4 rather than 2.
    for (int n = 0; n < 4; ++n) sys.cpu(n, n / 2, n % 2);
    EXPECT_EQ(quavora::performanceCoresUnder(sys.root()), 4);
}

TEST(PerformanceCores, IntelHybridCountsItsPerformanceCores) {
    // 2 performance cores with 2 threads each (CPUs 0-3), 8 efficiency cores (4-11).
    FakeSys sys;
    sys.write("devices/system/cpu/online", "0-11");
    // CPUs 0-3 pair into cores 0 and 1, and the efficiency CPUs get ids 12 to 19 of their own, so
    // ten cores exist and only the cpu_core list brings the answer down to 2.
    for (int n = 0; n < 4; ++n) sys.cpu(n, 0, n / 2);
    for (int n = 4; n < 12; ++n) sys.cpu(n, 0, 8 + n);
    sys.write("devices/cpu_core/cpus", "0-3");
    sys.write("devices/cpu_atom/cpus", "4-11");
    EXPECT_EQ(quavora::performanceCoresUnder(sys.root()), 2);
}

TEST(PerformanceCores, ArmBigLittleCountsTheHighestCapacity) {
    FakeSys sys;
    sys.write("devices/system/cpu/online", "0-5");
    for (int n = 0; n < 6; ++n) {
        sys.cpu(n, 0, n);
        // Four CPUs at capacity 446 and two at 1024; only the two at the highest value count.
        sys.write("devices/system/cpu/cpu" + std::to_string(n) + "/cpu_capacity", n < 4 ? "446" : "1024");
    }
    EXPECT_EQ(quavora::performanceCoresUnder(sys.root()), 2);
}

TEST(PerformanceCores, OfflineCpusAndMissingListsAndTopology) {
    FakeSys offline;
    // The list "0,2-3" names CPUs 0, 2 and 3, so CPU 1 is left out though its topology exists.
    offline.write("devices/system/cpu/online", "0,2-3");
    for (int n = 0; n < 4; ++n) offline.cpu(n, 0, n);
    EXPECT_EQ(quavora::performanceCoresUnder(offline.root()), 3);

    FakeSys noList;  // no "online": the cpuN folders
    for (int n = 0; n < 3; ++n) noList.cpu(n, 0, n);
    // "cpufreq" starts with "cpu" but is not "cpu" and a number, so it must not add a fourth CPU.
    noList.write("devices/system/cpu/cpufreq/policy0", "x");
    EXPECT_EQ(quavora::performanceCoresUnder(noList.root()), 3);

    FakeSys noTopology;  // every CPU counts on its own
    noTopology.write("devices/system/cpu/online", "0-1");
    EXPECT_EQ(quavora::performanceCoresUnder(noTopology.root()), 2);

    FakeSys nothing;
    // An empty tree and a missing root both give 0 rather than an error.
    EXPECT_EQ(quavora::performanceCoresUnder(nothing.root()), 0);
    EXPECT_EQ(quavora::performanceCoresUnder("/no/such/sys"), 0);
}

TEST(PerformanceCores, ThisMachineMatchesLscpu) {
    // Without a hybrid CPU: the physical cores, as lscpu counts them.
    if (std::filesystem::exists("/sys/devices/cpu_core/cpus")) GTEST_SKIP() << "hybrid CPU";
    // lscpu -p prints one "socket,core" line per logical CPU after '#' comment lines; the set
    // keeps each pair once, so its size is the physical core count.
    FILE* pipe = popen("lscpu -p=SOCKET,CORE 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> cores;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        if (line[0] != '#') cores.insert(line);
    }
    pclose(pipe);
    ASSERT_FALSE(cores.empty());
    // Compared through performanceCores on the real /sys.
    EXPECT_EQ(quavora::performanceCores(), static_cast<int>(cores.size()));
}

}  // namespace
