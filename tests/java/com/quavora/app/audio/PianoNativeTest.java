package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Test;

/** The chart, click and piano methods of NativeEngine, heard through nativeRender. */
class PianoNativeTest {
    private static float[] render(long engine, int frames) {
        float[] out = new float[2 * frames];
        NativeEngine.nativeRender(engine, out, frames);
        return out;
    }

    private static float peak(float[] stereo) {
        float p = 0f;
        for (float v : stereo) p = Math.max(p, Math.abs(v));
        return p;
    }

    @Test
    void chartClickAndKeysSound() {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            NativeEngine.nativeSetNotes(engine, new double[] {0.0}, new double[] {0.3}, new int[] {69});
            NativeEngine.nativePlay(engine);
            assertTrue(peak(render(engine, 4800)) > 0.3f, "the guide note plays");

            NativeEngine.nativeSetTicks(engine, new double[] {0.2}, new int[] {0});
            NativeEngine.nativeSetClick(engine, true, 1.0f);
            NativeEngine.nativeSetPiano(engine, false, 0.9f);
            render(engine, 48000);  // the guide note and the click end
            NativeEngine.nativeSeek(engine, 0.2);
            assertEquals(0.5f, peak(render(engine, 4800)), 1e-4f, "an accent click at volume 1");

            NativeEngine.nativePause(engine);
            render(engine, 48000);
            NativeEngine.nativePianoKey(engine, 60, true);
            assertTrue(peak(render(engine, 4800)) > 0.1f, "a key sounds while paused");
            NativeEngine.nativePianoKey(engine, 60, false);
            render(engine, 48000);
            NativeEngine.nativePianoKey(engine, 300, true);
            NativeEngine.nativePreviewPiano(engine, -1, 1.0);
            assertEquals(0f, peak(render(engine, 4800)));
            NativeEngine.nativePreviewPiano(engine, 72, 0.2);
            assertTrue(peak(render(engine, 4800)) > 0.1f, "the preview sounds");
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void shortOrMissingCompanionArraysLeaveTheChartAndRaiseNothing() {
        long engine = NativeEngine.nativeCreate(48000);
        try {
            NativeEngine.nativeSetNotes(engine, new double[] {0.0}, new double[] {0.3}, new int[] {69});
            NativeEngine.nativeSetNotes(engine, new double[] {0.0, 1.0}, new double[] {0.3}, new int[] {60, 62});
            NativeEngine.nativeSetNotes(engine, new double[] {0.0}, null, new int[] {60});
            NativeEngine.nativeSetTicks(engine, new double[] {0.0, 0.1}, new int[] {1});
            NativeEngine.nativeSetTicks(engine, new double[] {0.0}, null);
            NativeEngine.nativePlay(engine);
            assertTrue(peak(render(engine, 4800)) > 0.3f, "the first chart still plays");

            NativeEngine.nativeSetNotes(engine, new double[0], new double[0], new int[0]);
            NativeEngine.nativeSeek(engine, 0.0);
            render(engine, 2048);  // the jump releases the sounding note
            render(engine, 9600);
            assertEquals(0f, peak(render(engine, 4800)), "empty arrays clear the chart");

            assertEquals(0, NativeEngine.nativeLoadPiano(engine, null));
            assertEquals(0, NativeEngine.nativeLoadPiano(0, "/tmp"));
            NativeEngine.nativeSetNotes(0, new double[] {0.0}, new double[] {0.3}, new int[] {69});
            NativeEngine.nativePianoKey(0, 60, true);
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }
}
