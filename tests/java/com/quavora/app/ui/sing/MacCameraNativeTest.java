package com.quavora.app.ui.sing;

import static org.junit.jupiter.api.Assertions.*;

import com.quavora.app.audio.NativeEngine;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** MacCameraNative through the real library on the FFmpeg test source that QUAVORA_CAMERA_DEVICE names. */
class MacCameraNativeTest {
    private static boolean waitFor(java.util.function.BooleanSupplier condition) throws InterruptedException {
        long end = System.nanoTime() + 10_000_000_000L;
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > end) return false;
            Thread.sleep(5);
        }
        return true;
    }

    @Test
    void previewAndRecording() throws Exception {
        assertTrue(MacCameraNative.present());
        assertEquals(3, MacCameraNative.access());
        assertTrue(MacCameraNative.request());
        long h = MacCameraNative.open();
        assertNotEquals(0, h);
        Path dir = Files.createTempDirectory(Paths.get(System.getenv("QX_BUILD_DIR"), "test-tmp"), "camera-jni");
        Path movie = dir.resolve("take.mov");
        try {
            assertTrue(waitFor(() -> MacCameraNative.running(h)));
            byte[] picture = new byte[640 * 360 * 4];
            assertTrue(waitFor(() -> MacCameraNative.frame(h, picture, 0) > 0));
            long n = MacCameraNative.frame(h, picture, 0);
            assertEquals(255, picture[3] & 0xff);
            // Wrong arrays copy nothing and answer 0.
            assertEquals(0, MacCameraNative.frame(h, null, 0));
            byte[] shortArray = new byte[640 * 360 * 4 - 1];
            assertEquals(0, MacCameraNative.frame(h, shortArray, 0));
            // The same number again: nothing copied unless a newer picture came.
            byte[] untouched = new byte[640 * 360 * 4];
            Arrays.fill(untouched, (byte) 7);
            long again = MacCameraNative.frame(h, untouched, n);
            if (again == n) assertEquals(7, untouched[0]);

            double[] time = {-1};
            long[] nanos = {-1};
            assertFalse(MacCameraNative.start(h, null));
            long before = NativeEngine.nativeNowNanos();
            assertTrue(MacCameraNative.start(h, movie.toString()));
            assertFalse(MacCameraNative.latest(h, time, nanos));
            assertEquals(-1, time[0]);
            assertFalse(MacCameraNative.latest(h, null, nanos));
            assertFalse(MacCameraNative.latest(h, new double[0], nanos));
            assertTrue(waitFor(() -> MacCameraNative.latest(h, time, nanos) && time[0] >= 0.3));
            assertTrue(nanos[0] >= before && nanos[0] <= NativeEngine.nativeNowNanos());
            MacCameraNative.hold(h, true);
            MacCameraNative.hold(h, false);
            assertTrue(MacCameraNative.stop(h));
            assertTrue(Files.size(movie) > 1000);
        } finally {
            MacCameraNative.close(h);
            Files.deleteIfExists(movie);
            Files.deleteIfExists(dir);
        }
        assertFalse(MacCameraNative.running(0));
        assertEquals(0, MacCameraNative.frame(0, new byte[640 * 360 * 4], 0));
        assertFalse(MacCameraNative.stop(0));
        assertFalse(MacCameraNative.latest(0, new double[1], new long[1]));
        MacCameraNative.close(0);
    }
}
