package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** Transcription through the JVM on the scripted test model (made by the test fixture). */
class TranscribeNativeTest {
    static final String MODEL = System.getenv("QX_TRANSCRIBE_DIR") + "/scripted-en.bin";

    static float[] audio(double seconds) {
        float[] samples = new float[(int) (seconds * 16000)];
        for (int i = 0; i < samples.length; i++) samples[i] = (float) (0.3 * Math.sin(2 * Math.PI * 220 * i / 16000.0));
        return samples;
    }

    static List<String> words(String document) {
        // Word texts as written ("w" is the last key of a word object).
        List<String> words = new ArrayList<>();
        Matcher m = Pattern.compile("\"w\":\"((?:[^\"\\\\]|\\\\.)*)\"\\}").matcher(document);
        while (m.find()) words.add(m.group(1));
        return words;
    }

    @Test
    void scriptedWordsComeBackInOrder() {
        String document = NativeEngine.nativeTranscribe(MODEL, audio(3), "auto");
        assertTrue(document.startsWith("[{\"t0\":0.00,\"t1\":1.00,\"words\":[{\"t0\":"), document);
        assertEquals(List.of("Hello,", "world", ",", "\\\"quoted\\\"", "back\\\\slash", "a\\u0001z"), words(document));
        assertTrue(document.endsWith("}],\"language\":\"en\"}]"), document);
        assertEquals(100, NativeEngine.nativeTranscribeProgress());
    }

    @Test
    void failuresTravelBehindAnExclamationMark() {
        assertEquals("!Could not load the Whisper model", NativeEngine.nativeTranscribe("/no/such/model.bin", audio(1), "en"));
        assertEquals("!Could not load the Whisper model", NativeEngine.nativeTranscribe(null, audio(1), null));
        // U+0000 would end the C string early and name the real model.
        assertEquals("!Could not load the Whisper model", NativeEngine.nativeTranscribe(MODEL + "\u0000.x", audio(1), "en"));
        assertEquals(0, NativeEngine.nativeTranscribeProgress());
        // No samples at all: nothing to hear, so no words.
        assertEquals("[]", NativeEngine.nativeTranscribe(MODEL, null, "en"));
    }

    @Test
    void cancelFromAnotherThread() throws Exception {
        AtomicReference<String> result = new AtomicReference<>();
        float[] song = audio(300);
        Thread run = new Thread(() -> result.set(NativeEngine.nativeTranscribe(MODEL, song, "en")));
        run.start();
        // The run resets progress to 0 (an earlier run may have left 100),
        // then reports each later 30 s window.
        boolean reset = false;
        while (run.isAlive()) {
            int p = NativeEngine.nativeTranscribeProgress();
            reset |= p == 0;
            if (reset && p > 0) {
                NativeEngine.nativeTranscribeCancel();
                break;
            }
            Thread.sleep(0, 200_000);
        }
        run.join();
        assertEquals("!Cancelled", result.get());
        int progress = NativeEngine.nativeTranscribeProgress();
        assertTrue(progress > 0 && progress < 100, "progress " + progress);
    }

    @Test
    void performanceCoresAreCounted() {
        int cores = NativeEngine.nativePerformanceCores();
        assertTrue(cores >= 1 && cores <= Runtime.getRuntime().availableProcessors() * 2, "cores " + cores);
    }
}
