// MP3 export through the real LAME library (its installed path in
// QX_LAME_LIBRARY) and through stand-in libraries that fail on purpose
// (lame_stand_in.c): formats, the tag frame, decoding the result again, and
// every result code with nothing left behind on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "support/failing_read.h"
#include "files/decode.h"
#include "files/fixtures.h"
#include "files/gapless.h"
#include "files/mp3_writer.h"
#include "support/test_util.h"

namespace {

using fixtures::exists;
using fixtures::quote;
using fixtures::sh;

std::string lame() {
    const char* path = std::getenv("QX_LAME_LIBRARY");
    return path != nullptr ? path : "";
}

std::string standIn(const std::string& variant) {
    return std::string(std::getenv("QX_BUILD_DIR")) + "/tests/liblame_stand_in_" + variant + ".so";
}

// Mode of the MPEG audio frame at the start of the bytes: 0 stereo, 1 joint
// stereo, 2 dual channel, 3 mono; -1 when no frame header starts there.
int frameMode(const std::vector<unsigned char>& bytes, size_t at = 0) {
    if (bytes.size() < at + 4 || bytes[at] != 0xFF || (bytes[at + 1] & 0xE0) != 0xE0) return -1;
    return bytes[at + 3] >> 6;
}

// Length in bytes of the MPEG-1 Layer III frame at `at` (0 when none).
size_t frameBytes(const std::vector<unsigned char>& bytes, size_t at) {
    static const int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates[4] = {44100, 48000, 32000, 0};
    if (frameMode(bytes, at) < 0 || (bytes[at + 1] & 0x18) != 0x18) return 0;
    const int kbps = kKbps[bytes[at + 2] >> 4];
    const int rate = kRates[(bytes[at + 2] >> 2) & 3];
    if (kbps == 0 || rate == 0) return 0;
    return static_cast<size_t>(144000 * kbps / rate + ((bytes[at + 2] >> 1) & 1));
}

struct Stream {
    int channels = 0;
    int rate = 0;
};

// What FFmpeg's prober says about the file's audio stream.
Stream probe(const std::string& path, const std::string& scratch) {
    Stream s;
    if (!sh("ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate -of csv=p=0 " +
            quote(path) + " > " + quote(scratch)))
        return s;
    const auto text = fixtures::readBytes(scratch);
    std::sscanf(std::string(text.begin(), text.end()).c_str(), "%d,%d", &s.rate, &s.channels);
    return s;
}

// Signal to noise ratio of b against a, sample by sample, in dB.
double snrDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        signal += double(a[i]) * a[i];
        noise += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

class Mp3Export : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(lame().empty()) << "QX_LAME_LIBRARY is not set"; }

    std::string wav(const std::string& name, const std::string& format, const std::string& effects) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(sh("sox -n " + format + " " + quote(path) + " " + effects)) << name;
        return path;
    }

    // The destination and any temporary file of it are all absent.
    void expectNothingAt(const std::string& path) {
        EXPECT_FALSE(exists(path)) << path;
        EXPECT_EQ(temporariesOf(path), 0) << path;
    }

    // Files named as a temporary file of `path` (<path>.XXXXXX.part) in its folder.
    static int temporariesOf(const std::string& path) {
        const std::filesystem::path p(path);
        std::error_code ec;
        if (!std::filesystem::is_directory(p.parent_path(), ec)) return 0;
        const std::string prefix = p.filename().string() + ".";
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.size() == prefix.size() + 11 && name.rfind(prefix, 0) == 0 && name.ends_with(".part")) ++count;
        }
        return count;
    }

    qxtest::TempDir dir{"mp3-export"};
};

