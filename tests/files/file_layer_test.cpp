// The shared file layer, its temporary files, and the platform reader's two
// ways in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "api/qx.h"
#include "files/decode.h"
#include "files/file_layer.h"
#include "files/gapless.h"
#include "files/mono.h"
#include "files/waveform.h"
#include "files/platform_reader.h"
#include "files/platform_reader_ffmpeg.h"
#include "fixtures.h"

using namespace fixtures;

TEST(FileLayer, MapReplaceRemove) {
    qxtest::TempDir dir("file-layer");
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    writeBytes(a, {'h', 'e', 'l', 'l', 'o'});
    unsigned long size = 99;
    void* map = quavora::mapFile(a.c_str(), &size);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(map, "hello", 5), 0);

    // Replacing the file under a mapping leaves the mapping's contents alone.
    writeBytes(b, {'w', 'o', 'r', 'l', 'd', '!'});
    EXPECT_TRUE(quavora::replaceFile(b.c_str(), a.c_str()));
    EXPECT_EQ(std::memcmp(map, "hello", 5), 0);
    EXPECT_EQ(readBytes(a).size(), 6u);
    EXPECT_FALSE(exists(b));
    quavora::unmapFile(map, size);
    quavora::unmapFile(nullptr, 10);

    // Empty, missing and directory paths give null and leave the size alone.
    writeBytes(b, {});
    size = 42;
    EXPECT_EQ(quavora::mapFile(b.c_str(), &size), nullptr);
    EXPECT_EQ(quavora::mapFile(dir.file("missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, 42u);

    EXPECT_FALSE(quavora::replaceFile(dir.file("missing").c_str(), a.c_str()));
    EXPECT_EQ(quavora::removeFile(b.c_str()), 0);
    EXPECT_NE(quavora::removeFile(b.c_str()), 0);
    FILE* f = quavora::openFile(b.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(quavora::openFile(dir.file("no/such").c_str(), "rb"), nullptr);
}

TEST(PlatformReader, TypeHints) {
    using quavora::FileTypeHint;
    auto hint = [](std::vector<unsigned char> b) { return quavora::typeHintFromBytes(b.data(), b.size()); };
    auto text = [](const char* s) { return std::vector<unsigned char>(s, s + std::strlen(s)); };
    EXPECT_EQ(hint({0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}), FileTypeHint::m4a);
    EXPECT_EQ(hint({0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A'}), FileTypeHint::none);  // 11 bytes
    EXPECT_EQ(hint(text("ID3")), FileTypeHint::mp3);
    EXPECT_EQ(hint({0xFF, 0xF1}), FileTypeHint::aacAdts);
    EXPECT_EQ(hint({0xFF, 0xFB}), FileTypeHint::mp3);
    EXPECT_EQ(hint({0xFF, 0xC0}), FileTypeHint::none);
    EXPECT_EQ(hint({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}), FileTypeHint::wave);
    EXPECT_EQ(hint({'F', 'O', 'R', 'M', 1, 2, 3, 4, 'A', 'I', 'F', 'C'}), FileTypeHint::aifc);
    EXPECT_EQ(hint({'F', 'O', 'R', 'M', 1, 2, 3, 4, 'A', 'I', 'F', 'F'}), FileTypeHint::aiff);
    EXPECT_EQ(hint(text("caff")), FileTypeHint::caf);
    EXPECT_EQ(hint(text("fLaC")), FileTypeHint::flac);
    EXPECT_EQ(hint({'x'}), FileTypeHint::none);
    EXPECT_EQ(hint(text("OggS")), FileTypeHint::none);
}

// Through the callbacks a file is read from its bytes with the hinted format,
// whatever its name; a mono AIFF gives one float a frame at its own rate.
TEST(PlatformReader, ThroughCallbacks) {
    qxtest::TempDir dir("reader");
    const std::string wav = dir.file("a.wav");
    ASSERT_TRUE(sh("sox -r 22050 -n -c 1 -b 16 " + quote(wav) + " synth 11025s sine 440 vol 0.5"));
    const std::string aiff = dir.file("mono.aiff");
    const std::string m4a = dir.file("noise.bin");
    const std::string adts = dir.file("adts.data");
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a pcm_s16be " + quote(aiff)));
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a aac -f mp4 " + quote(m4a)));
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a aac -f adts " + quote(adts)));

    for (const std::string& path : {aiff, m4a, adts}) {
        SCOPED_TRACE(path);
        auto reader = quavora::openFfmpegReaderThroughCallbacks(path.c_str());
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->channels(), 1);
        EXPECT_EQ(reader->sampleRate(), 22050);
        std::vector<float> buffer(4096);
        long long total = 0;
        long long got;
        while ((got = reader->read(buffer.data(), 4096)) > 0) total += got;
        EXPECT_EQ(got, 0);
        EXPECT_NEAR(double(total), 11025.0, 2048.0);  // AAC priming and padding
        if (path == aiff) {
            EXPECT_EQ(total, 11025);
            EXPECT_EQ(reader->lengthFrames(), 11025);
        }
    }
    // One byte, or bytes matching no row, give no reader.
    writeBytes(dir.file("one"), {0xFF});
    writeBytes(dir.file("text"), std::vector<unsigned char>(100, 't'));
    EXPECT_FALSE(quavora::openFfmpegReaderThroughCallbacks(dir.file("one").c_str()));
    EXPECT_FALSE(quavora::openFfmpegReaderThroughCallbacks(dir.file("text").c_str()));
    EXPECT_FALSE(quavora::openPlatformReader(dir.file("text").c_str()));
    EXPECT_FALSE(quavora::openPlatformReader(""));
}

// A FIFO or a device where an audio file should be is refused at once by
// every way in: the file layer itself, decoding (both decoders), mono
// decoding, the waveform, the gapless tag reader, a track and a piano folder.
// Before, each of them blocked forever in open (a FIFO) or read without end.
TEST(FileLayer, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    qxtest::ScopedEnv nullAudio("QUAVORA_NULL_AUDIO", "1");
    alarm(60);  // a blocked open fails the test instead of hanging it
    qxtest::TempDir dir("special-files");
    const std::string piano = dir.file("piano");
    std::filesystem::create_directories(piano);
    const std::string fifo = dir.file("song.mp3");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((piano + "/C4.mp3").c_str(), 0600), 0);
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(dir.file("a.wav")) + " synth 0.5 sine 440"));
    ASSERT_TRUE(sh("lame --quiet " + quote(dir.file("a.wav")) + " " + quote(piano + "/A4.mp3")));

    qx_handle engine = qx_create(48000);
    ASSERT_NE(engine, 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir.path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(quavora::openFile(path.c_str(), "rb"), nullptr);
        unsigned long size = 7;
        EXPECT_EQ(quavora::mapFile(path.c_str(), &size), nullptr);
        EXPECT_EQ(size, 7u);
        const std::string out = dir.file("out.qpcm");
        EXPECT_EQ(quavora::decodeFile(path.c_str(), out.c_str(), 48000, nullptr, nullptr), -1);
        EXPECT_FALSE(exists(out));
        std::vector<float> mono = {1.0f};
        EXPECT_FALSE(quavora::decodeMono(path.c_str(), 48000, 1.0, mono));
        EXPECT_EQ(mono, std::vector<float>{1.0f});
        float values[4];
        EXPECT_EQ(quavora::waveform(path.c_str(), 100, values, 4), 0);
        EXPECT_EQ(quavora::waveformLength(path.c_str(), 100), 0);
        EXPECT_FALSE(quavora::openPlatformReader(path.c_str()));
        EXPECT_EQ(qx_set_track(engine, 0, path.c_str()), 0);
    }
    EXPECT_EQ(quavora::gaplessAt(fifo.c_str(), 48000).rate, 0u);
    // Writing: "w" neither blocks on a FIFO nor writes into a device.
    EXPECT_EQ(quavora::openFile(fifo.c_str(), "wb"), nullptr);
    EXPECT_EQ(quavora::openFile("/dev/null", "wb"), nullptr);
    // The piano folder's FIFO is skipped, its real recording loaded.
    EXPECT_EQ(qx_load_piano(engine, piano.c_str()), 1);
    qx_destroy(engine);
    alarm(0);
}

// A decode killed mid-way leaves its temporary file unlocked; the next
// decode into the folder removes it. A temporary file that a live writer
// holds, and files that only look like one, stay.
TEST(TemporaryFile, StaleOnesAreSweptLiveOnesKept) {
    qxtest::TempDir dir("stale-parts");
    const std::string wav = dir.file("a.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 2 -b 16 " + quote(wav) + " synth 3 sine 440"));
    quavora::TemporaryFile live;
    ASSERT_TRUE(live.create(dir.file("live.qpcm"), "QPCM"));
    ASSERT_EQ(std::fwrite("QPCM", 1, 4, live.file()), 4u);
    std::fflush(live.file());
    const std::string killed = dir.file("killed.qpcm");
    const pid_t child = fork();
    if (child == 0) {
        // Killed at the first progress report, with part of the file written.
        auto die = [](void*, float) { raise(SIGKILL); };
        quavora::decodeFile(wav.c_str(), killed.c_str(), 48000, die, nullptr);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(temporariesBeside(killed), 2) << "the killed decode's temporary file is left beside the live one";
    EXPECT_FALSE(exists(killed));

    writeBytes(dir.file("notes.txt.abc123.part"), {'h', 'e', 'l', 'l', 'o'});  // not one of ours
    writeBytes(dir.file("download.part"), {});
    writeBytes(dir.file("other.qwerty.part"), {});  // empty: not one of ours either
    ASSERT_EQ(temporariesBeside(killed), 5);

    ASSERT_EQ(quavora::decodeFile(wav.c_str(), dir.file("next.qpcm").c_str(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(temporariesBeside(killed), 4) << "only the killed decode's file went";
    EXPECT_TRUE(exists(live.path()));
    EXPECT_TRUE(exists(dir.file("notes.txt.abc123.part")));
    EXPECT_TRUE(exists(dir.file("download.part")));
    EXPECT_TRUE(exists(dir.file("other.qwerty.part")));
    EXPECT_EQ(quavora::removeStaleTemporaries(dir.file("x"), "QPCM"), 0);

    // The live one is moved into place whole; nothing of it stays behind.
    ASSERT_TRUE(live.close());
    ASSERT_TRUE(live.moveIntoPlace());
    EXPECT_EQ(readBytes(dir.file("live.qpcm")), (std::vector<unsigned char>{'Q', 'P', 'C', 'M'}));
    EXPECT_EQ(temporariesBeside(killed), 3);
}
