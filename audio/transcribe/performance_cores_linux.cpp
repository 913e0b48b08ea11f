// Performance cores from the CPU topology that Linux publishes under /sys:
// the cores of the fastest kind on a hybrid CPU (Intel's "cpu_core" PMU, or
// the CPUs of the highest capacity on Arm big.LITTLE), else every physical
// core. Hyper-threads of one core count once.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transcribe/transcribe.h"

namespace quavora {

namespace {
bool readLine(const std::string& path, std::string& line) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, line));
}

bool readNumber(const std::string& path, long& value) {
    std::string line;
    if (!readLine(path, line)) return false;
    char* end = nullptr;
    value = std::strtol(line.c_str(), &end, 10);
    return end != line.c_str();
}

// A kernel CPU list such as "0-3,8,10-11"; empty when malformed.
std::vector<int> parseCpuList(const std::string& text) {
    std::vector<int> cpus;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty() || item == "\n") continue;
        char* end = nullptr;
        const long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (end == item.c_str() || first < 0) return {};
        if (*end == '-') {
            const char* from = end + 1;
            last = std::strtol(from, &end, 10);
            if (end == from || last < first || last - first > 65536) return {};
        }
        for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(static_cast<int>(cpu));
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

std::vector<int> listedCpus(const std::string& path) {
    std::string line;
    return readLine(path, line) ? parseCpuList(line) : std::vector<int>{};
}

// The cpuN folders, for kernels without an "online" list.
std::vector<int> cpuFolders(const std::string& cpuRoot) {
    std::vector<int> cpus;
    DIR* dir = ::opendir(cpuRoot.c_str());
    if (dir == nullptr) return cpus;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
            name.find_first_not_of("0123456789", 3) == std::string::npos) {
            cpus.push_back(std::atoi(name.c_str() + 3));
        }
    }
    ::closedir(dir);
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}
}  // namespace

int performanceCoresUnder(const std::string& sysRoot) {
    const std::string cpuRoot = sysRoot + "/devices/system/cpu";
    std::vector<int> cpus = listedCpus(cpuRoot + "/online");
    if (cpus.empty()) cpus = cpuFolders(cpuRoot);
    if (cpus.empty()) return 0;

    std::vector<int> performance;
    // Intel hybrid CPUs list their performance cores on the "cpu_core" PMU.
    const std::vector<int> big = listedCpus(sysRoot + "/devices/cpu_core/cpus");
    std::set_intersection(cpus.begin(), cpus.end(), big.begin(), big.end(), std::back_inserter(performance));
    if (performance.empty()) {
        // Asymmetric CPUs give every CPU a capacity; the fastest have the largest.
        std::vector<long> capacity(cpus.size(), -1);
        bool all = true;
        for (size_t i = 0; i < cpus.size() && all; ++i) {
            all = readNumber(cpuRoot + "/cpu" + std::to_string(cpus[i]) + "/cpu_capacity", capacity[i]);
        }
        if (all) {
            const long top = *std::max_element(capacity.begin(), capacity.end());
            for (size_t i = 0; i < cpus.size(); ++i) {
                if (capacity[i] == top) performance.push_back(cpus[i]);
            }
        }
    }
    if (performance.empty()) performance = cpus;

    // Logical CPUs sharing a package and core id are one physical core.
    std::set<std::pair<long, long>> cores;
    for (const int cpu : performance) {
        const std::string topology = cpuRoot + "/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0;
        long core = 0;
        if (!readNumber(topology + "physical_package_id", package) || !readNumber(topology + "core_id", core)) {
            package = -1;  // no topology: count the CPU on its own
            core = cpu;
        }
        cores.insert({package, core});
    }
    return static_cast<int>(cores.size());
}

int performanceCores() { return performanceCoresUnder("/sys"); }

}  // namespace quavora
