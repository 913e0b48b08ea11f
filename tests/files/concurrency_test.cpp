// Decodes of different sources into different destinations share no state:
// run them on several threads at once (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "files/decode.h"
#include "files/mono.h"
#include "files/waveform.h"
#include "fixtures.h"

using namespace fixtures;

// Each of four sources in different formats gets its own thread, which decodes it twice into its
// own cache files and once to mono, so no two threads share a source or a destination.
TEST(DecodeConcurrency, ParallelDecodesOfBothPaths) {
    qxtest::TempDir dir("decode-threads");
    const std::string wav = dir.file("a.wav");
    // A 2 s stereo 16-bit 440 Hz tone at 44100 Hz; the three lines after it transcode it with lame
    // and ffmpeg, and each tool must succeed for the test to go on.
    ASSERT_TRUE(sh("sox -r 44100 -n -c 2 -b 16 " + quote(wav) + " synth 2 sine 440 vol 0.5"));
    ASSERT_TRUE(sh("lame --quiet " + quote(wav) + " " + quote(dir.file("a.mp3"))));
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a aac " + quote(dir.file("a.m4a"))));
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a libvorbis " + quote(dir.file("a.ogg"))));
    const std::vector<std::string> sources = {wav, dir.file("a.mp3"), dir.file("a.m4a"), dir.file("a.ogg")};

    // Slots start at 1, not the success value 0, so a decode that never stores its result fails
    // the check; thread i writes only slots i * 2 and i * 2 + 1.
    std::vector<int> results(sources.size() * 2, 1);
    std::vector<size_t> monoSizes(sources.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sources.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                const std::string out = dir.file("out" + std::to_string(i) + "-" + std::to_string(round) + ".qpcm");
                results[i * 2 + round] = quavora::decodeFile(sources[i].c_str(), out.c_str(), 48000, nullptr, nullptr);
            }
            std::vector<float> mono;
            // A failed mono decode leaves the size at 0, which fails the 22050 check below.
            if (quavora::decodeMono(sources[i].c_str(), 22050, 1.0, mono)) monoSizes[i] = mono.size();
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i]);
        EXPECT_EQ(results[i * 2], 0);
        EXPECT_EQ(results[i * 2 + 1], 0);
        EXPECT_EQ(monoSizes[i], 22050u);
        const Cache c = readCache(dir.file("out" + std::to_string(i) + "-0.qpcm"));
        // The 0.06 s tolerance allows 2880 frames either way at 48000 Hz.
        EXPECT_NEAR(c.header.frames / 48000.0, 2.0, 0.06);
        // Both rounds of one source must give byte-identical caches, even with other decodes
        // running at the same time.
        EXPECT_EQ(readBytes(dir.file("out" + std::to_string(i) + "-0.qpcm")),
                  readBytes(dir.file("out" + std::to_string(i) + "-1.qpcm")));
    }
}

// Three threads decoding different sources into one destination at once:
// every decode succeeds and the destination ends up as one of them, whole,
// with no temporary file left. (With one shared part file the result was a
// garbled mix of the three.)
TEST(DecodeConcurrency, ThreeDecodesIntoOneDestination) {
    qxtest::TempDir dir("decode-one-destination");
    std::vector<std::string> sources;
    std::vector<std::vector<unsigned char>> alone;
    // Tones at 300, 500 and 700 Hz, each decoded alone first to give the exact bytes one whole
    // decode writes.
    for (int i = 0; i < 3; ++i) {
        const std::string wav = dir.file("s" + std::to_string(i) + ".wav");
        ASSERT_TRUE(sh("sox -r 44100 -n -c 2 -b 16 " + quote(wav) + " synth 3 sine " + std::to_string(300 + 200 * i) +
                       " vol 0.5"));
        const std::string ref = dir.file("ref" + std::to_string(i) + ".qpcm");
        ASSERT_EQ(quavora::decodeFile(wav.c_str(), ref.c_str(), 48000, nullptr, nullptr), 0);
        sources.push_back(wav);
        alone.push_back(readBytes(ref));
    }
    const std::string destination = dir.file("song.qpcm");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each thread counts itself in and spins until all three have arrived, so the three
        // decodes start at nearly the same moment.
        std::atomic<int> ready{0};
        std::vector<int> results(3, 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 3) std::this_thread::yield();
                results[i] = quavora::decodeFile(sources[i].c_str(), destination.c_str(), 48000, nullptr, nullptr);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(results, std::vector<int>(3, 0));
        const auto bytes = readBytes(destination);
        // The destination must match one reference byte for byte, whichever decode it came from.
        EXPECT_TRUE(bytes == alone[0] || bytes == alone[1] || bytes == alone[2]) << "a mix of the decodes";
        // Checked every round, so temporaries left by a decode cannot build up unseen.
        EXPECT_EQ(temporariesBeside(destination), 0);
    }
}
