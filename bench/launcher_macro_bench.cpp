// Launcher macro expansion: the time to expand one configuration value holding
// n macros, for n doubling from 100,000 to 1,600,000 (linear: each doubling
// doubles the time), against the in-place replacement the Launcher used
// before, measured in the same run for n up to 200,000 (quadratic: each
// doubling quadruples it). Medians of five runs after a warm-up, in CPU time
// of the thread (the machines are shared). The heap keeps its memory between
// runs, so that fresh pages from the system do not blur the algorithm's time.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CfgFile.h"

using quavora::CfgFile;

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

const CfgFile::Macros kMacros = {{"$APPDIR", "/Applications/Quavora.app/Contents/app"},
                                 {"$BINDIR", "/Applications/Quavora.app/Contents/MacOS"},
                                 {"$ROOTDIR", "/Applications/Quavora.app"}};

std::string valueWith(int n) {
    std::string v;
    for (int i = 0; i < n; ++i) v += "$APPDIR/";
    return v;
}

// The earlier expansion: every occurrence replaced in place, passes until nothing changes.
std::string inPlace(std::string value) {
    for (std::size_t pass = 0; pass < kMacros.size() + 1; ++pass) {
        const std::string before = value;
        for (const auto& [from, to] : kMacros) {
            std::string::size_type at = 0;
            while ((at = value.find(from, at)) != std::string::npos) {
                value.replace(at, from.size(), to);
                at += to.size();
            }
        }
        if (value == before) break;
    }
    return value;
}

template <typename F>
double median(F run) {
    std::vector<double> t;
    run();  // warm-up
    for (int i = 0; i < 5; ++i) {
        const double t0 = cpuSeconds();
        run();
        t.push_back(cpuSeconds() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[2];
}

}  // namespace

int main() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::printf("%10s %14s %10s %16s %10s\n", "macros", "expandMacros", "ratio", "in place (old)", "ratio");
    double lastNew = 0, lastOld = 0;
    for (int n = 100000; n <= 1600000; n *= 2) {
        CfgFile cfg;
        cfg.setPropertyValue(quavora::SectionName::ArgOptions, quavora::PropertyName::arguments, {valueWith(n)});
        std::size_t length = 0;
        const double tNew = median([&] {
            length = cfg.expandMacros(kMacros).getProperties(quavora::SectionName::ArgOptions).begin()->second[0].size();
        });
        double tOld = 0;
        if (n <= 200000) {
            const std::string v = valueWith(n);
            std::size_t oldLength = 0;
            tOld = median([&] { oldLength = inPlace(v).size(); });
            if (oldLength != length) std::printf("lengths differ: %zu against %zu\n", length, oldLength);
        }
        std::printf("%10d %12.1f ms %10s %14s %10s\n", n, tNew * 1e3,
                    lastNew > 0 ? std::to_string(tNew / lastNew).substr(0, 4).c_str() : "-",
                    tOld > 0 ? (std::to_string(tOld * 1e3).substr(0, 7) + " ms").c_str() : "-",
                    tOld > 0 && lastOld > 0 ? std::to_string(tOld / lastOld).substr(0, 4).c_str() : "-");
        lastNew = tNew;
        lastOld = tOld;
    }
    return 0;
}
