// decodeFile: cache file format, gapless MP3 against what the encoder was
// given, both decoder paths, and every failure with what it leaves on disk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>
#include <type_traits>

#include "files/decode.h"
#include "files/gapless.h"
#include "files/mono.h"
#include "files/resampler.h"
#include "fixtures.h"
#include "support/failing_read.h"

using namespace fixtures;
using quavora::decodeFile;
using quavora::gaplessAt;

namespace {

// A sine of `frames` frames at `rate`, written by sox without dither, so the
// same call gives the same bytes (and so the same encoded files) every run.
std::string makeWav(const qxtest::TempDir& dir, const std::string& name, int rate, int channels, long frames) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(sh("sox -R -D -r " + std::to_string(rate) + " -n" + " -c " + std::to_string(channels) + " -b 16 " + quote(path) +
                   " synth " + std::to_string(frames) + "s sine 440 vol 0.5"));
    return path;
}

std::string makeMp3(const qxtest::TempDir& dir, const std::string& wav, const std::string& name,
                    const std::string& lameOptions = "") {
    const std::string path = dir.file(name);
    EXPECT_TRUE(sh("lame --quiet " + lameOptions + " " + quote(wav) + " " + quote(path)));
    return path;
}

// Offset of the LAME tag in an encoded file.
size_t lameTagOffset(const std::vector<unsigned char>& bytes) {
    static const unsigned char kTag[] = {'L', 'A', 'M', 'E'};
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(kTag), std::end(kTag));
    return static_cast<size_t>(it - bytes.begin());
}

void expectNothingLeft(const std::string& destination) {
    EXPECT_FALSE(exists(destination)) << destination;
    EXPECT_EQ(temporariesBeside(destination), 0) << destination;
}

}  // namespace

// An MP3 decodes to exactly the frames the encoder was given, aligned with
// FFmpeg's own gapless decoding, and the tag reader's delay and padding
// account for every frame in the stream.
TEST(DecodeMp3, GaplessLengthMatchesEncoderInput) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        long long samplesPerFrame;
        const char* lame;
    };
    const Case cases[] = {
        {"mpeg1-stereo", 44100, 2, 1152, ""},
        {"mpeg1-mono", 48000, 1, 1152, "-m m"},
        {"mpeg2-stereo", 22050, 2, 576, ""},
        {"mpeg2-mono", 16000, 1, 576, "-m m -b 64"},
        {"mpeg25-mono", 11025, 1, 576, "-m m -b 64"},
        {"id3v2", 44100, 2, 1152, "--id3v2-only --tt Title --ta Artist"},
    };
    qxtest::TempDir dir("decode-mp3");
    const long frames = 30011;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = makeWav(dir, std::string(c.name) + ".wav", c.rate, c.channels, frames);
        const std::string mp3 = makeMp3(dir, wav, std::string(c.name) + ".mp3", c.lame);
        const std::string out = dir.file(std::string(c.name) + ".qpcm");
        ASSERT_EQ(decodeFile(mp3.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
        const Cache cache = readCache(out);
        ASSERT_TRUE(cache.valid);
        EXPECT_EQ(cache.header.rate, unsigned(c.rate));
        EXPECT_EQ(cache.header.channels, unsigned(c.channels));
        EXPECT_EQ(cache.header.frames, unsigned(frames));
        EXPECT_EQ(cache.samples.size(), size_t(frames) * c.channels);

        const auto reference = ffmpegS16(mp3, dir.file("ref.raw"), c.channels);
        EXPECT_EQ(reference.size(), size_t(frames) * c.channels);
        EXPECT_LT(maxDifference(cache.samples, reference), 64);  // off by one frame would be thousands

        const quavora::GaplessInfo g = gaplessAt(mp3.c_str(), 0);
        EXPECT_EQ(g.rate, unsigned(c.rate));
        const long long delay = g.skip - c.samplesPerFrame - 529;
        const long long padding = g.padding + 529;
        EXPECT_GT(delay, 0);
        EXPECT_EQ(delay + frames + padding, ffprobePackets(mp3, dir.file("n.txt")) * c.samplesPerFrame);
    }
}

