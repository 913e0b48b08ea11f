package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Offline rendering of a backing track through the real library, as an export would do it. */
class OfflineRenderTest {
    private static final int RATE = 48000;

    /** A stereo cache file: "QPCM", rate, channels, frames, then interleaved 16-bit samples. */
    private static short[] writeCache(Path path, int frames) throws IOException {
        short[] samples = new short[2 * frames];
        for (int i = 0; i < frames; i++) {
            short v = (short) Math.round(12000 * Math.sin(2 * Math.PI * 440.0 * i / RATE));
            samples[2 * i] = v;
            samples[2 * i + 1] = (short) (v / 2);
        }
        ByteBuffer b = ByteBuffer.allocate(16 + 2 * samples.length).order(ByteOrder.LITTLE_ENDIAN);
        b.put(new byte[] {'Q', 'P', 'C', 'M'}).putInt(RATE).putInt(2).putInt(frames);
        for (short s : samples) b.putShort(s);
        Files.write(path, b.array());
        return samples;
    }

    @Test
    void rendersTheTrackExactlyThenStretchedThenEnds(@TempDir Path dir) throws IOException {
        Path file = dir.resolve("song.qpcm");
        short[] samples = writeCache(file, 3 * RATE);
        long engine = NativeEngine.nativeCreate(RATE);
        try {
            assertFalse(NativeEngine.nativeSetTrack(engine, 16, file.toString()));
            assertFalse(NativeEngine.nativeSetTrack(engine, 0, dir.resolve("missing.qpcm").toString()));
            assertTrue(NativeEngine.nativeSetTrack(engine, 0, file.toString()));
            NativeEngine.nativeSetTrackGain(engine, 0, 0.5f);
            NativeEngine.nativeSetDuration(engine, 2.0);
            NativeEngine.nativeSeek(engine, 0.25);
            assertEquals(0.25, NativeEngine.nativePosition(engine), 1e-12);
            NativeEngine.nativePlay(engine);
            assertTrue(NativeEngine.nativePlaying(engine));

            // Normal tempo: the output is the track times its gain, frame for frame.
            float[] out = new float[2 * 4800];
            NativeEngine.nativeRender(engine, out, 4800);
            int start = RATE / 4;
            for (int i = 0; i < 4800; i++) {
                assertEquals(0.5f * samples[2 * (start + i)] / 32768f, out[2 * i], 1e-7f, "left " + i);
                assertEquals(0.5f * samples[2 * (start + i) + 1] / 32768f, out[2 * i + 1], 1e-7f, "right " + i);
            }

            // Slower and higher: still sound in every buffer, and the song moves at 0.8.
            NativeEngine.nativeSetTempo(engine, 0.8);
            NativeEngine.nativeSetSemitones(engine, 2.0);
            double peak = 0;
            for (int k = 0; k < 50; k++) {
                NativeEngine.nativeRender(engine, out, 480);
                for (int i = 0; i < 960; i++) peak = Math.max(peak, Math.abs(out[i]));
            }
            assertTrue(peak > 0.1, "stretched output should not be silent: " + peak);
            double expected = 0.25 + 0.1 + 0.8 * 50 * 480 / (double) RATE;
            // Offline the heard position trails the render by the output latency (0 here).
            assertEquals(expected, NativeEngine.nativePosition(engine), 1e-6);

            // The song ends at 2 s and says so once.
            for (int k = 0; k < 400 && NativeEngine.nativePlaying(engine); k++) NativeEngine.nativeRender(engine, out, 480);
            assertFalse(NativeEngine.nativePlaying(engine));
            assertTrue(NativeEngine.nativeConsumeEnded(engine));
            assertFalse(NativeEngine.nativeConsumeEnded(engine));
            assertEquals(2.0, NativeEngine.nativePosition(engine), 1e-12);
            assertTrue(NativeEngine.nativeSetTrack(engine, 0, null));
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }
}
