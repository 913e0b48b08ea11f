package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.Test;

/** The device methods of NativeEngine through the real library, under null audio. */
class NativeEngineDevicesTest {
    @Test
    void listsAndChoosesNullDevices() throws Exception {
        assertEquals("0\tNULL Playback Device\t1\n", NativeEngine.nativeListDevices(false));
        assertEquals("0\tNULL Capture Device\t1\n", NativeEngine.nativeListDevices(true));
        assertEquals("0", NativeEngine.nativePreferredMicrophone());

        long engine = NativeEngine.nativeCreate(48000);
        try {
            assertEquals("", NativeEngine.nativeActiveDevice(engine, false));
            assertEquals(0.0, NativeEngine.nativeOutputLatency(engine));
            NativeEngine.nativeSetOutputDelay(engine, 20.0);
            assertEquals(20.0, NativeEngine.nativeOutputLatency(engine), "stopped: the delay alone");

            NativeEngine.nativeSetOutputDevice(engine, "no-such-device");
            NativeEngine.nativeSetInputDevice(engine, null);
            assertTrue(NativeEngine.nativeStart(engine));
            assertEquals("0", NativeEngine.nativeActiveDevice(engine, false));
            double running = NativeEngine.nativeOutputLatency(engine);
            assertTrue(running > 20.0 && running < 220.0, "running output latency " + running);
            assertEquals(0.0, NativeEngine.nativeInputLatency(engine), "the input is not running");

            NativeEngine.nativeStop(engine);
            assertEquals(20.0, NativeEngine.nativeOutputLatency(engine));
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void calibrationUnderNullAudioIsRefusedAndLeavesTheOffset() {
        double[] none = NativeEngine.nativeCalibrateLatency(0);
        assertEquals(4, none.length);
        assertEquals(-1.0, none[0], "no engine");
        assertTrue(Double.isNaN(none[1]) && Double.isNaN(none[2]));

        long engine = NativeEngine.nativeCreate(48000);
        try {
            assertEquals(-1.0, NativeEngine.nativeCalibrateLatency(engine)[0], "not started");
            assertTrue(NativeEngine.nativeStart(engine));
            // The null microphone hears nothing of the signal.
            double[] result = NativeEngine.nativeCalibrateLatency(engine);
            assertEquals(-4.0, result[0]);
            assertTrue(Double.isNaN(result[1]) && Double.isNaN(result[2]));
            assertTrue(result[3] >= 0.0 && result[3] < 0.1, "confidence " + result[3]);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void audioStatsInTheirOrder() throws Exception {
        assertEquals(0, NativeEngine.nativeAudioStats(0).length, "no engine");
        long engine = NativeEngine.nativeCreate(48000);
        try {
            assertTrue(NativeEngine.nativeStart(engine));
            NativeEngine.nativePlay(engine);
            Thread.sleep(600);
            double[] s = NativeEngine.nativeAudioStats(engine);
            assertEquals(5, s.length);
            assertEquals(0.0, s[0], "dropouts");
            assertTrue(s[1] >= 0.0, "late calls " + s[1]);
            assertTrue(s[2] > 0.0 && s[3] >= s[2], "load median " + s[2] + ", max " + s[3]);
            assertTrue(s[4] > 0.0, "output buffer " + s[4]);
            NativeEngine.nativeStop(engine);
            assertEquals(0.0, NativeEngine.nativeAudioStats(engine)[4], "stopped");
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    private static String activeWith(String uid) {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            DevicesProbe.installBackend(engine, uid.getBytes(StandardCharsets.UTF_8));
            return NativeEngine.nativeActiveDevice(engine, false);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void activeDeviceFitsIn511Bytes() {
        assertEquals("u".repeat(511), activeWith("u".repeat(511)));
        assertEquals("", activeWith("u".repeat(512)));
        assertEquals("", activeWith("u".repeat(4000)));
        // 508 ASCII bytes and one four-byte character: 512 bytes in all.
        assertEquals("", activeWith("u".repeat(508) + "\uD83C\uDFA7"));
    }

    @Test
    void deviceTextKeepsEveryCharacter() {
        // Device names and UIDs are UTF-8; characters outside the Basic
        // Multilingual Plane must come out as one code point.
        String uid = "mic \uD83C\uDFA7 \u00e9\u4e2d";
        assertEquals(uid, activeWith(uid));
    }
}