// An ID3v2.4 tag with the footer flag is skipped with its footer.
TEST(DecodeMp3, Id3v2FooterIsSkipped) {
    qxtest::TempDir dir("decode-id3");
    const long frames = 20000;
    const std::string wav = makeWav(dir, "a.wav", 44100, 2, frames);
    const std::string plain = makeMp3(dir, wav, "plain.mp3");
    std::vector<unsigned char> tagged = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 1, 0};  // body of 128 bytes
    tagged.insert(tagged.end(), 128, 0);
    const std::vector<unsigned char> footer3di = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 1, 0};
    tagged.insert(tagged.end(), footer3di.begin(), footer3di.end());
    const auto audio = readBytes(plain);
    tagged.insert(tagged.end(), audio.begin(), audio.end());
    const std::string footer = dir.file("footer.mp3");
    writeBytes(footer, tagged);

    const quavora::GaplessInfo a = gaplessAt(plain.c_str(), 0);
    const quavora::GaplessInfo b = gaplessAt(footer.c_str(), 0);
    EXPECT_GT(a.skip, 1152);
    EXPECT_EQ(a.skip, b.skip);
    EXPECT_EQ(a.padding, b.padding);
    EXPECT_EQ(a.rate, b.rate);
    const std::string out = dir.file("footer.qpcm");
    ASSERT_EQ(decodeFile(footer.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(readCache(out).header.frames, unsigned(frames));
}

// Without a LAME tag only the Info frame goes; without any tag nothing is
// trimmed; a file not named .mp3 is not examined; at another output rate
// skip and padding are scaled (truncating).
TEST(DecodeMp3, TagVariants) {
    qxtest::TempDir dir("decode-tags");
    const long frames = 25000;
    const std::string wav = makeWav(dir, "a.wav", 44100, 2, frames);
    const std::string lame = makeMp3(dir, wav, "lame.mp3");
    const long long packets = ffprobePackets(lame, dir.file("n.txt"));

    // Info tag whose LAME tag is blanked out.
    auto bytes = readBytes(lame);
    const size_t at = lameTagOffset(bytes);
    ASSERT_LT(at + 36, bytes.size());
    std::fill(bytes.begin() + long(at), bytes.begin() + long(at) + 36, 0);
    const std::string info = dir.file("info.mp3");
    writeBytes(info, bytes);
    const quavora::GaplessInfo gi = gaplessAt(info.c_str(), 0);
    EXPECT_EQ(gi.skip, 1152);
    EXPECT_EQ(gi.padding, 0);
    EXPECT_EQ(gi.rate, 44100u);
    std::string out = dir.file("info.qpcm");
    ASSERT_EQ(decodeFile(info.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(readCache(out).header.frames, unsigned(packets * 1152));

    // No Xing/Info frame at all.
    const std::string bare = makeMp3(dir, wav, "bare.mp3", "-t");
    const quavora::GaplessInfo gb = gaplessAt(bare.c_str(), 0);
    EXPECT_EQ(gb.skip, 0);
    EXPECT_EQ(gb.padding, 0);
    EXPECT_EQ(gb.rate, 0u);
    out = dir.file("bare.qpcm");
    ASSERT_EQ(decodeFile(bare.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(readCache(out).header.frames, unsigned(ffprobePackets(bare, dir.file("n.txt")) * 1152));

    // Only paths ending in .mp3 (any case) are examined.
    const std::string upper = dir.file("LAME.MP3");
    const std::string other = dir.file("lame.bin");
    std::filesystem::copy_file(lame, upper);
    std::filesystem::copy_file(lame, other);
    const quavora::GaplessInfo g44 = gaplessAt(lame.c_str(), 0);
    EXPECT_EQ(gaplessAt(upper.c_str(), 0).skip, g44.skip);
    EXPECT_EQ(gaplessAt(other.c_str(), 0).skip, 0);
    EXPECT_EQ(gaplessAt(other.c_str(), 0).rate, 0u);

    // 44100 Hz decoded at 48000 Hz.
    const quavora::GaplessInfo g48 = gaplessAt(lame.c_str(), 48000);
    EXPECT_EQ(g48.rate, 44100u);
    EXPECT_EQ(g48.skip, g44.skip * 48000 / 44100);
    EXPECT_EQ(g48.padding, g44.padding * 48000 / 44100);
    EXPECT_EQ(gaplessAt(lame.c_str(), 44100).skip, g44.skip);
    out = dir.file("48k.qpcm");
    ASSERT_EQ(decodeFile(lame.c_str(), out.c_str(), 48000, nullptr, nullptr), 0);
    const Cache c48 = readCache(out);
    EXPECT_EQ(c48.header.rate, 48000u);
    EXPECT_NEAR(double(c48.header.frames), frames * 48000.0 / 44100.0, 4.0);
}

// End padding larger than what is decoded keeps every frame in the count.
TEST(DecodeMp3, PaddingLongerThanAudioKeepsAllFrames) {
    qxtest::TempDir dir("decode-pad");
    const std::string wav = makeWav(dir, "a.wav", 44100, 1, 300);
    const std::string mp3 = makeMp3(dir, wav, "a.mp3", "-m m");
    auto bytes = readBytes(mp3);
    const size_t at = lameTagOffset(bytes);
    ASSERT_LT(at + 24, bytes.size());
    bytes[at + 22] = static_cast<unsigned char>((bytes[at + 22] & 0xF0) | 0x0F);  // padding 4095
    bytes[at + 23] = 0xFF;
    writeBytes(mp3, bytes);
    const quavora::GaplessInfo g = gaplessAt(mp3.c_str(), 0);
    EXPECT_EQ(g.padding, 4095 - 529);
    const long long packets = ffprobePackets(mp3, dir.file("n.txt"));
    const std::string out = dir.file("a.qpcm");
    ASSERT_EQ(decodeFile(mp3.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
    const Cache cache = readCache(out);
    EXPECT_EQ(cache.header.frames, unsigned(packets * 1152 - (g.skip - 1152)));
    EXPECT_EQ(cache.samples.size(), size_t(cache.header.frames));
}

// Lossless sources through the built-in decoder store their samples exactly;
// more than two channels keep channels 0 and 1; a rate of 0 or -1 keeps the
// source's rate.
TEST(DecodeBuiltIn, LosslessSourcesAndChannels) {
    qxtest::TempDir dir("decode-lossless");
    const std::string six = dir.file("six.wav");
    ASSERT_TRUE(sh("sox -r 32000 -n -c 6 -b 16 " + quote(six) +
                   " synth 12345s sine 100 sine 200 sine 300 sine 400 sine 500 sine 600 vol 0.5"));
    const std::string flac = dir.file("stereo.flac");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 2 -b 16 " + quote(flac) + " synth 22222s sine 300 sine 500 vol 0.7"));
    const std::string mono = makeWav(dir, "mono.wav", 8000, 1, 9999);

    struct Case {
        std::string path;
        int rate;
        unsigned channels;
        int sourceChannels;
        long frames;
    };
    const Case cases[] = {{six, 0, 2, 6, 12345}, {flac, -1, 2, 2, 22222}, {mono, 0, 1, 1, 9999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = c.path + ".qpcm";
        ASSERT_EQ(decodeFile(c.path.c_str(), out.c_str(), c.rate, nullptr, nullptr), 0);
        const Cache cache = readCache(out);
        ASSERT_TRUE(cache.valid);
        EXPECT_EQ(cache.header.channels, c.channels);
        EXPECT_EQ(cache.header.frames, unsigned(c.frames));
        const auto source = ffmpegS16(c.path, dir.file("src.raw"), c.sourceChannels);
        ASSERT_EQ(source.size(), size_t(c.frames) * c.sourceChannels);
        ASSERT_EQ(cache.samples.size(), size_t(c.frames) * c.channels);
        long mismatches = 0;
        for (long f = 0; f < c.frames; ++f)
            for (unsigned ch = 0; ch < c.channels; ++ch)
                mismatches += cache.samples[f * c.channels + ch] != source[f * c.sourceChannels + ch];
        EXPECT_EQ(mismatches, 0);
    }
    const std::string sixRate = dir.file("six48.qpcm");
    ASSERT_EQ(decodeFile(six.c_str(), sixRate.c_str(), 48000, nullptr, nullptr), 0);
    EXPECT_EQ(readCache(sixRate).header.rate, 48000u);
    EXPECT_EQ(readCache(six + ".qpcm").header.rate, 32000u);
}

// Formats only FFmpeg reads go through the platform reader: AAC in MP4,
// AIFF, CAF, Ogg Vorbis, ADTS; names FFmpeg would take for a protocol and
// unknown extensions still decode the local file.
TEST(DecodePlatform, FormatsAndAwkwardNames) {
    qxtest::TempDir dir("decode-platform");
    const std::string wav = makeWav(dir, "src.wav", 44100, 2, 44100);
    const std::string monoWav = makeWav(dir, "mono.wav", 22050, 1, 22050);
    auto convert = [&](const std::string& in, const std::string& name, const std::string& options) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(sh("ffmpeg -v error -y -i " + quote(in) + " " + options + " " + quote(path))) << name;
        return path;
    };
    const std::string m4a = convert(wav, "song.m4a", "-c:a aac -b:a 128k");
    struct Case {
        std::string path;
        unsigned channels;
        double seconds;
    };
    std::vector<Case> cases = {
        {m4a, 2, 1.0},
        {convert(monoWav, "mono.aiff", "-c:a pcm_s16be"), 1, 1.0},
        {convert(wav, "song.caf", "-c:a pcm_s16le"), 2, 1.0},
        {convert(wav, "song.ogg", "-c:a libvorbis"), 2, 1.0},
        {convert(wav, "song.aac", "-c:a aac -f adts"), 2, 1.0},
    };
    for (const char* name : {"odd:name.m4a", "song.xyz", "concat:song.m4a|song.m4a"}) {
        std::filesystem::copy_file(m4a, dir.file(name));
        cases.push_back({dir.file(name), 2, 1.0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = dir.file("out.qpcm");
        ASSERT_EQ(decodeFile(c.path.c_str(), out.c_str(), 48000, nullptr, nullptr), 0);
        const Cache cache = readCache(out);
        EXPECT_EQ(cache.header.rate, 48000u);
        EXPECT_EQ(cache.header.channels, c.channels);
        // AAC adds priming and padding that the container may or may not trim.
        EXPECT_NEAR(cache.header.frames / 48000.0, c.seconds, 0.06);
        int peak = 0;
        for (int16_t s : cache.samples) peak = std::max(peak, std::abs(int(s)));
        EXPECT_GT(peak, 8000);  // the sine at half scale is there
    }

    // Relative names that FFmpeg would read as protocols: "pipe:0" would read
    // standard input, "http:" would go to the network.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    for (const char* name : {"pipe:0.m4a", "http:song.m4a", "file:song.m4a"}) {
        SCOPED_TRACE(name);
        std::filesystem::copy_file(m4a, name);
        EXPECT_EQ(decodeFile(name, "rel.qpcm", 0, nullptr, nullptr), 0);
        EXPECT_EQ(readCache("rel.qpcm").header.channels, 2u);
    }
    // Such a name with no file behind it is not opened as a protocol either.
    EXPECT_EQ(decodeFile("pipe:1", "none.qpcm", 0, nullptr, nullptr), -1);
    std::filesystem::current_path(cwd);
    expectNothingLeft(dir.file("none.qpcm"));
}

// A 6-channel file through the platform reader is mixed down to stereo, while
// the built-in decoder keeps only channels 0 and 1: with those two silent the
// first gives sound and the second silence.
TEST(DecodePlatform, SixChannelMixdown) {
    qxtest::TempDir dir("decode-mix");
    const std::string wav = dir.file("six.wav");
    ASSERT_TRUE(sh("sox -D -r 48000 -n -c 6 -b 16 " + quote(wav) +
                   " synth 1 sine 300 sine 300 sine 300 sine 300 sine 300 sine 300 vol 0.5 remix 0 0 3 4 5 6"));
    const std::string m4a = dir.file("six.m4a");
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a aac " + quote(m4a)));
    auto peakOf = [](const Cache& c) {
        int peak = 0;
        for (int16_t s : c.samples) peak = std::max(peak, std::abs(int(s)));
        return peak;
    };
    const std::string a = dir.file("a.qpcm");
    const std::string b = dir.file("b.qpcm");
    ASSERT_EQ(decodeFile(wav.c_str(), a.c_str(), 0, nullptr, nullptr), 0);
    ASSERT_EQ(decodeFile(m4a.c_str(), b.c_str(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(readCache(a).header.channels, 2u);
    EXPECT_EQ(peakOf(readCache(a)), 0);
    EXPECT_EQ(readCache(b).header.channels, 2u);
    EXPECT_GT(peakOf(readCache(b)), 2000);
}

// Every failure leaves neither a part file nor a changed destination.
TEST(DecodeFailures, ResultCodesAndWhatIsLeft) {
    qxtest::TempDir dir("decode-fail");
    const std::string wav = makeWav(dir, "ok.wav", 44100, 1, 4410);

    // -1: nothing opens the source.
    const std::string empty = dir.file("empty.m4a");
    writeBytes(empty, {});
    const std::string text = dir.file("notes.mp3");
    writeBytes(text, std::vector<unsigned char>(5000, 'x'));
    const std::string m4a = dir.file("cut.m4a");
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a aac " + quote(m4a)));
    auto bytes = readBytes(m4a);
    bytes.resize(bytes.size() / 3);  // the index (moov) is at the end and lost
    writeBytes(m4a, bytes);
    for (const std::string& source : {dir.file("missing.wav"), empty, text, m4a, dir.path()}) {
        SCOPED_TRACE(source);
        const std::string out = dir.file("out.qpcm");
        EXPECT_EQ(decodeFile(source.c_str(), out.c_str(), 0, nullptr, nullptr), -1);
        expectNothingLeft(out);
    }

    // -2: the part file cannot be created.
    const std::string noDir = dir.file("no/such/dir/out.qpcm");
    EXPECT_EQ(decodeFile(wav.c_str(), noDir.c_str(), 0, nullptr, nullptr), -2);
    expectNothingLeft(noDir);

    // -5: a source with no frames.
    const std::string silent = dir.file("zero.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(silent) + " trim 0 0"));
    const std::string zeroOut = dir.file("zero.qpcm");
    EXPECT_EQ(decodeFile(silent.c_str(), zeroOut.c_str(), 0, nullptr, nullptr), -5);
    expectNothingLeft(zeroOut);

    // -6: the destination cannot be replaced (a non-empty directory); it is untouched.
    const std::string busy = dir.file("busy");
    std::filesystem::create_directories(busy + "/inside");
    EXPECT_EQ(decodeFile(wav.c_str(), busy.c_str(), 0, nullptr, nullptr), -6);
    EXPECT_TRUE(std::filesystem::is_directory(busy + "/inside"));

    EXPECT_EQ(temporariesBeside(busy), 0);

    // -4: writing fails (the process's file size limit is reached: with
    // SIGXFSZ ignored the write reports EFBIG); an existing destination keeps
    // its contents.
    const std::string kept = dir.file("kept.qpcm");
    writeBytes(kept, {'o', 'l', 'd'});
    const std::string big = makeWav(dir, "big.wav", 44100, 2, 100000);
    int result = 1;
    {
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit limited = old;
        limited.rlim_cur = 64 * 1024;
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        result = decodeFile(big.c_str(), kept.c_str(), 0, nullptr, nullptr);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_EQ(result, -4);
    EXPECT_EQ(readBytes(kept), (std::vector<unsigned char>{'o', 'l', 'd'}));
    EXPECT_EQ(temporariesBeside(kept), 0);
}

// -3: a read that fails part-way through the source (an I/O error, not the
// end of the file) fails the decode on every built-in path; the cache file
// already at the destination stays whole and no temporary file is left. The
// reads start failing once the first block has been decoded.
TEST(DecodeFailures, ReadErrorMidFileKeepsTheEarlierCache) {
    qxtest::TempDir dir("decode-read-error");
    const std::string wav = makeWav(dir, "song.wav", 44100, 2, 441000);
    const std::string flac = dir.file("song.flac");
    ASSERT_TRUE(sh("sox " + quote(wav) + " " + quote(flac)));
    const std::string mp3 = makeMp3(dir, wav, "song.mp3");
    const std::string out = dir.file("song.qpcm");
    ASSERT_EQ(decodeFile(wav.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
    const std::vector<unsigned char> earlier = readBytes(out);
    struct Failing {
        std::string source;
        std::optional<qxtest::FailingReads> reads;
        float armedAt = -1;
    };
    auto armOnFirstBlock = [](void* user, float done) {
        auto* f = static_cast<Failing*>(user);
        if (f->reads) return;
        f->reads.emplace(f->source, 0);
        f->armedAt = done;
    };
    struct Case {
        std::string source;
        int rate;  // 0: the source's own
    };
    for (const Case& c : {Case{wav, 0}, Case{wav, 48000}, Case{flac, 0}, Case{mp3, 0}, Case{mp3, 48000}}) {
        SCOPED_TRACE(c.source + " at " + std::to_string(c.rate));
        Failing failing{c.source, std::nullopt};
        const int result = decodeFile(c.source.c_str(), out.c_str(), c.rate, armOnFirstBlock, &failing);
        ASSERT_TRUE(failing.reads.has_value());
        EXPECT_GT(failing.armedAt, 0.0f);
        EXPECT_LT(failing.armedAt, 0.5f);
        EXPECT_EQ(failing.reads->failed(), 1);
        failing.reads.reset();
        EXPECT_EQ(result, quavora::kDecodeReadFailed);
        EXPECT_EQ(readBytes(out), earlier);
        EXPECT_EQ(temporariesBeside(out), 0);
    }
}

// A successful decode replaces an existing destination whole, and progress
// rises to 1.
TEST(DecodeFile, ReplacesDestinationAndReportsProgress) {
    qxtest::TempDir dir("decode-replace");
    const std::string wav = makeWav(dir, "a.wav", 44100, 2, 100000);
    const std::string out = dir.file("a.qpcm");
    writeBytes(out, std::vector<unsigned char>(1000000, 7));
    std::vector<float> seen;
    auto progress = [](void* user, float f) { static_cast<std::vector<float>*>(user)->push_back(f); };
    ASSERT_EQ(decodeFile(wav.c_str(), out.c_str(), 0, progress, &seen), 0);
    const Cache cache = readCache(out);
    EXPECT_EQ(cache.header.frames, 100000u);
    EXPECT_EQ(cache.samples.size(), 200000u);  // nothing of the old file remains
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_FLOAT_EQ(seen.back(), 1.0f);
    EXPECT_EQ(temporariesBeside(out), 0);
}

// Damaged files decode what can be read: a cut MP3 or a cut M4A whose index
// comes first give their first part, damaged AAC packets are skipped. The
// decoder refuses a damaged packet for many reasons (invalid data, a feature
// it lacks, a channel element it never set up), so the damage is laid at
// many places, as a fill and as noise.
TEST(DecodeFile, DamagedFilesGiveWhatIsReadable) {
    qxtest::TempDir dir("decode-damaged");
    const std::string wav = makeWav(dir, "a.wav", 44100, 2, 3 * 44100);
    const std::string mp3 = makeMp3(dir, wav, "a.mp3");
    const std::string m4a = dir.file("a.m4a");
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a aac -movflags +faststart " + quote(m4a)));
    auto cut = [&](const std::string& path, const std::string& name) {
        auto bytes = readBytes(path);
        bytes.resize(bytes.size() / 2);
        writeBytes(dir.file(name), bytes);
        return dir.file(name);
    };
    struct Case {
        std::string path;
        double minSeconds;
        double maxSeconds;
    };
    std::vector<Case> cases = {
        {cut(mp3, "cut.mp3"), 1.3, 1.7},
        {cut(m4a, "cut.m4a"), 1.3, 1.7},
    };
    const auto clean = readBytes(m4a);
    std::mt19937 noise(28);
    for (int twentieth = 1; twentieth <= 19; ++twentieth) {
        for (const bool fill : {true, false}) {
            auto bytes = clean;
            const auto at = bytes.begin() + long(bytes.size() * twentieth / 20);
            for (auto it = at; it != at + 2000; ++it) *it = fill ? 0xAB : static_cast<unsigned char>(noise() >> 24);
            const std::string name = "damaged-" + std::to_string(twentieth) + (fill ? "-fill" : "-noise") + ".m4a";
            writeBytes(dir.file(name), bytes);
            cases.push_back({dir.file(name), 2.5, 3.1});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = dir.file("out.qpcm");
        ASSERT_EQ(decodeFile(c.path.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
        const double seconds = readCache(out).header.frames / 44100.0;
        EXPECT_GE(seconds, c.minSeconds);
        EXPECT_LE(seconds, c.maxSeconds);
    }
}

namespace {

// A 16-bit WAV file of interleaved samples.
void writeWav16(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples) {
    std::vector<unsigned char> b;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    tag("RIFF"); u32(36 + bytes); tag("WAVE"); tag("fmt "); u32(16); u16(1); u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate)); u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2)); u16(16); tag("data"); u32(bytes);
    for (int16_t s : samples) u16(static_cast<uint16_t>(s));
    writeBytes(path, b);
}

// Amplitude of the component at hz of channel `channel`, by projection onto a
// sine and a cosine over frames [from, to).
template <typename Sample>
double amplitudeAt(const std::vector<Sample>& x, int channels, int channel, double rate, double hz, size_t from,
                   size_t to) {
    double c = 0.0;
    double s = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double v = static_cast<double>(x[i * channels + channel]);
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        c += v * std::cos(phase);
        s += v * std::sin(phase);
    }
    const double n = static_cast<double>(to - from);
    return 2.0 * std::hypot(c, s) / n;
}

}  // namespace

// A rate change keeps the level of every frequency up to 0.907 of the lower
// Nyquist frequency (20 kHz at 44100 Hz) within 0.02 dB, through the built-in
// decoder (WAV), the platform reader (CAF), a mono cache (its own filter
// loop) and mono decoding (the piano's way in, float output on libsoxr).
TEST(DecodeResampling, FlatToTwentyKilohertz) {
    qxtest::TempDir dir("decode-response");
    const int pairs[][2] = {{44100, 48000}, {22050, 48000}, {32000, 48000}, {48000, 44100}};
    for (const auto& pair : pairs) {
        const int rateIn = pair[0], rateOut = pair[1];
        SCOPED_TRACE(std::to_string(rateIn) + " -> " + std::to_string(rateOut));
        const int frames = rateIn;  // 1 s
        // 1, 5, 10, 15 and 20 kHz at 44100 Hz.
        const double lowerNyquist = 0.5 * std::min(rateIn, rateOut);
        std::vector<double> tones;
        for (double at : {0.045, 0.227, 0.454, 0.68, 0.907}) tones.push_back(std::round(at * lowerNyquist));
        std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            double v = 0.0;
            for (double hz : tones) v += 0.15 * std::sin(2.0 * std::numbers::pi * hz * i / rateIn);
            samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
        const std::string name = "tones-" + std::to_string(rateIn);
        const std::string wav = dir.file(name + ".wav");
        writeWav16(wav, rateIn, 2, samples);
        const std::string caf = dir.file(name + ".caf");
        ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a pcm_s16le " + quote(caf)));

        // The source's own levels, over its middle (away from the ends).
        std::vector<double> source;
        for (double hz : tones) source.push_back(amplitudeAt(samples, 2, 0, rateIn, hz, frames / 10, frames * 9 / 10));

        auto check = [&](const std::string& what, const auto& out, int channels) {
            SCOPED_TRACE(what);
            const size_t n = out.size() / channels;
            ASSERT_NEAR(double(n), double(rateOut), 2.0);
            for (size_t t = 0; t < tones.size(); ++t) {
                const double level = amplitudeAt(out, channels, 0, rateOut, tones[t], n / 10, n * 9 / 10);
                EXPECT_NEAR(20.0 * std::log10(level / source[t]), 0.0, 0.02) << tones[t] << " Hz";
            }
        };
        for (const std::string& in : {wav, caf}) {
            const std::string out = in + ".qpcm";
            ASSERT_EQ(decodeFile(in.c_str(), out.c_str(), rateOut, nullptr, nullptr), 0) << in;
            const Cache cache = readCache(out);
            EXPECT_EQ(cache.header.rate, static_cast<uint32_t>(rateOut));
            check(in, cache.samples, 2);
        }
        // A mono source gives a mono cache, through its own filter loop.
        std::vector<int16_t> left(static_cast<size_t>(frames));
        for (int i = 0; i < frames; ++i) left[i] = samples[2 * i];
        const std::string monoWav = dir.file(name + "-mono.wav");
        writeWav16(monoWav, rateIn, 1, left);
        ASSERT_EQ(decodeFile(monoWav.c_str(), (monoWav + ".qpcm").c_str(), rateOut, nullptr, nullptr), 0);
        const Cache monoCache = readCache(monoWav + ".qpcm");
        EXPECT_EQ(monoCache.header.channels, 1u);
        check("mono cache", monoCache.samples, 1);
        std::vector<float> mono;
        ASSERT_TRUE(quavora::decodeMono(wav.c_str(), rateOut, 5.0, mono));
        for (float& v : mono) v *= 32768.0f;
        check("mono", mono, 1);
    }
}

// A rate change leaves no image or alias above -90 dB (full scale 0 dB): a
// tone near the top of the band up to 48000 Hz must not come back mirrored
// about the source's Nyquist frequency, and a tone above the destination's
// Nyquist frequency must be removed on the way down, through the built-in
// decoder (WAV, 16-bit samples) and the platform reader (CAF, float samples).
TEST(DecodeResampling, NoImagesOrAliasesAboveMinus90Decibels) {
    qxtest::TempDir dir("decode-alias");
    struct Case {
        int rateIn;
        int rateOut;
        double tone;     // in the source, amplitude 0.5
        double mirror;   // where its image or alias would land in the output
        bool flat;       // inside the flat band (up to 20 kHz): the tone keeps its level
    };
    const Case cases[] = {
        {44100, 48000, 21000.0, 44100.0 - 21000.0, false},         // image below the output's Nyquist
        {44100, 48000, 19000.0, 48000.0 - (44100.0 - 19000.0), true},  // image folded back by the output rate
        {48000, 44100, 23000.0, 44100.0 - 23000.0, false},          // above 22050 Hz: must go, not fold to 21100
        {48000, 44100, 22300.0, 44100.0 - 22300.0, false},          // just above 22050 Hz: must go, not fold to 21800
        {22050, 48000, 10500.0, 22050.0 - 10500.0, false},          // 0.95 of the source's Nyquist
        {22050, 48000, 9000.0, 44100.0 - 9000.0, true},             // the second image, at 35100 Hz, folded to 12900
        {32000, 48000, 15300.0, 32000.0 - 15300.0, false},          // 0.96 of the source's Nyquist
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rateIn) + " -> " + std::to_string(c.rateOut) + " Hz, tone " +
                     std::to_string(c.tone));
        const int frames = c.rateIn;  // 1 s
        std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] =
                static_cast<int16_t>(std::lround(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * c.tone * i / c.rateIn)));
        const std::string wav = dir.file("tone-" + std::to_string(c.rateIn) + "-" + std::to_string(int(c.tone)) + ".wav");
        writeWav16(wav, c.rateIn, 2, samples);
        const std::string caf = wav + ".caf";
        ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a pcm_s16le " + quote(caf)));
        const std::string mono = wav + ".mono.wav";
        ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -ac 1 -c:a pcm_s16le " + quote(mono)));
        for (const std::string& in : {wav, caf, mono}) {
            SCOPED_TRACE(in);
            const std::string out = in + ".qpcm";
            ASSERT_EQ(decodeFile(in.c_str(), out.c_str(), c.rateOut, nullptr, nullptr), 0);
            const Cache cache = readCache(out);
            const int channels = static_cast<int>(cache.header.channels);
            ASSERT_GE(channels, 1);
            const size_t n = cache.samples.size() / channels;
            ASSERT_NEAR(double(n), double(c.rateOut), 2.0);
            auto dbfs = [&](double hz) {
                return 20.0 *
                       std::log10(amplitudeAt(cache.samples, channels, 0, c.rateOut, hz, n / 10, n * 9 / 10) / 32768.0);
            };
            EXPECT_LT(dbfs(c.mirror), -90.0);
            if (c.flat) {
                EXPECT_NEAR(dbfs(c.tone), 20.0 * std::log10(0.5), 0.1);
            }
        }
    }
}

// Every rate change gives round(frames * out / in) frames, as libsoxr does,
// whichever filter serves it (the cache's own for modest fractions, libsoxr
// for the others), from any number of frames pushed in any pieces, and a
// steady level comes out at the same level.
TEST(DecodeResampling, FrameCountsAndSteadyLevel) {
    const int pairs[][2] = {{44100, 48000}, {48000, 44100}, {22050, 48000}, {8000, 192000},
                            {192000, 8000}, {44100, 44101}, {96000, 48000}};
    for (const auto& pair : pairs) {
        for (int channels : {1, 2}) {
            for (long frames : {0L, 1L, 2L, 5L, 1000L, 30011L}) {
                SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]) + ", " +
                             std::to_string(channels) + " channels, " + std::to_string(frames) + " frames");
                const std::vector<int16_t> in(static_cast<size_t>(frames * channels) + 1, 8000);
                std::vector<int16_t> out;
                quavora::Resampler resampler;
                ASSERT_TRUE(resampler.open(pair[0], pair[1], channels, quavora::Resampler::Output::s16,
                                           quavora::Resampler::Input::s16));
                auto sink = [&](const void* samples, size_t made) {
                    const auto* p = static_cast<const int16_t*>(samples);
                    out.insert(out.end(), p, p + made * channels);
                    return true;
                };
                for (long at = 0; at < frames; at += 777)
                    ASSERT_TRUE(resampler.push(in.data() + at * channels, static_cast<size_t>(std::min(777L, frames - at)), sink));
                ASSERT_TRUE(resampler.finish(sink));
                const long expected = std::lround(static_cast<double>(frames) * pair[1] / pair[0]);
                EXPECT_EQ(static_cast<long>(out.size()) / channels, expected);
                // Away from the ends, where the filter sees silence beyond the input.
                const size_t n = out.size() / channels;
                if (n > 4000) {
                    for (size_t i = n / 4; i < 3 * n / 4; ++i) ASSERT_NEAR(out[i * channels], 8000, 1) << i;
                }
            }
        }
    }
}

// The cache filter (16-bit output) against libsoxr's high-quality float
// design on the same input: the same frame count, and sample for sample
// within what the two pass-band ripples allow. A sum of tones of peak A
// (full scale 1) in the pass band differs by at most A times the sum of the
// ripples, 0.0023 (0.02 dB) for the cache filter and 0.0012 (0.01 dB) for
// libsoxr, plus half an LSB of rounding: 87 LSB for A = 0.75. A filter
// whose delay were off by a tenth of an input sample would be over 1000 LSB
// off on the top tone.
TEST(DecodeResampling, CacheFilterAgreesWithLibsoxrWithinItsRipple) {
    const int pairs[][2] = {{44100, 48000}, {22050, 48000}, {32000, 48000}, {48000, 44100}};
    const double amplitudes[] = {0.3, 0.25, 0.2};
    const double at[] = {0.1, 0.5, 0.85};  // of the lower Nyquist frequency
    const double bound = 32768.0 * (0.3 + 0.25 + 0.2) * (0.0023 + 0.0012) + 0.5;
    for (const auto& pair : pairs) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]) + ", " + std::to_string(channels) +
                         " channels");
            const long frames = pair[0] / 2;
            const double lowerNyquist = 0.5 * std::min(pair[0], pair[1]);
            std::vector<int16_t> in(static_cast<size_t>(frames * channels));
            for (long i = 0; i < frames; ++i) {
                for (int c = 0; c < channels; ++c) {
                    double v = 0.0;
                    for (int t = 0; t < 3; ++t)
                        v += amplitudes[t] *
                             std::sin(2.0 * std::numbers::pi * at[t] * lowerNyquist * i / pair[0] + 1.3 * t + 0.7 * c);
                    in[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(std::lround(v * 32767.0));
                }
            }
            auto run = [&](quavora::Resampler::Output output, auto sample) {
                using Sample = decltype(sample);
                std::vector<double> out;
                quavora::Resampler resampler;
                EXPECT_TRUE(resampler.open(pair[0], pair[1], channels, output, quavora::Resampler::Input::s16));
                auto sink = [&](const void* samples, size_t made) {
                    const auto* p = static_cast<const Sample*>(samples);
                    const double scale = std::is_same_v<Sample, float> ? 32768.0 : 1.0;
                    for (size_t i = 0; i < made * channels; ++i) out.push_back(static_cast<double>(p[i]) * scale);
                    return true;
                };
                EXPECT_TRUE(resampler.push(in.data(), static_cast<size_t>(frames), sink));
                EXPECT_TRUE(resampler.finish(sink));
                return out;
            };
            const std::vector<double> ours = run(quavora::Resampler::Output::s16, int16_t{});
            const std::vector<double> reference = run(quavora::Resampler::Output::f32, float{});
            ASSERT_EQ(ours.size(), reference.size());
            const size_t n = ours.size() / channels;
            ASSERT_EQ(static_cast<long>(n), std::lround(static_cast<double>(frames) * pair[1] / pair[0]));
            // Away from the ends, where both filters see silence beyond the input.
            double worst = 0.0;
            for (size_t i = n / 10 * channels; i < n * 9 / 10 * channels; ++i)
                worst = std::max(worst, std::abs(ours[i] - reference[i]));
            EXPECT_LE(worst, bound);
        }
    }
}

// The cache filter's loops (plain, SSE, AVX2, AVX-512, whichever this
// processor has) give the same samples within one LSB (they sum in other
// orders): a layout fault in any of them is thousands of LSB off. Pieces of
// odd lengths make every loop meet its leftover frames and the history's end.
TEST(DecodeResampling, EverySimdLoopGivesThePlainLoopsSamples) {
    using quavora::Resampler;
    struct Reset {
        ~Reset() { Resampler::setWidestVectors(Resampler::Vectors::avx512); }
    } reset;
    const int pairs[][2] = {{44100, 48000}, {48000, 44100}, {22050, 48000}, {32000, 48000}};
    for (const auto& pair : pairs) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]) + ", " + std::to_string(channels) +
                         " channels");
            const long frames = pair[0] / 3 + 17;
            std::vector<int16_t> in(static_cast<size_t>(frames * channels));
            uint32_t noise = 12345;
            for (long i = 0; i < frames; ++i) {
                for (int c = 0; c < channels; ++c) {
                    noise = noise * 1664525u + 1013904223u;
                    const double tone = 0.6 * std::sin(2.0 * std::numbers::pi * 997.0 * i / pair[0] + c);
                    const double v = tone + 0.2 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
                    in[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(std::lround(v * 32767.0));
                }
            }
            auto run = [&](Resampler::Vectors vectors) {
                Resampler::setWidestVectors(vectors);
                std::vector<int16_t> out;
                Resampler resampler;
                EXPECT_TRUE(resampler.open(pair[0], pair[1], channels, Resampler::Output::s16, Resampler::Input::s16));
                auto sink = [&](const void* samples, size_t made) {
                    const auto* p = static_cast<const int16_t*>(samples);
                    out.insert(out.end(), p, p + made * channels);
                    return true;
                };
                for (long at = 0; at < frames; at += 1001)
                    EXPECT_TRUE(resampler.push(in.data() + at * channels,
                                               static_cast<size_t>(std::min(1001L, frames - at)), sink));
                EXPECT_TRUE(resampler.finish(sink));
                return out;
            };
            const std::vector<int16_t> plain = run(Resampler::Vectors::plain);
            ASSERT_EQ(static_cast<long>(plain.size()) / channels,
                      std::lround(static_cast<double>(frames) * pair[1] / pair[0]));
            for (const auto vectors : {Resampler::Vectors::sse, Resampler::Vectors::avx2, Resampler::Vectors::avx512}) {
                const std::vector<int16_t> simd = run(vectors);
                ASSERT_EQ(simd.size(), plain.size()) << static_cast<int>(vectors);
                int worst = 0;
                for (size_t i = 0; i < plain.size(); ++i) worst = std::max(worst, std::abs(simd[i] - plain[i]));
                EXPECT_LE(worst, 1) << "loop level " << static_cast<int>(vectors);
            }
        }
    }
}

