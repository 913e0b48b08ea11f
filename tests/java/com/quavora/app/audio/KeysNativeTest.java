package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Test;

/** The computer-keyboard piano through NativeEngine: key events forwarded as the toolkit does, heard through nativeRender. */
class KeysNativeTest {
    // Linux evdev codes of the physical keys.
    static final int KEY_Q = 16, KEY_RIGHTBRACE = 27, KEY_A = 30, KEY_Z = 44, KEY_N = 49;
    static final int COMMAND = 0x100000, SHIFT = 0x20000;
    static final long WINDOW = 7L << 40;

    private static float[] render(long engine, int frames) {
        float[] out = new float[2 * frames];
        NativeEngine.nativeRender(engine, out, frames);
        return out;
    }

    private static float peak(float[] stereo, int fromFrame, int toFrame) {
        float p = 0f;
        for (int i = 2 * fromFrame; i < 2 * toFrame; i++) p = Math.max(p, Math.abs(stereo[i]));
        return p;
    }

    /** Frequency from the upward zero crossings of the left channel (a note with a clean triangle fundamental). */
    private static double crossingsHz(float[] stereo, int fromFrame, int toFrame) {
        int first = -1, last = -1, count = 0;
        for (int f = fromFrame + 1; f < toFrame; f++) {
            if (stereo[2 * f - 2] < 0 && stereo[2 * f] >= 0) {
                if (first < 0) first = f;
                last = f;
                count++;
            }
        }
        return count < 2 ? 0 : 48000.0 * (count - 1) / (last - first);
    }

    private static boolean key(int code, boolean down, int modifiers) {
        return NativeEngine.nativeKeysEvent(code, down, WINDOW, modifiers, false);
    }

    @Test
    void keyEventsPlayAndReleaseNotes() {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            assertTrue(NativeEngine.nativeKeysArm(engine, true, 48));
            assertEquals(48, NativeEngine.nativeKeysLowest());

            assertTrue(key(KEY_Z, true, SHIFT), "Shift-Z plays and is swallowed");
            assertTrue(key(KEY_Q, true, 0));
            assertArrayEquals(new long[] {(1L << 48) | (1L << 60), 0L}, NativeEngine.nativeKeysHeld());
            assertTrue(NativeEngine.nativeKeysEvent(KEY_Q, true, WINDOW, 0, true), "a repeat is swallowed");
            float[] chord = render(engine, 24000);
            assertTrue(peak(chord, 0, 24000) > 0.2f, "the held notes sound");
            assertTrue(key(KEY_Z, false, 0));
            assertTrue(key(KEY_Q, false, 0));
            assertArrayEquals(new long[] {0L, 0L}, NativeEngine.nativeKeysHeld());
            float[] after = render(engine, 24000);
            assertEquals(0f, peak(after, 16000, 24000), "silent once released");

            assertTrue(key(KEY_RIGHTBRACE, true, 0));
            assertEquals(60, NativeEngine.nativeKeysLowest());
            assertTrue(key(KEY_N, true, 0));  // 69
            float[] a4 = render(engine, 24000);
            assertEquals(440.0, crossingsHz(a4, 4800, 24000), 1.0, "N plays A4 an octave up");
            assertTrue(key(KEY_N, false, 0));

            assertFalse(key(KEY_Z, true, COMMAND), "Command-Z passes on to the application");
            assertFalse(key(KEY_A, true, 0), "a key outside the layout passes on");
            assertFalse(NativeEngine.nativeKeysEvent(KEY_Z, true, WINDOW + 1, 0, false), "another window passes on");
            assertFalse(NativeEngine.nativeKeysArm(0, false, 48), "a null engine neither arms nor disarms");
            assertTrue(key(KEY_Z, true, 0), "still armed");
            assertTrue(key(KEY_Z, false, 0));

            assertTrue(NativeEngine.nativeKeysArm(engine, false, 0));
            assertFalse(key(KEY_Z, true, 0), "disarmed: key-downs pass on");
            render(engine, 24000);
            assertEquals(0f, peak(render(engine, 4800), 0, 4800));
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }
}
