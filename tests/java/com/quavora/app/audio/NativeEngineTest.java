package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.util.Arrays;
import org.junit.jupiter.api.Test;

class NativeEngineTest {
    private static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
        return b;
    }

    @Test
    void nullEngineAnswersDefaults() {
        assertTrue(Double.isNaN(NativeEngine.nativeSongAtCapture(0, 1234)));
        assertEquals(0.0, NativeEngine.nativePosition(0));
        assertFalse(NativeEngine.nativeKeysArm(0, true, 48));
        assertFalse(NativeEngine.nativeStart(0));
        assertFalse(NativeEngine.nativePlaying(0));
        assertEquals("", NativeEngine.nativeActiveDevice(0, false));
        assertEquals(0, NativeEngine.nativeTakeSamples(0).length);
        assertEquals(0, NativeEngine.nativeTakeSegments(0).length);
        assertFalse(NativeEngine.nativeAllowForeground());
        NativeEngine.nativeDestroy(0);
    }

    @Test
    void stringsArriveAsUtf8() {
        // U+1F3B5 (outside the Basic Multilingual Plane) is one four-byte sequence.
        assertArrayEquals(bytes('a', 0xF0, 0x9F, 0x8E, 0xB5), JniProbe.utf8("a\uD83C\uDFB5"));
        // A lone high surrogate is a three-byte sequence; the next character is intact.
        assertArrayEquals(bytes(0xED, 0xA0, 0xBC, 'x'), JniProbe.utf8("\uD83Cx"));
        assertArrayEquals(bytes(0xC3, 0xA9), JniProbe.utf8("\u00e9"));
        assertArrayEquals(new byte[0], JniProbe.utf8(null));
        assertArrayEquals(new byte[0], JniProbe.utf8(""));
    }

    @Test
    void renderFillsExactlySizedArrayAndIgnoresShortOne() {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            int frames = 256;
            float[] exact = new float[2 * frames];
            Arrays.fill(exact, 5f);
            NativeEngine.nativeRender(engine, exact, frames);
            for (float v : exact) assertEquals(0f, v);

            float[] shortArray = new float[2 * frames - 1];
            Arrays.fill(shortArray, 5f);
            NativeEngine.nativeRender(engine, shortArray, frames);
            for (float v : shortArray) assertEquals(5f, v);

            float[] longer = new float[2 * frames + 3];
            Arrays.fill(longer, 5f);
            NativeEngine.nativeRender(engine, longer, frames);
            for (int i = 0; i < 2 * frames; i++) assertEquals(0f, longer[i]);
            for (int i = 2 * frames; i < longer.length; i++) assertEquals(5f, longer[i]);

            NativeEngine.nativeRender(engine, null, frames);
            NativeEngine.nativeRender(engine, exact, 0);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void lifecycleUnderNullAudio() throws Exception {
        long engine = NativeEngine.nativeCreate(48000);
        assertNotEquals(0L, engine);
        assertEquals(0.0, NativeEngine.nativePosition(engine));
        assertFalse(NativeEngine.nativePlaying(engine));
        assertTrue(NativeEngine.nativeStart(engine));
        assertTrue(NativeEngine.nativeStart(engine));
        Thread.sleep(100);
        NativeEngine.nativeStop(engine);
        NativeEngine.nativeStop(engine);
        assertTrue(NativeEngine.nativeStart(engine));
        Thread.sleep(50);
        // Destroyed while the device runs.
        NativeEngine.nativeDestroy(engine);
    }

    @Test
    void consumeEndedIsFalseOnNewEngine() {
        long engine = NativeEngine.nativeCreate(44100);
        assertFalse(NativeEngine.nativeConsumeEnded(engine));
        NativeEngine.nativeDestroy(engine);
    }

    @Test
    void transcriptionFailureTravelsBehindExclamationMark() {
        String result = NativeEngine.nativeTranscribe("/no/such/model.bin", new float[16], "en");
        assertTrue(result.startsWith("!"), result);
        assertTrue(result.length() > 1, "the message follows the mark");
    }

    @Test
    void nowNanosAdvances() throws Exception {
        long a = NativeEngine.nativeNowNanos();
        Thread.sleep(2);
        assertTrue(NativeEngine.nativeNowNanos() - a >= 2_000_000L);
    }
}
