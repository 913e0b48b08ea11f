package com.quavora.app.demo;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.function.BiConsumer;

import com.quavora.app.audio.NativeEngine;
import com.quavora.app.data.ProjectCrypto;

/**
 * The project step of the demo: the sung take exported as MP3 through nativeEncodeMp3 with the
 * installed LAME, a summary of the session signed with a key pair made from a seed and verified,
 * and one block of a project container sealed and opened again. Its results belong to the check
 * group "export".
 */
final class ProjectExport {
    /** Records a result of a check group; returns the condition. */
    interface Check {
        boolean expect(String group, boolean condition, String failure);
    }

    static final int BIT_RATE = 128;
    private static final int BLOCK = 262144;
    private static final HexFormat HEX = HexFormat.of();

    /** Where LAME usually is; the system property quavora.lame names another. */
    private static final List<String> LAME_PLACES = List.of(
            "/usr/lib/x86_64-linux-gnu/libmp3lame.so.0", "/usr/lib/aarch64-linux-gnu/libmp3lame.so.0",
            "/usr/lib64/libmp3lame.so.0", "/usr/lib/libmp3lame.so.0", "/usr/local/lib/libmp3lame.so.0",
            "/opt/homebrew/lib/libmp3lame.dylib", "/usr/local/lib/libmp3lame.dylib");

    private final PrintStream out;
    private final Path dir;
    private final BiConsumer<String, Object> put;
    private final Check check;

    ProjectExport(PrintStream out, Path dir, BiConsumer<String, Object> put, Check check) {
        this.out = out;
        this.dir = dir;
        this.put = put;
        this.check = check;
    }

    /** Runs the three parts; summary holds the session's results so far, the text that is signed. */
    void run(Map<String, String> summary) throws IOException {
        Path mp3 = exportTake();
        signSummary(summary);
        sealBlock(mp3);
    }

    static String lamePath() {
        String chosen = System.getProperty("quavora.lame");
        if (chosen != null && !chosen.isEmpty()) return chosen;
        for (String place : LAME_PLACES)
            if (Files.isRegularFile(Path.of(place))) return place;
        return LAME_PLACES.get(0);
    }

    private Path exportTake() throws IOException {
        Path wav = dir.resolve("sung-take.wav");
        Path mp3 = dir.resolve("sung-take.mp3");
        String lame = lamePath();
        out.println("  LAME: " + lame);
        long t0 = System.nanoTime();
        int code = NativeEngine.nativeEncodeMp3(wav.toString(), mp3.toString(), BIT_RATE, lame);
        double took = (System.nanoTime() - t0) / 1e9;
        long wavFrames = Files.exists(wav) ? (Files.size(wav) - 44) / 2 : 0;
        out.printf("  nativeEncodeMp3 sung-take.wav -> sung-take.mp3 at %d kbit/s: %d %s in %.2f s%n", BIT_RATE, code,
                meaning(code), took);
        put.accept("export.mp3_code", code);
        if (!check.expect("export", code == 0, "nativeEncodeMp3 returned " + code + " " + meaning(code))) return mp3;

        byte[] bytes = Files.readAllBytes(mp3);
        boolean mono = bytes.length > 4 && (bytes[0] & 0xFF) == 0xFF && (bytes[3] & 0xC0) == 0xC0;
        boolean info = bytes.length > 25 && new String(bytes, 21, 4, StandardCharsets.US_ASCII).equals("Info");
        out.printf("  sung-take.mp3: %d bytes, %s, first frame %s%n", bytes.length, mono ? "mono" : "not mono",
                info ? "an Info frame with the encoder delay and padding" : "not an Info frame");
        // Decoded again, the delay and padding are trimmed: the take's length comes back exactly.
        Path cache = dir.resolve("cache").resolve("sung-take-mp3.qpcm");
        int decoded = NativeEngine.nativeDecode(mp3.toString(), cache.toString(), 0);
        long frames = decoded == 0 ? cacheFrames(cache) : -1;
        out.printf("  nativeDecode of the MP3: %d, %d frames (the WAV holds %d)%n", decoded, frames, wavFrames);
        put.accept("export.mp3_bytes", bytes.length);
        put.accept("export.mp3_frames_decoded", frames);
        check.expect("export", mono && info, "sung-take.mp3 is not a mono MP3 with an Info frame first");
        check.expect("export", frames == wavFrames, "the MP3 decodes to " + frames + " frames, the take has " + wavFrames);
        return mp3;
    }

