// Dropouts over a long run: a steady tone through the stretcher (tempo 0.8) on
// a private PulseAudio server at real-time priority and on a private PipeWire
// with its PulseAudio server, idle and with two busy processes at normal
// priority. For each: the engine's dropouts and late render calls, its worst
// render load, the holes heard in the monitor recording, and as the peer the
// same tone played by paplay (the server's own client) with the same 40 ms
// target length under the same conditions, measured the same way right after. Then the
// alignment without calibration on each server (the timing road).
//   dropout_bench [MINUTES] [pulse|pipewire|both]   minutes per run (default 10), servers (default both)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/dropout_run.h"
#include "support/pipewire_server.h"
#include "support/pulse_server.h"
#include "support/test_util.h"
#include "support/timing_road.h"

namespace {

void report(const char* server, const char* load, const qxtest::DropoutResult& engine,
            const qxtest::DropoutResult& peer, int peerMs) {
    if (!engine.ok || !peer.ok) {
        std::printf("%-10s %-6s failed: %s%s\n", server, load, engine.error.c_str(), peer.error.c_str());
        return;
    }
    std::printf(
        "%-10s %-6s engine: %3.0f dropouts, %4.0f late calls, worst render load %.3f (%.2f ms of a %.0f ms "
        "call), output buffer %.1f ms, heard %3d holes (longest %.1f ms) in %.1f s | paplay %d ms: heard %3d holes "
        "(longest %.1f ms) in %.1f s\n",
        server, load, engine.stats[0], engine.stats[1], engine.worstLoad, engine.worstLoad * 10.0, 10.0,
        engine.stats[4], engine.holes.count, engine.holes.longestMs, engine.holes.toneSeconds, peerMs, peer.holes.count,
        peer.holes.longestMs, peer.holes.toneSeconds);
    // What the machine did to any real-time client meanwhile.
    for (const auto* run : {&engine, &peer}) {
        std::printf("%-10s %-6s   during the %s run: %s\n", server, load, run == &engine ? "engine's" : "paplay",
                    qxtest::describeMachine(run->wakeups).c_str());
        if (run->graph.count > 0) {
            std::printf(
                "%-10s %-6s   the server's graph: %d of %d cycles in which a client's node did not run in time\n",
                server, load, run->graph.missed, run->graph.count);
        }
        for (const std::string& line : qxtest::describeHoles(*run)) {
            std::printf("%-10s %-6s     %s\n", server, load, line.c_str());
        }
    }
    std::fflush(stdout);
}

void runServer(const char* name, double seconds, const std::string& glide, const std::string& pipeWireDir) {
    for (const int busy : {0, 2}) {
        qxtest::DropoutOptions options;
        options.pipeWireDir = pipeWireDir;
        options.seconds = seconds;
        options.busyProcesses = busy;
        options.watchWakeups = true;
        const qxtest::DropoutResult engine = qxtest::runDropouts(options);
        options.peer = true;
        const qxtest::DropoutResult peer = qxtest::runDropouts(options);
        report(name, busy == 0 ? "idle" : "loaded", engine, peer, options.peerLatencyMs);
    }
    qxtest::TimingRoadOptions road;
    const qxtest::TimingRoadResult r = qxtest::runTimingRoad(glide, road);
    if (!r.ok) {
        std::printf("%-10s alignment: %s\n", name, r.error.c_str());
        return;
    }
    std::printf("%-10s alignment without calibration:", name);
    for (const auto& s : r.stages) std::printf(" %s %+.2f ms (worst %.2f)", s.name.c_str(), s.medianErrorMs, s.worstErrorMs);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The PipeWire script is found through the source tree.
    setenv("QX_SOURCE_DIR", QX_SOURCE_TREE, 0);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string servers = argc > 2 ? argv[2] : "both";  // pulse, pipewire or both
    const bool pulseRun = servers != "pipewire", pipewireRun = servers != "pulse";
    const double seconds = minutes * 60.0;
    qxtest::TempDir dir("dropout-bench");
    const std::string glide = dir.file("glide.qpcm");
    if (!qxtest::writeGlideSong(glide, 40.0, 48000)) return 1;
    std::printf("dropout_bench: %.1f min per run, tempo 0.8\n", minutes);
    if (pulseRun) {
        qxtest::PulseServer pulse(20.0, true);
        if (!pulse.ok()) {
            std::printf("PulseAudio did not start: %s\n", pulse.error().c_str());
        } else {
            runServer("PulseAudio", seconds, glide, "");
        }
    }
    if (pipewireRun) {
        qxtest::PipeWireServer pipewire;
        if (!pipewire.ok()) {
            std::printf("PipeWire did not start: %s\n", pipewire.error().c_str());
        } else {
            runServer("PipeWire", seconds, glide, pipewire.dir());
        }
    }
    return 0;
}
