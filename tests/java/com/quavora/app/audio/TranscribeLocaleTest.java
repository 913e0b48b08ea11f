package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** Run with LC_ALL=de_DE.UTF-8: the JVM then gives the C library a decimal comma. */
class TranscribeLocaleTest {
    @Test
    void timesKeepAPointUnderADecimalComma() {
        assertEquals(",", JniProbe.decimalPoint(), "the German numeric locale is in force");
        String document = NativeEngine.nativeTranscribe(TranscribeNativeTest.MODEL, TranscribeNativeTest.audio(3), "en");
        assertTrue(document.startsWith("[{\"t0\":0.00,\"t1\":1.00,"), document);
        Matcher times = Pattern.compile("\"t[01]\":([^,}]*)").matcher(document);
        int count = 0;
        while (times.find()) {
            assertTrue(times.group(1).matches("\\d+\\.\\d\\d"), times.group(1));
            count++;
        }
        assertEquals(2 * 2 + 2 * 6, count, document);  // two segments, six words
    }
}
