package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * A take whose Java array cannot be made (the heap is full) stays in the engine
 * and is fetched whole once memory is free again. Runs with a small heap.
 */
class TakeOutOfMemoryTest {
    // Fills the heap with ever smaller arrays until not even 16 bytes are left.
    private static List<Object> fillHeap() {
        List<Object> filler = new ArrayList<>();
        for (int size = 1 << 20; size >= 16; size /= 4) {
            try {
                while (true) filler.add(new byte[size]);
            } catch (OutOfMemoryError full) {
                // next, smaller size
            }
        }
        return filler;
    }

    @Test
    void aTakeThatFindsNoMemoryIsKeptForTheNextFetch() throws InterruptedException {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            assertTrue(NativeEngine.nativeStart(engine));
            assertTrue(NativeEngine.nativeMicStart(engine));
            NativeEngine.nativePlay(engine);
            NativeEngine.nativeRecordStart(engine);
            Thread.sleep(800);
            NativeEngine.nativeRecordStop(engine);
            NativeEngine.nativeMicStop(engine);

            // Bind both native methods first: linking them allocates, and an
            // OutOfMemoryError there would come before the library is reached.
            assertEquals(0, NativeEngine.nativeTakeSamples(0).length);
            assertEquals(0, NativeEngine.nativeTakeSegments(0).length);

            List<Object> filler = fillHeap();
            boolean samplesRefused = false;
            boolean segmentsRefused = false;
            try {
                NativeEngine.nativeTakeSamples(engine);
            } catch (OutOfMemoryError expected) {
                samplesRefused = true;
            }
            try {
                NativeEngine.nativeTakeSegments(engine);
            } catch (OutOfMemoryError expected) {
                segmentsRefused = true;
            }
            filler.clear();
            filler = null;
            assertTrue(samplesRefused, "the full heap refused the samples' array");
            assertTrue(segmentsRefused, "the full heap refused the segments' array");

            float[] samples = NativeEngine.nativeTakeSamples(engine);
            double[] segments = NativeEngine.nativeTakeSegments(engine);
            assertTrue(samples.length > 24000, "the take is still there: " + samples.length);
            assertTrue(segments.length >= 4 && segments.length % 4 == 0);
            assertEquals(0.0, segments[0]);
            assertEquals(0, NativeEngine.nativeTakeSamples(engine).length, "fetched once");
            assertEquals(0, NativeEngine.nativeTakeSegments(engine).length);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }
}
