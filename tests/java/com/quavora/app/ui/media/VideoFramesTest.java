package com.quavora.app.ui.media;

import static org.junit.jupiter.api.Assertions.*;

import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** VideoFrames and LegacyVideoFrames through their real libraries: marshalling and refusals. */
class VideoFramesTest {
    private Path dir;

    @BeforeEach
    void makeDir() throws Exception {
        dir = MediaFixtures.tempDir("video-frames");
    }

    @AfterEach
    void removeDir() throws Exception {
        MediaFixtures.remove(dir);
    }

    @Test
    void readsPicturesOfAFileNamedBeyondTheBasicPlane() throws Exception {
        Path file = MediaFixtures.ffmpeg(dir.resolve("clip-\uD83C\uDFB5.mp4"),
                MediaFixtures.greyWithRedCorner("-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"));
        long h = VideoFrames.open(file.toString());
        assertNotEquals(0, h);
        try {
            byte[] picture = new byte[VideoFrames.BYTES];
            assertTrue(VideoFrames.read(h, picture, 0.5));
            // 320 x 180 covers 640 x 360 at twice the size: the 40 x 30 box is 80 x 60.
            assertTrue(MediaFixtures.red(picture, 70, 50));
            assertFalse(MediaFixtures.red(picture, 90, 70));
            assertEquals(255, MediaFixtures.bgra(picture, 300, 300)[3]);

            // Refusals leave the array as it was.
            byte[] shortArray = new byte[VideoFrames.BYTES - 1];
            Arrays.fill(shortArray, (byte) 7);
            assertFalse(VideoFrames.read(h, shortArray, 0.5));
            assertTrue(MediaFixtures.all(shortArray, (byte) 7));
            byte[] untouched = new byte[VideoFrames.BYTES];
            Arrays.fill(untouched, (byte) 7);
            for (double t : new double[] {-0.5, Double.NaN}) {
                assertFalse(VideoFrames.read(h, untouched, t));
                assertTrue(MediaFixtures.all(untouched, (byte) 7));
            }
            assertFalse(VideoFrames.read(h, null, 0.5));
            assertFalse(VideoFrames.read(0, picture, 0.5));
        } finally {
            VideoFrames.close(h);
        }
        VideoFrames.close(0);
    }

    @Test
    void filesThatDoNotOpen() throws Exception {
        assertEquals(0, VideoFrames.open(null));
        assertEquals(0, VideoFrames.open(""));
        assertEquals(0, VideoFrames.open(dir.resolve("missing.mp4").toString()));
        Path audio = MediaFixtures.ffmpeg(dir.resolve("tone.m4a"), "-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac");
        assertEquals(0, VideoFrames.open(audio.toString()));
        // U+0000 would end the C string early and name a file that opens.
        Path video = MediaFixtures.ffmpeg(dir.resolve("real.mp4"),
                MediaFixtures.greyWithRedCorner("-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"));
        assertEquals(0, VideoFrames.open(video + "\u0000.x"));
    }

    @Test
    void legacyReaderTakesOnlyItsCodecs() throws Exception {
        Path legacy = MediaFixtures.ffmpeg(dir.resolve("l\u00e9gacy-\uD83C\uDF9E.avi"), MediaFixtures.greyWithRedCorner("-c:v", "mpeg4"));
        Path h264 = MediaFixtures.ffmpeg(dir.resolve("modern.mp4"),
                MediaFixtures.greyWithRedCorner("-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"));
        assertEquals(0, LegacyVideoFrames.open(h264.toString()));
        assertEquals(0, LegacyVideoFrames.open(null));
        assertEquals(0, LegacyVideoFrames.open(dir.resolve("missing.avi").toString()));
        assertEquals(0, LegacyVideoFrames.open(legacy + "\u0000.x"));
        long h = LegacyVideoFrames.open(legacy.toString());
        assertNotEquals(0, h);
        try {
            byte[] picture = new byte[640 * 360 * 4];
            assertTrue(LegacyVideoFrames.read(h, picture, 0.2));
            // Stretched 2 x 2: the box covers 80 x 60.
            assertTrue(MediaFixtures.red(picture, 70, 50));
            byte[] untouched = new byte[640 * 360 * 4];
            Arrays.fill(untouched, (byte) 7);
            assertFalse(LegacyVideoFrames.read(h, untouched, Double.POSITIVE_INFINITY));
            assertFalse(LegacyVideoFrames.read(h, untouched, -1));
            assertTrue(MediaFixtures.all(untouched, (byte) 7));
            assertFalse(LegacyVideoFrames.read(h, new byte[640 * 360 * 4 + 1], 0.2));
            assertFalse(LegacyVideoFrames.read(h, null, 0.2));
            assertFalse(LegacyVideoFrames.read(0, picture, 0.2));
        } finally {
            LegacyVideoFrames.close(h);
        }
        LegacyVideoFrames.close(0);
    }
}
