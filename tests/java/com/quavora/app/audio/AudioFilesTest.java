package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Comparator;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** nativeDecode and nativeWaveform through the real library. */
class AudioFilesTest {
    private Path dir;

    @BeforeEach
    void makeDir() throws IOException {
        String build = System.getenv("QX_BUILD_DIR");
        Path base = Paths.get(build != null ? build : System.getProperty("java.io.tmpdir"), "test-tmp");
        Files.createDirectories(base);
        dir = Files.createTempDirectory(base, "audio-files-jni");
    }

    @AfterEach
    void removeDir() throws IOException {
        try (Stream<Path> walk = Files.walk(dir)) {
            walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    /** A mono 16-bit WAV file of a half-scale sine. */
    private static void writeWav(Path path, int rate, int frames) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(44 + 2 * frames).order(ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes()).putInt(36 + 2 * frames).put("WAVE".getBytes());
        b.put("fmt ".getBytes()).putInt(16).putShort((short) 1).putShort((short) 1).putInt(rate)
                .putInt(rate * 2).putShort((short) 2).putShort((short) 16);
        b.put("data".getBytes()).putInt(2 * frames);
        for (int i = 0; i < frames; i++) {
            b.putShort((short) Math.round(16384 * Math.sin(2 * Math.PI * 440 * i / rate)));
        }
        Files.write(path, b.array());
    }

    @Test
    void decodeResultCodes() throws IOException {
        Path wav = dir.resolve("tone.wav");
        writeWav(wav, 8000, 8000);
        Path out = dir.resolve("tone.qpcm");
        assertEquals(0, NativeEngine.nativeDecode(wav.toString(), out.toString(), 0));
        ByteBuffer header = ByteBuffer.wrap(Files.readAllBytes(out)).order(ByteOrder.LITTLE_ENDIAN);
        assertEquals("QPCM", new String(Files.readAllBytes(out), 0, 4));
        assertEquals(8000, header.getInt(4));
        assertEquals(1, header.getInt(8));
        assertEquals(8000, header.getInt(12));

        Path empty = dir.resolve("empty.wav");
        writeWav(empty, 8000, 0);
        Path never = dir.resolve("never.qpcm");
        assertEquals(-1, NativeEngine.nativeDecode(dir.resolve("missing.wav").toString(), never.toString(), 0));
        assertEquals(-1, NativeEngine.nativeDecode(null, never.toString(), 0));
        assertEquals(-2, NativeEngine.nativeDecode(wav.toString(), dir.resolve("no/dir/x.qpcm").toString(), 0));
        assertEquals(-5, NativeEngine.nativeDecode(empty.toString(), never.toString(), 0));
        assertFalse(Files.exists(never));
        try (Stream<Path> files = Files.list(dir)) {
            assertEquals(0, files.filter(p -> p.toString().endsWith(".part")).count(), "no temporary file left");
        }
    }

    /** Peak resident memory of this process in kB (VmHWM). */
    private static long peakResidentKb() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmHWM:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IOException("no VmHWM");
    }

    /** The memory of nativeWaveform follows the values returned, not the capacity allowed. */
    @Test
    void waveformMemoryFollowsWhatIsReturned() throws IOException {
        Path wav = dir.resolve("tone.wav");
        writeWav(wav, 8000, 8000);
        Path out = dir.resolve("tone.qpcm");
        assertEquals(0, NativeEngine.nativeDecode(wav.toString(), out.toString(), 0));
        long before = peakResidentKb();
        assertEquals(100, NativeEngine.nativeWaveform(out.toString(), 100, 1 << 28).length);  // room for 1 GiB
        long grown = peakResidentKb() - before;
        assertTrue(grown < 128 * 1024, "peak memory grew by " + grown + " kB for 100 values");
        assertEquals(100, NativeEngine.nativeWaveform(out.toString(), 100, Integer.MAX_VALUE).length);
    }

    /** A path with U+0000 in it would name another file to the native side: refused. */
    @Test
    void pathsWithAnEmbeddedNulAreRefused() throws IOException {
        Path wav = dir.resolve("tone.wav");
        writeWav(wav, 8000, 8000);
        Path out = dir.resolve("tone.qpcm");
        assertEquals(-1, NativeEngine.nativeDecode(wav + "\0.txt", out.toString(), 0));
        assertEquals(-2, NativeEngine.nativeDecode(wav.toString(), out + "\0.txt", 0));
        assertFalse(Files.exists(out));
        assertEquals(0, NativeEngine.nativeDecode(wav.toString(), out.toString(), 0));
        assertEquals(0, NativeEngine.nativeWaveform(out + "\0.txt", 100, 100).length);
        // MP3 export checks its paths before it looks for LAME (none is given here).
        Path mp3 = dir.resolve("tone.mp3");
        assertEquals(-1, NativeEngine.nativeEncodeMp3(wav + "\0.txt", mp3.toString(), 128, ""));
        assertEquals(-3, NativeEngine.nativeEncodeMp3(wav.toString(), mp3 + "\0.txt", 128, ""));
        assertEquals(-2, NativeEngine.nativeEncodeMp3(wav.toString(), mp3.toString(), 128, ""));
        assertEquals(100, NativeEngine.nativeWaveform(out.toString(), 100, 100).length);
        long engine = NativeEngine.nativeCreate(8000);  // the cache's own rate
        try {
            assertFalse(NativeEngine.nativeSetTrack(engine, 0, out + "\0.txt"));
            assertTrue(NativeEngine.nativeSetTrack(engine, 0, out.toString()));
            assertEquals(0, NativeEngine.nativeLoadPiano(engine, dir + "\0/elsewhere"));
        } finally {
            NativeEngine.nativeDestroy(engine);
        }
    }

    @Test
    void waveformArrayLengths() throws IOException {
        Path wav = dir.resolve("tone.wav");
        writeWav(wav, 8000, 8000);
        Path out = dir.resolve("tone.qpcm");
        assertEquals(0, NativeEngine.nativeDecode(wav.toString(), out.toString(), 0));
        float[] all = NativeEngine.nativeWaveform(out.toString(), 100, 1000);
        assertEquals(100, all.length);
        for (float v : all) assertEquals(0.5f, v, 0.01f);
        assertEquals(10, NativeEngine.nativeWaveform(out.toString(), 100, 10).length);
        assertEquals(0, NativeEngine.nativeWaveform(out.toString(), 100, 0).length);
        assertEquals(0, NativeEngine.nativeWaveform(out.toString(), 100, -3).length);
        assertEquals(0, NativeEngine.nativeWaveform(out.toString(), 0, 100).length);
        assertEquals(0, NativeEngine.nativeWaveform(wav.toString(), 100, 100).length);  // not a cache file
        assertEquals(0, NativeEngine.nativeWaveform(dir.resolve("missing").toString(), 100, 100).length);
        assertEquals(0, NativeEngine.nativeWaveform(null, 100, 100).length);
    }

    @Test
    void nonAsciiPaths() throws IOException {
        Path folder = Files.createDirectories(dir.resolve("chansons \u00e9t\u00e9 \u97f3\u697d \uD83C\uDFB5"));
        Path wav = folder.resolve("voix-\u00e9\u97f3.wav");
        writeWav(wav, 11025, 11025);
        Path out = folder.resolve("cache-\u00e9\u97f3\uD83C\uDFB5.qpcm");
        assertEquals(0, NativeEngine.nativeDecode(wav.toString(), out.toString(), 24000));
        assertTrue(Files.exists(out));
        assertEquals(100, NativeEngine.nativeWaveform(out.toString(), 100, 1000).length);
    }
}
