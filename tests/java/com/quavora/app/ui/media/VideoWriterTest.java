package com.quavora.app.ui.media;

import static org.junit.jupiter.api.Assertions.*;

import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** VideoWriter through the real library, read back through VideoFrames. */
class VideoWriterTest {
    private Path dir;

    @BeforeEach
    void makeDir() throws Exception {
        dir = MediaFixtures.tempDir("video-writer");
    }

    @AfterEach
    void removeDir() throws Exception {
        MediaFixtures.remove(dir);
    }

    /** BGRA, red on the left half and blue on the right. */
    private static byte[] halves(int width, int height) {
        byte[] p = new byte[width * height * 4];
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                int i = (y * width + x) * 4;
                boolean left = x < width / 2;
                p[i] = (byte) (left ? 0 : 255);
                p[i + 2] = (byte) (left ? 255 : 0);
                p[i + 3] = (byte) 255;
            }
        return p;
    }

    @Test
    void writesAFileThatReadsBack() throws Exception {
        assertEquals("FFmpeg libx264 H.264", VideoWriter.describe());
        Path file = dir.resolve("take-\uD83C\uDFA4.mp4");
        long h = VideoWriter.open(file.toString(), 320, 180, 30, 48000);
        assertNotEquals(0, h);
        float[] sound = new float[2 * 24000 + 1];
        for (int i = 0; i < sound.length; i++) sound[i] = (float) (0.2 * Math.sin(i * 0.05));
        assertTrue(VideoWriter.audio(h, sound));
        assertFalse(VideoWriter.audio(h, null));
        byte[] frame = halves(320, 180);
        assertFalse(VideoWriter.frame(h, null, 0));
        assertFalse(VideoWriter.frame(h, new byte[frame.length - 1], 0));
        for (int i = 0; i < 15; i++) assertTrue(VideoWriter.frame(h, frame, i), "frame " + i);
        assertTrue(VideoWriter.close(h, true));
        assertTrue(Files.size(file) > 1000);

        long reader = VideoFrames.open(file.toString());
        assertNotEquals(0, reader);
        try {
            byte[] picture = new byte[VideoFrames.BYTES];
            assertTrue(VideoFrames.read(reader, picture, 0.25));
            assertTrue(MediaFixtures.red(picture, 100, 180));
            assertTrue(MediaFixtures.blue(picture, 540, 180));
        } finally {
            VideoFrames.close(reader);
        }
    }

    @Test
    void refusalsAndCancelling() throws Exception {
        Path file = dir.resolve("cancelled.mp4");
        assertEquals(0, VideoWriter.open(null, 320, 180, 30, 48000));
        assertEquals(0, VideoWriter.open(file.toString(), 0, 180, 30, 48000));
        assertEquals(0, VideoWriter.open(file.toString(), 320, 180, 30, -1));
        // U+0000 would end the C string early and name another file.
        assertEquals(0, VideoWriter.open(file + "\u0000.x", 320, 180, 30, 48000));
        assertFalse(Files.exists(file));
        assertFalse(VideoWriter.frame(0, new byte[4], 0));
        assertFalse(VideoWriter.audio(0, new float[2]));
        assertFalse(VideoWriter.close(0, true));

        long h = VideoWriter.open(file.toString(), 320, 180, 30, 48000);
        assertNotEquals(0, h);
        byte[] frame = halves(320, 180);
        for (int i = 0; i < 5; i++) assertTrue(VideoWriter.frame(h, frame, i));
        assertFalse(VideoWriter.close(h, false));
        assertFalse(Files.exists(file));
    }
}
