package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Test;

/** Pitch analysis, readings and meters through the JNI methods. */
class CaptureNativeTest {
    private static float[] sine(double hz, double rms, int rate, int count) {
        float[] x = new float[count];
        for (int i = 0; i < count; i++) x[i] = (float) (rms * Math.sqrt(2) * Math.sin(2 * Math.PI * hz * i / rate));
        return x;
    }

    @Test
    void analyzePitchReturnsExactlyTheValuesProduced() {
        float[] x = sine(440, 0.1, 48000, 48000);
        float[] midi = NativeEngine.nativeAnalyzePitch(x, 48000, 0.02, 0.9f, -45f);
        assertEquals(46, midi.length, "trunc((48000 - 4096) / 960) + 1");
        for (float m : midi) assertEquals(69.0f, m, 0.01f);
        // 2048-sample windows below 32000 Hz; no more samples than one window gives nothing.
        assertEquals(9, NativeEngine.nativeAnalyzePitch(sine(440, 0.1, 16000, 16000), 16000, 0.1, 0.9f, -45f).length);
        assertEquals(0, NativeEngine.nativeAnalyzePitch(sine(440, 0.1, 48000, 4096), 48000, 0.02, 0.9f, -45f).length);
        assertEquals(0, NativeEngine.nativeAnalyzePitch(null, 48000, 0.02, 0.9f, -45f).length);
        assertEquals(0, NativeEngine.nativeAnalyzePitch(x, 48000, 0.0, 0.9f, -45f).length);
        assertEquals(0, NativeEngine.nativeAnalyzePitch(x, 0, 0.02, 0.9f, -45f).length);
        // A hop far below one sample yields one value per window start, not billions.
        float[] short1 = sine(440, 0.1, 48000, 4096 + 10);
        assertEquals(11, NativeEngine.nativeAnalyzePitch(short1, 48000, 1e-12, 0.9f, -45f).length);
        assertEquals(11, NativeEngine.nativeAnalyzePitch(short1, 48000, Double.MIN_VALUE, 0.9f, -45f).length);
    }

    @Test
    void takeFromTheNullMicrophoneIsFetchedOnce() throws InterruptedException {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            assertTrue(NativeEngine.nativeStart(engine));
            assertTrue(NativeEngine.nativeMicStart(engine));
            NativeEngine.nativePlay(engine);
            NativeEngine.nativeRecordStart(engine);
            Thread.sleep(600);
            NativeEngine.nativeRecordStop(engine);
            float[] samples = NativeEngine.nativeTakeSamples(engine);
            double[] segments = NativeEngine.nativeTakeSegments(engine);
            assertTrue(samples.length > 4800, "the null capture device delivered audio while the song played");
            assertTrue(segments.length >= 4 && segments.length % 4 == 0);
            assertEquals(0.0, segments[0], "the first segment starts the take");
            assertEquals(1.0, segments[2], "tempo");
            assertEquals(0.0, segments[3], "semitones");
            for (int i = 4; i < segments.length; i += 4) assertTrue(segments[i] > segments[i - 4]);
            assertEquals(0, NativeEngine.nativeTakeSamples(engine).length, "a take is fetched once");
            assertEquals(0, NativeEngine.nativeTakeSegments(engine).length);
            NativeEngine.nativeMicStop(engine);
            assertEquals(0.0f, NativeEngine.nativeMicLevel(engine));
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void metersAndReadingsOfANewEngine() {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            float[] bands = new float[2000];
            assertEquals(1024, NativeEngine.nativeSpectrum(engine, bands));
            for (float b : bands) assertEquals(0.0f, b);
            assertEquals(0, NativeEngine.nativeSpectrum(engine, new float[0]));
            assertEquals(0.0f, NativeEngine.nativeMicLevel(engine));
            assertEquals(0, NativeEngine.nativePollPitch(engine, new double[50]));
            assertEquals(0, NativeEngine.nativePollPitch(engine, new double[4]));
            NativeEngine.nativeRecordStart(engine);
            NativeEngine.nativeRecordStop(engine);
            assertEquals(0, NativeEngine.nativeTakeSamples(engine).length);
            assertEquals(0, NativeEngine.nativeTakeSegments(engine).length);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
        assertEquals(0, NativeEngine.nativeSpectrum(0, new float[10]));
        assertEquals(0, NativeEngine.nativePollPitch(0, new double[10]));
        assertEquals(0.0f, NativeEngine.nativeMicLevel(0));
        assertFalse(NativeEngine.nativeMicStart(0));
    }
}