// The destination is refused (-6) when it is the source under any spelling
// of its path or through a link: the source keeps its bytes.
TEST(DecodeFile, RefusesToReplaceItsOwnSource) {
    qxtest::TempDir dir("decode-self");
    const std::string wav = makeWav(dir, "a.wav", 44100, 2, 4410);
    const auto original = readBytes(wav);
    std::filesystem::create_directories(dir.file("sub"));
    std::filesystem::create_symlink(wav, dir.file("link.wav"));
    std::filesystem::create_hard_link(wav, dir.file("hard.wav"));
    const std::string same[] = {wav, dir.path() + "/./a.wav", dir.path() + "/sub/../a.wav", dir.file("link.wav"),
                                dir.file("hard.wav")};
    for (const std::string& destination : same) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(decodeFile(wav.c_str(), destination.c_str(), 0, nullptr, nullptr), -6);
        EXPECT_EQ(decodeFile(destination.c_str(), wav.c_str(), 48000, nullptr, nullptr), -6);
        EXPECT_EQ(readBytes(wav), original);
        EXPECT_EQ(temporariesBeside(wav), 0);
    }
    // Another file is still replaced.
    const std::string other = dir.file("other.qpcm");
    EXPECT_EQ(decodeFile(wav.c_str(), other.c_str(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(decodeFile(wav.c_str(), other.c_str(), 0, nullptr, nullptr), 0);
}
