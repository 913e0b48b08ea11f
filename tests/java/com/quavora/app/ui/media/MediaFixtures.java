package com.quavora.app.ui.media;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/** Small video files made with the ffmpeg command-line tool, and a scratch folder for each test. */
final class MediaFixtures {
    private MediaFixtures() {}

    static Path tempDir(String tag) throws IOException {
        String build = System.getenv("QX_BUILD_DIR");
        Path base = Paths.get(build != null ? build : System.getProperty("java.io.tmpdir"), "test-tmp");
        Files.createDirectories(base);
        return Files.createTempDirectory(base, tag);
    }

    static void remove(Path dir) throws IOException {
        try (Stream<Path> walk = Files.walk(dir)) {
            walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    /** Runs ffmpeg with the arguments and the output path; fails the test when it fails. */
    static Path ffmpeg(Path out, String... arguments) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of("ffmpeg", "-nostdin", "-v", "error", "-y"));
        command.addAll(List.of(arguments));
        command.add(out.toString());
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(p.getInputStream().readAllBytes());
        if (p.waitFor() != 0) throw new IOException("ffmpeg failed: " + output);
        return out;
    }

    /** A grey 320 x 180 picture at 30 fps for a second with a red box at its top left. */
    static String[] greyWithRedCorner(String... codec) {
        List<String> a = new ArrayList<>(List.of("-f", "lavfi", "-i",
                "color=c=0x808080:s=320x180:r=30:d=1,drawbox=x=0:y=0:w=40:h=30:color=red:t=fill"));
        a.addAll(List.of(codec));
        return a.toArray(new String[0]);
    }

    static int[] bgra(byte[] picture, int x, int y) {
        int i = (y * 640 + x) * 4;
        return new int[] {picture[i] & 0xff, picture[i + 1] & 0xff, picture[i + 2] & 0xff, picture[i + 3] & 0xff};
    }

    static boolean red(byte[] picture, int x, int y) {
        int[] p = bgra(picture, x, y);
        return p[2] > 170 && p[1] < 90 && p[0] < 90;
    }

    static boolean blue(byte[] picture, int x, int y) {
        int[] p = bgra(picture, x, y);
        return p[0] > 170 && p[1] < 90 && p[2] < 90;
    }

    static boolean all(byte[] bytes, byte value) {
        for (byte b : bytes) if (b != value) return false;
        return true;
    }
}
