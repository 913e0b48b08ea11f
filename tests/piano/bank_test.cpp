// The sampled piano loaded from a folder of real MP3 recordings made by sox
// and lame: recording choice, one peak scaling for the whole bank, the
// 5-second limit, failed loads keeping the old bank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "api/engine_record.h"
#include "api/qx.h"
#include "instrument_rig.h"
#include "support/test_util.h"

using qxtest::InstrumentRig;
using qxtest::lastSound;
using qxtest::peak;

namespace {

// A plucked (decaying, harmonic) tone of `seconds` at `hz` and level `volume`,
// encoded to MP3 at 48000 Hz.
void pianoNote(const qxtest::TempDir& dir, const std::string& name, double hz, double seconds, double volume) {
    const std::string wav = dir.file(name + ".wav");
    const std::string mp3 = dir.file(name + ".mp3");
    ASSERT_EQ(qxtest::run("sox -n -r 48000 -c 1 -b 16 '" + wav + "' synth " + std::to_string(seconds) + " pluck " +
                          std::to_string(hz) + " vol " + std::to_string(volume)),
              0);
    ASSERT_EQ(qxtest::run("lame --quiet -b 160 '" + wav + "' '" + mp3 + "'"), 0);
    std::remove(wav.c_str());
}

// C4 (6 s, loud) and A4 (2 s, half as loud); Ds4 is not an MP3; the rest is missing.
class PianoFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new qxtest::TempDir("piano");
        pianoNote(*dir, "C4", 261.626, 6.0, 0.8);
        pianoNote(*dir, "A4", 440.0, 2.0, 0.4);
        FILE* f = std::fopen(dir->file("Ds4.mp3").c_str(), "wb");
        std::fputs("this is not an mp3 file at all, only text", f);
        std::fclose(f);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static qxtest::TempDir* dir;
};
qxtest::TempDir* PianoFolder::dir = nullptr;

int16_t largest(const std::vector<int16_t>& v) {
    int m = 0;
    for (int16_t s : v) m = std::max(m, std::abs(static_cast<int>(s)));
    return static_cast<int16_t>(m);
}

TEST_F(PianoFolder, LoadsTheReadableRecordingsScaledByOnePeak) {
    quavora::Engine e(48000);
    ASSERT_EQ(e.loadPiano(dir->path().c_str()), 2);
    ASSERT_EQ(e.instruments().pianoBank().notes, (std::vector<int>{60, 69}));
    // At most 5 seconds; a shorter file keeps its length (plus the encoder's end padding).
    EXPECT_EQ(e.instruments().pianoBank().samples[0].size(), 240000u);
    EXPECT_GE(e.instruments().pianoBank().samples[1].size(), 96000u);
    EXPECT_LT(e.instruments().pianoBank().samples[1].size(), 96000u + 2400);
    // The loudest sample of the bank sits at 85 % of full scale; the quieter
    // recording keeps its relative level.
    const int16_t c4 = largest(e.instruments().pianoBank().samples[0]), a4 = largest(e.instruments().pianoBank().samples[1]);
    EXPECT_NEAR(c4, std::lround(0.85 * 32767), 1);
    EXPECT_NEAR(static_cast<double>(a4) / c4, 0.5, 0.06);
}

TEST_F(PianoFolder, NotesPlayTheNearestRecordingAtTheWantedPitch) {
    struct Case {
        double pitch;
        double hz;
    } cases[] = {{60, 261.626}, {64, 329.628}, {64.5, 339.29}, {69, 440.0}, {72, 523.251}};
    InstrumentRig rig;
    ASSERT_EQ(rig.engine.loadPiano(dir->path().c_str()), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        const size_t start = rig.out.size();
        rig.engine.instruments().startPiano(c.pitch, 0.5, 0);
        rig.idleFrames(48000);
        rig.engine.instruments().stop();
        EXPECT_NEAR(qxtest::fundamental(rig.out, start + 2400, 8192, 48000, 150, 700), c.hz, c.hz * 0.004);
        EXPECT_GT(peak(rig.out, start, start + 4800), 0.2f);
    }
    // Pitch 64 takes the C4 recording (distance 4 against 5) and 64.5 too (a tie: the earlier).
    rig.engine.instruments().startPiano(64.5, 0.5, 0);
    EXPECT_EQ(rig.engine.instruments().sampleVoices()[0].sample, &rig.engine.instruments().pianoBank().samples[0]);
    EXPECT_NEAR(rig.engine.instruments().sampleVoices()[0].step, std::pow(2.0, 4.5 / 12), 1e-12);
}

TEST_F(PianoFolder, FailedLoadKeepsTheBankAndNewBankStopsSampleVoices) {
    qx_handle h = qx_create(48000);
    auto* e = quavora::liveEngine(h);
    EXPECT_EQ(qx_load_piano(h, (dir->path() + "/missing").c_str()), 0);
    EXPECT_TRUE(e->instruments().pianoBank().samples.empty());
    ASSERT_EQ(qx_load_piano(h, dir->path().c_str()), 2);

    qxtest::TempDir junk("junk");
    FILE* f = std::fopen(junk.file("C4.mp3").c_str(), "wb");
    std::fputs("garbage", f);
    std::fclose(f);
    const std::vector<int16_t>* before = &e->instruments().pianoBank().samples[0];
    for (const char* bad : {"", "/nonexistent-folder", junk.path().c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qx_load_piano(h, bad), 0);
        EXPECT_EQ(e->instruments().pianoBank().notes, (std::vector<int>{60, 69}));
        EXPECT_EQ(&e->instruments().pianoBank().samples[0], before);
    }
    EXPECT_EQ(qx_load_piano(h, nullptr), 0);

    // The old bank still plays.
    e->instruments().startPiano(60, 0.3, 0);
    e->instruments().render(2048);
    const float* bus = e->instruments().bus();
    EXPECT_GT(qxtest::peak(std::vector<float>(bus, bus + 2048), 0, 2048), 0.1f);

    // A new bank stops the sample voices that pointed into the old one.
    ASSERT_TRUE(e->instruments().sampleVoices()[0].active);
    ASSERT_EQ(qx_load_piano(h, dir->path().c_str()), 2);
    for (auto& v : e->instruments().sampleVoices()) EXPECT_FALSE(v.active);
    EXPECT_EQ(qx_load_piano(0, dir->path().c_str()), 0);
    qx_destroy(h);
}

}  // namespace
