// The shared file layer and the platform reader's two ways in.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "files/file_layer.h"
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