    private void signSummary(Map<String, String> summary) throws IOException {
        StringBuilder text = new StringBuilder();
        for (Map.Entry<String, String> e : summary.entrySet()) text.append(e.getKey()).append(": ").append(e.getValue()).append('\n');
        byte[] message = text.toString().getBytes(StandardCharsets.UTF_8);
        byte[] seed = new byte[32];
        for (int i = 0; i < seed.length; i++) seed[i] = (byte) (0x51 + 7 * i);
        byte[] keys = ProjectCrypto.keyPair(seed);
        byte[] secret = Arrays.copyOf(keys, Math.min(64, keys.length));
        byte[] publicKey = keys.length == 96 ? Arrays.copyOfRange(keys, 64, 96) : new byte[0];
        byte[] signature = ProjectCrypto.sign(secret, message);
        boolean valid = ProjectCrypto.verify(publicKey, message, signature);
        byte[] changed = message.clone();
        changed[changed.length / 2] ^= 1;
        boolean changedValid = ProjectCrypto.verify(publicKey, changed, signature);
        boolean root = ProjectCrypto.verifyRoot(message, signature);
        Arrays.fill(secret, (byte) 0);
        Files.write(dir.resolve("signed-summary.txt"), message);
        Files.writeString(dir.resolve("signed-summary.sig"), HEX.formatHex(signature) + "\n");
        out.printf("  keyPair from a fixed seed: %d bytes; public key %s%n", keys.length, HEX.formatHex(publicKey));
        out.printf("  sign the session summary (%d bytes, signed-summary.txt): %d-byte signature (signed-summary.sig)%n",
                message.length, signature.length);
        out.printf("  verify: %s; with one byte of the summary changed: %s; verifyRoot (the demo key is not the root key): %s%n",
                valid, changedValid, root);
        put.accept("export.public_key", HEX.formatHex(publicKey));
        put.accept("export.signature_valid", valid);
        put.accept("export.changed_summary_valid", changedValid);
        put.accept("export.verify_root", root);
        check.expect("export", keys.length == 96 && signature.length == 64, "keyPair or sign returned an empty array");
        check.expect("export", valid && !changedValid && !root, "verify " + valid + ", changed " + changedValid + ", root " + root);
    }

    private void sealBlock(Path mp3) throws IOException {
        byte[] content = Files.exists(mp3) ? Files.readAllBytes(mp3) : "no MP3 was exported".getBytes(StandardCharsets.UTF_8);
        SecureRandom random = new SecureRandom();
        byte[] salt = new byte[32], nonce = new byte[12];
        random.nextBytes(salt);
        random.nextBytes(nonce);
        ByteBuffer h = ByteBuffer.allocate(64).order(ByteOrder.LITTLE_ENDIAN);
        h.put("QUAVORA".getBytes(StandardCharsets.US_ASCII)).put((byte) 6).putInt(BLOCK).putLong(content.length).put(salt).put(nonce);
        byte[] header = h.array();
        int blocks = (content.length + BLOCK - 1) / BLOCK;
        byte[] block0 = Arrays.copyOf(content, Math.min(BLOCK, content.length));
        byte[] sealed = ProjectCrypto.containerBlock(header, 0, block0, true);
        byte[] opened = ProjectCrypto.containerBlock(header, 0, sealed, false);
        boolean same = Arrays.equals(block0, opened);
        byte[] elsewhere = blocks > 1 ? ProjectCrypto.containerBlock(header, 1, sealed, false) : new byte[0];
        byte[] tampered = sealed.clone();
        if (tampered.length > 0) tampered[tampered.length - 1] ^= 1;
        byte[] tamperedOpened = ProjectCrypto.containerBlock(header, 0, tampered, false);
        out.printf("  container of sung-take.mp3: %d bytes in %d blocks; block 0: %d bytes sealed into %d, opened into %d (%s)%n",
                content.length, blocks, block0.length, sealed.length, opened.length, same ? "the same bytes" : "DIFFERENT bytes");
        out.printf("  block 0 opened as block 1: %d bytes; with its tag changed: %d bytes%n", elsewhere.length, tamperedOpened.length);
        put.accept("export.block_sealed", sealed.length);
        put.accept("export.block_opened", opened.length);
        put.accept("export.block_same", same);
        check.expect("export", sealed.length == block0.length + 16 && same, "sealing and opening block 0 did not give its bytes back");
        check.expect("export", elsewhere.length == 0 && tamperedOpened.length == 0, "a moved or changed block opened");
    }

    static String meaning(int code) {
        return switch (code) {
            case 0 -> "(MP3 written)";
            case -1 -> "(the source cannot be decoded)";
            case -2 -> "(no usable LAME library)";
            case -3 -> "(the destination cannot be written)";
            case -4 -> "(LAME failed)";
            case -5 -> "(LAME reported errors)";
            default -> "(unknown result)";
        };
    }

    private static long cacheFrames(Path cache) throws IOException {
        byte[] header = new byte[16];
        try (var in = Files.newInputStream(cache)) {
            if (in.readNBytes(header, 0, 16) < 16) return 0;
        }
        return Integer.toUnsignedLong(ByteBuffer.wrap(header).order(ByteOrder.LITTLE_ENDIAN).getInt(12));
    }
}
