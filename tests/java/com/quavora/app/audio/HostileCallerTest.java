package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Test;

/** Handles that name no engine and values out of every range, through the real JVM. */
class HostileCallerTest {
    private static final int RATE = 48000;

    @Test
    void madeUpAndDestroyedHandlesAnswerLikeTheNullHandle() {
        long destroyed = NativeEngine.nativeCreate(RATE);
        assertNotEquals(0L, destroyed);
        NativeEngine.nativeDestroy(destroyed);
        NativeEngine.nativeDestroy(destroyed);
        long live = NativeEngine.nativeCreate(RATE);
        try {
            for (long h : new long[] {1L, -1L, 42L, Long.MAX_VALUE, Long.MIN_VALUE, destroyed}) {
                String which = "handle " + h;
                NativeEngine.nativePlay(h);
                NativeEngine.nativeSeek(h, 3.0);
                NativeEngine.nativeSetTempo(h, 2.0);
                assertFalse(NativeEngine.nativePlaying(h), which);
                assertEquals(0.0, NativeEngine.nativePosition(h), which);
                assertTrue(Double.isNaN(NativeEngine.nativeSongAtCapture(h, 0L)), which);
                assertFalse(NativeEngine.nativeSetTrack(h, 0, ""), which);
                assertFalse(NativeEngine.nativeStart(h), which);
                float[] out = {7f, 7f, 7f, 7f};
                NativeEngine.nativeRender(h, out, 2);
                assertArrayEquals(new float[] {0f, 0f, 0f, 0f}, out, which + ": silence, as for the null handle");
                assertEquals(0, NativeEngine.nativeTakeSamples(h).length, which);
                NativeEngine.nativeStop(h);
                NativeEngine.nativeDestroy(h);
            }
            assertFalse(NativeEngine.nativePlaying(live), "the live engine saw none of it");
            assertEquals(0.0, NativeEngine.nativePosition(live));
        } finally {
            NativeEngine.nativeDestroy(live);
        }
    }

    @Test
    void ratesItCannotServeGiveNoEngine() {
        for (int rate : new int[] {0, -48000, 7999, 192001, Integer.MAX_VALUE}) {
            assertEquals(0L, NativeEngine.nativeCreate(rate), "rate " + rate);
        }
    }

    @Test
    void wildSettingsStillRenderFiniteAudio() {
        long engine = NativeEngine.nativeCreate(RATE);
        try {
            NativeEngine.nativeSetNotes(engine, new double[] {0.0, Double.NaN, 0.05}, new double[] {0.2, 0.2, 0.2},
                    new int[] {Integer.MAX_VALUE, 60, 64});
            NativeEngine.nativeSetSemitones(engine, 150);
            NativeEngine.nativeSetTempo(engine, Double.MAX_VALUE);
            NativeEngine.nativeSetOutputDelay(engine, Double.NaN);
            NativeEngine.nativeSetLatencyOffset(engine, 1e300);
            NativeEngine.nativePreviewPiano(engine, 13000, 1.0);
            NativeEngine.nativeSetPiano(engine, true, Float.POSITIVE_INFINITY);
            NativeEngine.nativePlay(engine);
            float[] out = new float[2 * 4800];
            for (int i = 0; i < 5; i++) {
                NativeEngine.nativeRender(engine, out, 4800);
                for (float v : out) assertTrue(Float.isFinite(v));
            }
            double p = NativeEngine.nativePosition(engine);
            assertTrue(p >= 0.0 && p < 200.0, "position " + p);
            assertTrue(Double.isFinite(NativeEngine.nativeSongAtCapture(engine, NativeEngine.nativeNowNanos())));
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }
}
