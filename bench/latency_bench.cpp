// Timing on a live device path: the timing road (tests/support/timing_road.h)
// on a private PulseAudio loopback, a null sink whose monitor is the
// microphone, run several times with no calibration and several times after
// the automatic calibration, in the same run. Reports the median and worst
// song-time error of the pitch readings and of the take segments, the
// segments per transport change, and the calibration's run time, offset,
// spread and round trip against the latencies the stamps count.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/pulse_server.h"
#include "support/test_util.h"
#include "support/timing_road.h"

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

struct Summary {
    std::vector<double> readingErrors, segmentErrors, calibrationMs, offsets, roundTrips, stampLatencies;
    double worstReading = 0.0, worstSegment = 0.0, worstSingle = 0.0;
    int segments = 0, changes = 0;
};

void add(Summary& s, const qxtest::TimingRoadResult& r) {
    for (const auto& st : r.stages) {
        if (std::isnan(st.medianErrorMs)) continue;
        s.readingErrors.push_back(st.medianErrorMs);
        s.worstReading = std::max(s.worstReading, std::fabs(st.medianErrorMs));
        s.worstSingle = std::max(s.worstSingle, st.worstErrorMs);
    }
    if (static_cast<int>(r.segments.size()) > r.transportChanges) {
        std::printf("a take in %zu segments for %d transport changes:\n", r.segments.size(), r.transportChanges);
        for (const auto& sg : r.segments) {
            std::printf("  take %7.3f s -> song %7.3f s, tempo %.2f, %+.0f st\n", sg.takeSeconds, sg.songSeconds, sg.tempo,
                        sg.semitones);
        }
    }
    for (const auto& sg : r.segments) {
        if (sg.windows < 20 || std::isnan(sg.medianErrorMs)) continue;
        s.segmentErrors.push_back(sg.medianErrorMs);
        s.worstSegment = std::max(s.worstSegment, std::fabs(sg.medianErrorMs));
    }
    s.segments += static_cast<int>(r.segments.size());
    s.changes += r.transportChanges;
    if (r.calibrationCode == 0) {
        s.calibrationMs.push_back(r.calibrationMs);
        s.offsets.push_back(r.offsetMs);
        s.roundTrips.push_back(r.roundTripMs);
        s.stampLatencies.push_back(r.outputLatencyMs + r.inputLatencyMs);
    }
}

std::vector<double> absolute(std::vector<double> v) {
    for (double& x : v) x = std::fabs(x);
    return v;
}

void print(const char* name, const Summary& s) {
    std::printf("%-18s readings: median |error| %5.2f ms, worst stage %5.2f ms (%zu stages), worst single reading "
                "%5.2f ms; take segments: median |error| %5.2f ms, worst %5.2f ms; %d segments for %d transport changes\n",
                name, median(absolute(s.readingErrors)), s.worstReading, s.readingErrors.size(), s.worstSingle,
                median(absolute(s.segmentErrors)), s.worstSegment, s.segments, s.changes);
}

}  // namespace

// latency_bench [RUNS] [--server ADDRESS]: RUNS runs each (3); on a private
// PulseAudio server, or on the server at ADDRESS whose default source hears
// its default sink (scripts/pipewire_loopback.sh sets one up on PipeWire).
int main(int argc, char** argv) {
    int runs = 3;
    std::string server;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server") {
            if (i + 1 >= argc || *argv[i + 1] == '\0') {
                std::printf("latency_bench: --server needs an address\n");
                return 2;
            }
            server = argv[++i];
        } else {
            runs = std::max(1, std::atoi(argv[i]));
        }
    }
    std::unique_ptr<qxtest::PulseServer> pulse;
    std::unique_ptr<qxtest::ScopedEnv> serverEnv;
    if (server.empty()) {
        pulse = std::make_unique<qxtest::PulseServer>();
        if (!pulse->ok()) {
            std::printf("latency_bench: no private PulseAudio server: %s\n", pulse->error().c_str());
            return 1;
        }
    } else {
        serverEnv = std::make_unique<qxtest::ScopedEnv>("PULSE_SERVER", server.c_str());
        std::printf("on the server at %s\n", server.c_str());
    }
    qxtest::ScopedEnv realDevices("QUAVORA_NULL_AUDIO", nullptr);
    qxtest::TempDir dir("latency-bench");
    const std::string track = dir.file("glide.qpcm");
    if (!qxtest::writeGlideSong(track, 40.0, 48000)) return 1;

    Summary plain, calibrated;
    for (int i = 0; i < runs; ++i) {
        qxtest::TimingRoadOptions options;
        add(plain, qxtest::runTimingRoad(track, options));
        options.calibrate = true;
        const qxtest::TimingRoadResult r = qxtest::runTimingRoad(track, options);
        if (r.calibrationCode != 0) std::printf("run %d: calibration refused (%d)\n", i, r.calibrationCode);
        add(calibrated, r);
    }
    std::printf("timing road on the %s loopback, %d runs each (song-time error; 1 ms = 48 frames):\n",
                server.empty() ? "private PulseAudio" : "given server's", runs);
    print("no calibration", plain);
    print("after calibration", calibrated);
    std::printf("calibration: %zu of %d found the signal; run time median %.0f ms; offset median %+.2f ms (spread %.2f ms); "
                "round trip median %.2f ms against the stamps' latencies %.2f ms\n",
                calibrated.calibrationMs.size(), runs, median(calibrated.calibrationMs), median(calibrated.offsets),
                calibrated.offsets.empty() ? NAN
                                           : *std::max_element(calibrated.offsets.begin(), calibrated.offsets.end()) -
                                                 *std::min_element(calibrated.offsets.begin(), calibrated.offsets.end()),
                median(calibrated.roundTrips), median(calibrated.stampLatencies));
    return 0;
}