TEST_F(Mp3Export, MonoSourceGivesMonoMp3ThatDecodesToTheSourceLength) {
    // A sweep, so that a misplaced start would show as noise.
    const std::string source = wav("mono.wav", "-r 44100 -c 1 -b 16", "synth 2.5 sine 200-3000 vol 0.5");
    const std::string mp3 = dir.file("mono.mp3");
    ASSERT_EQ(0, qx_encode_mp3(source.c_str(), mp3.c_str(), 128, lame().c_str()));
    EXPECT_FALSE(exists(mp3 + ".part"));
    const auto bytes = fixtures::readBytes(mp3);
    // The first frame is the Info frame (mono side information is 17 bytes)
    // with the LAME tag; no ID3 tag before it.
    ASSERT_EQ(3, frameMode(bytes));
    ASSERT_GT(bytes.size(), 200u);
    EXPECT_EQ("Info", std::string(bytes.begin() + 21, bytes.begin() + 25));
    EXPECT_EQ("LAME", std::string(bytes.begin() + 21 + 120, bytes.begin() + 21 + 124));
    const size_t second = frameBytes(bytes, 0);
    ASSERT_GT(second, 0u);
    EXPECT_EQ(3, frameMode(bytes, second));
    const quavora::GaplessInfo gapless = quavora::gaplessAt(mp3.c_str(), 0);
    EXPECT_EQ(44100u, gapless.rate);
    EXPECT_GE(gapless.skip, 529);
    EXPECT_GT(gapless.padding, 0);
    const Stream s = probe(mp3, dir.file("probe.txt"));
    EXPECT_EQ(1, s.channels);
    EXPECT_EQ(44100, s.rate);

    // This project's decoder trims delay and padding: the same length as the
    // source, and the same signal in the same place.
    ASSERT_EQ(0, quavora::decodeFile(source.c_str(), dir.file("source.qpcm").c_str(), 0, nullptr, nullptr));
    ASSERT_EQ(0, quavora::decodeFile(mp3.c_str(), dir.file("mp3.qpcm").c_str(), 0, nullptr, nullptr));
    const fixtures::Cache original = fixtures::readCache(dir.file("source.qpcm"));
    const fixtures::Cache decoded = fixtures::readCache(dir.file("mp3.qpcm"));
    ASSERT_TRUE(original.valid && decoded.valid);
    EXPECT_EQ(110250u, original.header.frames);
    EXPECT_EQ(original.header.frames, decoded.header.frames);
    EXPECT_EQ(1u, decoded.header.channels);
    EXPECT_GT(snrDb(original.samples, decoded.samples), 20.0);
}

TEST_F(Mp3Export, SixChannelsGiveAJointStereoMixdown) {
    // Sound on the front left channel only.
    const std::string source =
        wav("six.wav", "-r 48000 -c 6 -b 16", "synth 1 sine 440 vol 0.5 remix 1 0 0 0 0 0");
    const std::string mp3 = dir.file("six.mp3");
    ASSERT_EQ(0, qx_encode_mp3(source.c_str(), mp3.c_str(), 192, lame().c_str()));
    const auto bytes = fixtures::readBytes(mp3);
    ASSERT_EQ(1, frameMode(bytes));
    EXPECT_EQ("Info", std::string(bytes.begin() + 36, bytes.begin() + 40));
    const size_t second = frameBytes(bytes, 0);
    EXPECT_EQ(1, frameMode(bytes, second));
    const Stream s = probe(mp3, dir.file("probe.txt"));
    EXPECT_EQ(2, s.channels);
    EXPECT_EQ(48000, s.rate);
    ASSERT_EQ(0, quavora::decodeFile(mp3.c_str(), dir.file("six.qpcm").c_str(), 0, nullptr, nullptr));
    const fixtures::Cache decoded = fixtures::readCache(dir.file("six.qpcm"));
    EXPECT_EQ(2u, decoded.header.channels);
    EXPECT_EQ(48000u, decoded.header.frames);
    double left = 0, right = 0;
    for (size_t i = 0; i + 1 < decoded.samples.size(); i += 2) {
        left += double(decoded.samples[i]) * decoded.samples[i];
        right += double(decoded.samples[i + 1]) * decoded.samples[i + 1];
    }
    EXPECT_GT(left, 100 * (right + 1)) << "the front left channel belongs on the left";
}

// Rates above 48000 Hz go through a band-limited resampler: a 1 kHz tone
// keeps its level and a 40 kHz one, beyond what 48000 Hz carries, leaves no
// alias in the audible band.
TEST_F(Mp3Export, RatesAbove48000AreEncodedAt48000) {
    const std::string source = dir.file("hi.wav");  // synthesised at 96000 Hz, not resampled to it
    ASSERT_TRUE(sh("sox -r 96000 -c 2 -n -b 24 " + quote(source) + " synth 1 sine 1000 sine 40000 vol 0.5"));
    const std::string mp3 = dir.file("hi.mp3");
    ASSERT_EQ(0, qx_encode_mp3(source.c_str(), mp3.c_str(), 160, lame().c_str()));
    EXPECT_EQ(48000, probe(mp3, dir.file("probe.txt")).rate);
    EXPECT_EQ(1, frameMode(fixtures::readBytes(mp3)));
    ASSERT_EQ(0, quavora::decodeFile(mp3.c_str(), dir.file("hi.qpcm").c_str(), 0, nullptr, nullptr));
    const fixtures::Cache decoded = fixtures::readCache(dir.file("hi.qpcm"));
    EXPECT_EQ(48000u, decoded.header.rate);
    EXPECT_NEAR(48000.0, double(decoded.header.frames), 2.0);
    // Level of each channel against a 0.5 sine, over the middle of the second.
    for (int channel = 0; channel < 2; ++channel) {
        double sum = 0;
        size_t count = 0;
        for (size_t i = 2 * 9600 + channel; i < 2 * 38400 && i < decoded.samples.size(); i += 2, ++count)
            sum += std::pow(decoded.samples[i] / 32768.0, 2);
        ASSERT_GT(count, 0u);
        const double levelDb = 10 * std::log10(sum / count / (0.5 * 0.5 / 2) + 1e-30);
        if (channel == 0) {
            EXPECT_NEAR(levelDb, 0.0, 0.5) << "the 1 kHz tone";
        } else {
            EXPECT_LT(levelDb, -60.0) << "the 40 kHz tone folded back into the audible band";
        }
    }
}

