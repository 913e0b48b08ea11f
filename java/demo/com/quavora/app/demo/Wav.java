package com.quavora.app.demo;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

/** Writes 16-bit PCM WAV files; samples are clamped to [-1, 1] and the clamps are counted. */
final class Wav {
    private Wav() {}

    /** Result of a write: how many samples had to be clamped. */
    static final class Written {
        final long frames;
        final long clipped;

        Written(long frames, long clipped) {
            this.frames = frames;
            this.clipped = clipped;
        }
    }

    /** Writes interleaved float samples (channels per frame) as a 16-bit WAV file, atomically. */
    static Written write(Path path, float[] interleaved, int count, int channels, int rate) throws IOException {
        long frames = count / channels;
        long dataBytes = frames * channels * 2L;
        if (dataBytes > 0xFFFFFFFFL - 36) throw new IOException("audio too long for a WAV file: " + path);
        Path part = path.resolveSibling(path.getFileName() + ".part");
        long clipped = 0;
        try (OutputStream out = new BufferedOutputStream(Files.newOutputStream(part), 1 << 16)) {
            ByteBuffer header = ByteBuffer.allocate(44).order(ByteOrder.LITTLE_ENDIAN);
            header.put(new byte[] {'R', 'I', 'F', 'F'}).putInt((int) (36 + dataBytes));
            header.put(new byte[] {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}).putInt(16);
            header.putShort((short) 1).putShort((short) channels).putInt(rate).putInt(rate * channels * 2);
            header.putShort((short) (channels * 2)).putShort((short) 16);
            header.put(new byte[] {'d', 'a', 't', 'a'}).putInt((int) dataBytes);
            out.write(header.array());
            byte[] block = new byte[8192];
            int used = 0;
            for (long i = 0; i < frames * channels; i++) {
                float x = interleaved[(int) i];
                if (!(x <= 1f && x >= -1f)) { // also catches NaN
                    clipped++;
                    x = Float.isNaN(x) ? 0f : Math.max(-1f, Math.min(1f, x));
                }
                int v = Math.round(x * 32767f);
                block[used++] = (byte) v;
                block[used++] = (byte) (v >> 8);
                if (used == block.length) {
                    out.write(block);
                    used = 0;
                }
            }
            out.write(block, 0, used);
        }
        Files.move(part, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        return new Written(frames, clipped);
    }

    static Written writeMono(Path path, float[] samples, int rate) throws IOException {
        return write(path, samples, samples.length, 1, rate);
    }
}