TEST_F(Mp3Export, ResultCodesLeaveNothingBehind) {
    const std::string source = wav("tone.wav", "-r 22050 -c 1 -b 16", "synth 0.5 sine 440 vol 0.5");
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(source) + " -c:a aac -b:a 96k " + quote(dir.file("tone.m4a"))));
    const std::string out = dir.file("out.mp3");
    ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    alarm(60);  // a source that blocks fails the test instead of hanging it
    struct Case {
        const char* what;
        std::string source, destination, library;
        int expected;
    };
    const Case cases[] = {
        {"empty LAME path", source, out, "", -2},
        {"missing LAME library", source, out, dir.file("libmp3lame-missing.so"), -2},
        {"not a shared library", source, out, source, -2},
        {"no lame_get_lametag_frame", source, out, standIn("no_tag_frame"), -2},
        {"M4A source", dir.file("tone.m4a"), out, lame(), -1},
        {"missing source", dir.file("missing.wav"), out, lame(), -1},
        {"empty source path", "", out, lame(), -1},
        {"a FIFO as the source (refused, not waited on)", dir.file("fifo.wav"), out, lame(), -1},
        {"a device as the source", "/dev/zero", out, lame(), -1},
        {"destination folder missing", source, dir.file("no-such-folder/out.mp3"), lame(), -3},
        {"destination is a folder", source, dir.path(), lame(), -3},
        {"empty destination", source, "", lame(), -3},
        {"lame_init gives nothing", source, out, standIn("init_fails"), -4},
        {"settings rejected", source, out, standIn("rejects"), -4},
        {"encoding fails midway", source, out, standIn("encode_fails"), -4},
        {"errors reported", source, out, standIn("reports_error"), -5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, qx_encode_mp3(c.source.c_str(), c.destination.c_str(), 128, c.library.c_str()))
            << c.what;
        expectNothingAt(out);
        expectNothingAt(dir.file("no-such-folder/out.mp3"));
        EXPECT_EQ(temporariesOf(dir.path()), 0) << c.what;
    }
    EXPECT_EQ(-2, qx_encode_mp3(source.c_str(), out.c_str(), 128, nullptr));
    EXPECT_EQ(-1, qx_encode_mp3(nullptr, out.c_str(), 128, lame().c_str()));
    EXPECT_EQ(-3, qx_encode_mp3(source.c_str(), nullptr, 128, lame().c_str()));
    alarm(0);
}

// An export onto its own source, under any spelling of the path or through a
// link, is refused (-3) and the source keeps its bytes.
TEST_F(Mp3Export, RefusesToReplaceItsOwnSource) {
    const std::string source = wav("voice.wav", "-r 44100 -c 1 -b 16", "synth 0.5 sine 440 vol 0.5");
    const auto original = fixtures::readBytes(source);
    std::filesystem::create_symlink(source, dir.file("link.wav"));
    for (const std::string& destination : {source, dir.path() + "/./voice.wav", dir.file("link.wav")}) {
        EXPECT_EQ(-3, qx_encode_mp3(source.c_str(), destination.c_str(), 128, lame().c_str())) << destination;
        EXPECT_EQ(original, fixtures::readBytes(source)) << destination;
    }
}

TEST_F(Mp3Export, FailureKeepsAnEarlierExportAndSuccessReplacesIt) {
    const std::string source = wav("tone.wav", "-r 44100 -c 2 -b 16", "synth 0.5 sine 440 vol 0.5");
    const std::string out = dir.file("take.mp3");
    const std::vector<unsigned char> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    fixtures::writeBytes(out, earlier);
    EXPECT_EQ(-5, qx_encode_mp3(source.c_str(), out.c_str(), 128, standIn("reports_error").c_str()));
    EXPECT_EQ(earlier, fixtures::readBytes(out));
    EXPECT_EQ(-4, qx_encode_mp3(source.c_str(), out.c_str(), 128, standIn("encode_fails").c_str()));
    EXPECT_EQ(earlier, fixtures::readBytes(out));
    EXPECT_EQ(temporariesOf(out), 0);

    // The stand-in writes 100 bytes a block and 10 at the flush; its 4-byte
    // tag frame goes over the start of the file.
    ASSERT_EQ(0, qx_encode_mp3(source.c_str(), out.c_str(), 128, standIn("works").c_str()));
    const auto bytes = fixtures::readBytes(out);
    const size_t blocks = (22050 + 4095) / 4096;
    ASSERT_EQ(100 * blocks + 10, bytes.size());
    EXPECT_EQ("TAG!", std::string(bytes.begin(), bytes.begin() + 4));
    EXPECT_EQ(0x55, bytes[4]);
    EXPECT_EQ(0x66, bytes.back());
}

// A source that cannot be read to its end (an I/O error part-way) fails the
// export with -1 instead of giving a shortened MP3; the earlier export stays.
TEST_F(Mp3Export, ReadErrorInTheSourceKeepsTheEarlierExport) {
    const std::string source = wav("long.wav", "-r 44100 -c 2 -b 16", "synth 4 sine 440 vol 0.5");
    const std::string out = dir.file("long.mp3");
    ASSERT_EQ(0, qx_encode_mp3(source.c_str(), out.c_str(), 128, lame().c_str()));
    const std::vector<unsigned char> earlier = fixtures::readBytes(out);
    int result = 0;
    {
        qxtest::FailingReads failing(source, static_cast<long>(std::filesystem::file_size(source) / 2));
        result = qx_encode_mp3(source.c_str(), out.c_str(), 128, lame().c_str());
        EXPECT_EQ(failing.failed(), 1);
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ(earlier, fixtures::readBytes(out));
    EXPECT_EQ(temporariesOf(out), 0);
}

// Encodes on several threads at once, each loading the library itself; a
// stand-in's reported error counts only on the thread that got it.
TEST_F(Mp3Export, ConcurrentExports) {
    const std::string source = wav("tone.wav", "-r 44100 -c 2 -b 16", "synth 1 sine 440 vol 0.5");
    constexpr int kThreads = 4;
    std::vector<int> results(kThreads, 99);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string out = dir.file("out" + std::to_string(t) + ".mp3");
            const std::string library = t == 0 ? standIn("reports_error") : lame();
            for (int round = 0; round < 2 && results[t] != -99; ++round)
                results[t] = qx_encode_mp3(source.c_str(), out.c_str(), 128, library.c_str());
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(-5, results[0]);
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(0, results[t]) << "thread " << t;
        EXPECT_EQ(44100, probe(dir.file("out" + std::to_string(t) + ".mp3"), dir.file("p.txt")).rate);
    }
}

// Three sources exported at once to one destination: each export writes a
// file of its own, so the destination ends up as one whole export, byte for
// byte, and no temporary file is left. A stale temporary of a killed export
// (unlocked, beginning with a frame sync byte) is swept; a look-alike that is
// not an MP3 stays.
TEST_F(Mp3Export, ExportsToOneDestinationNeverMix) {
    std::vector<std::string> sources;
    std::vector<std::vector<unsigned char>> alone;
    for (int i = 0; i < 3; ++i) {
        sources.push_back(wav("s" + std::to_string(i) + ".wav", "-r 44100 -c 2 -b 16",
                              "synth 2 sine " + std::to_string(300 + 200 * i) + " vol 0.5"));
        const std::string single = dir.file("alone" + std::to_string(i) + ".mp3");
        ASSERT_EQ(0, qx_encode_mp3(sources.back().c_str(), single.c_str(), 128, lame().c_str()));
        alone.push_back(fixtures::readBytes(single));
    }
    const std::string out = dir.file("shared.mp3");
    const std::string stale = out + ".k1ll3d.part";
    const std::string lookAlike = out + ".n0tmp3.part";
    fixtures::writeBytes(stale, {0xFF, 0xFB, 0x90, 0x00});
    fixtures::writeBytes(lookAlike, {'R', 'I', 'F', 'F'});

    std::vector<int> results(3, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { results[i] = qx_encode_mp3(sources[i].c_str(), out.c_str(), 128, lame().c_str()); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, results[i]) << "export " << i;
    const auto bytes = fixtures::readBytes(out);
    int matches = 0;
    for (const auto& a : alone) matches += bytes == a ? 1 : 0;
    EXPECT_EQ(matches, 1) << "the destination should be exactly one of the exports";
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(lookAlike));
    std::filesystem::remove(lookAlike);
    EXPECT_EQ(temporariesOf(out), 0);
}

}  // namespace
