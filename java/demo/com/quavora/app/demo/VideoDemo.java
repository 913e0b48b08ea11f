package com.quavora.app.demo;

import java.awt.Color;
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.IntBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import javax.imageio.ImageIO;

import com.quavora.app.audio.NativeEngine;
import com.quavora.app.ui.media.VideoFrames;
import com.quavora.app.ui.media.VideoWriter;
import com.quavora.app.ui.sing.MacCameraNative;

/**
 * The demo's video steps. A video of the practice: the pitch picture with a play-head moving at 30
 * fps and the practice mix as its soundtrack, written through VideoWriter and read back through
 * VideoFrames (a few pictures saved as PNG, the play-head found in them). Then a short camera
 * recording with a hold, from the camera or from the FFmpeg test source that QUAVORA_CAMERA_DEVICE
 * names.
 */
final class VideoDemo {
    static final int WIDTH = 1280;
    static final int HEIGHT = 720;
    static final int FPS = 30;
    /** The pitch picture scaled to the video's width, with bars above and below. */
    static final int PICTURE_HEIGHT = WIDTH * PitchPicture.HEIGHT / PitchPicture.WIDTH;
    static final int PICTURE_TOP = (HEIGHT - PICTURE_HEIGHT) / 2;
    static final int PLAYHEAD = 0xFFFF00FF;  // magenta: no other colour of the picture

    private final Demo demo;
    private final PrintStream out;
    private final Path dir;

    VideoDemo(Demo demo, PrintStream out, Path dir) {
        this.demo = demo;
        this.out = out;
        this.dir = dir;
    }

    void run(Song song) throws IOException, InterruptedException {
        practiceVideo(song);
        camera();
    }

    // ---- The practice video ------------------------------------------------------------------

    /** Where the play-head stands in the video picture at a time of the practice mix. */
    static int playheadX(double videoSeconds, Song song) {
        double songSeconds = Math.min(videoSeconds * Demo.TEMPO, song.seconds);
        double x = PitchPicture.AXIS_LEFT + songSeconds / song.seconds * (PitchPicture.AXIS_RIGHT - PitchPicture.AXIS_LEFT);
        return (int) Math.round(x * WIDTH / PitchPicture.WIDTH);
    }

    private void practiceVideo(Song song) throws IOException {
        demo.heading("8. Video of the practice: the pitch picture with a moving play-head at " + FPS
                + " fps, the practice mix as its soundtrack");
        Path png = dir.resolve("pitch.png");
        Path wav = dir.resolve("practice-mix.wav");
        if (!demo.expect("video", Files.exists(png) && Files.exists(wav), "pitch.png or practice-mix.wav is missing")) return;
        BufferedImage pitch = ImageIO.read(png.toFile());
        float[] mix = readStereoWav(wav);
        double seconds = mix.length / 2.0 / Demo.RATE;
        int frames = (int) Math.ceil(seconds * FPS);

        BufferedImage base = new BufferedImage(WIDTH, HEIGHT, BufferedImage.TYPE_INT_ARGB);
        Graphics2D g = base.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_INTERPOLATION, RenderingHints.VALUE_INTERPOLATION_BILINEAR);
        g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_ON);
        g.setColor(new Color(24, 24, 28));
        g.fillRect(0, 0, WIDTH, HEIGHT);
        g.drawImage(pitch, 0, PICTURE_TOP, WIDTH, PICTURE_HEIGHT, null);
        g.setColor(new Color(235, 235, 235));
        g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, 24));
        g.drawString(String.format("Quavora practice: tempo %.2f, %+.0f semitones", Demo.TEMPO, Demo.SEMITONES), 24, 38);
        g.dispose();
        int[] basePixels = ((DataBufferInt) base.getRaster().getDataBuffer()).getData();
        int[] pixels = new int[WIDTH * HEIGHT];
        byte[] bgra = new byte[WIDTH * HEIGHT * 4];
        // An int 0xAARRGGBB stored little-endian is the bytes blue, green, red, alpha.
        IntBuffer view = ByteBuffer.wrap(bgra).order(ByteOrder.LITTLE_ENDIAN).asIntBuffer();

        Path video = dir.resolve("practice-video.mp4");
        long writer = VideoWriter.open(video.toString(), WIDTH, HEIGHT, FPS, Demo.RATE);
        out.printf("  VideoWriter (%s): open %s %d x %d at %d fps -> %s%n", VideoWriter.describe(), video.getFileName(), WIDTH,
                HEIGHT, FPS, writer != 0 ? "writing" : "0 (not opened)");
        if (!demo.expect("video", writer != 0, "VideoWriter.open returned 0")) return;
        boolean sound = VideoWriter.audio(writer, mix);
        Progress progress = new Progress(out, "writing the video");
        long t0 = System.nanoTime();
        int written = 0;
        for (int i = 0; i < frames; i++) {
            System.arraycopy(basePixels, 0, pixels, 0, pixels.length);
            int x = playheadX((double) i / FPS, song);
            for (int y = PICTURE_TOP; y < PICTURE_TOP + PICTURE_HEIGHT; y++)
                for (int dx = -3; dx < 3; dx++) pixels[y * WIDTH + Math.max(0, Math.min(WIDTH - 1, x + dx))] = PLAYHEAD;
            int done = (int) ((long) WIDTH * (i + 1) / frames);
            for (int y = HEIGHT - 14; y < HEIGHT - 8; y++)
                for (int px = 0; px < done; px++) pixels[y * WIDTH + px] = 0xFF5A8CFF;
            view.rewind();
            view.put(pixels);
            if (!VideoWriter.frame(writer, bgra, i)) break;
            written++;
            progress.update(i + 1, frames);
        }
        boolean complete = VideoWriter.close(writer, true);
        double took = (System.nanoTime() - t0) / 1e9;
        long bytes = Files.exists(video) ? Files.size(video) : 0;
        out.printf("  %d of %d frames (%.2f s) and %.2f s of sound (audio %s) written in %.2f s (%.1f frames a second)%n",
                written, frames, (double) frames / FPS, seconds, sound ? "taken" : "REFUSED", took, written / took);
        out.printf("  VideoWriter.close: file %s, %d bytes%n", complete ? "complete" : "NOT complete", bytes);
        demo.put("video.frames", written + " of " + frames);
        demo.put("video.sound_seconds", String.format("%.3f", seconds));
        demo.put("video.complete", complete);
        demo.put("video.bytes", bytes);
        demo.put("video.frames_per_second", String.format("%.1f", written / took));
        demo.expect("video", sound, "VideoWriter.audio refused the practice mix");
        demo.expect("video", written == frames, "only " + written + " of " + frames + " frames were appended");
        if (demo.expect("video", complete, "VideoWriter.close did not complete the file")) readBack(video, song, frames);
    }

    private void readBack(Path video, Song song, int frames) throws IOException {
        long reader = VideoFrames.open(video.toString());
        out.printf("  VideoFrames.open %s -> %s%n", video.getFileName(), reader != 0 ? "reading" : "0 (not opened)");
        if (!demo.expect("video", reader != 0, "VideoFrames.open returned 0 for the written video")) return;
        try {
            double last = (frames - 1.0) / FPS;
            double[] times = {0, last / 4, last / 2, 3 * last / 4, last};
            byte[] picture = new byte[VideoFrames.BYTES];
            for (int k = 0; k < times.length; k++) {
                boolean ok = VideoFrames.read(reader, picture, times[k]);
                Path file = dir.resolve(String.format("video-frame-%d.png", k));
                int expected = (playheadX(times[k], song) * VideoFrames.WIDTH + WIDTH / 2) / WIDTH;
                int found = ok ? findPlayhead(picture) : -1;
                if (ok) savePicture(picture, VideoFrames.WIDTH, VideoFrames.HEIGHT, file);
                out.printf("  read at %6.3f s: %s; play-head at x %d of 640 (drawn at %d)%s%n", times[k],
                        ok ? "picture -> " + file.getFileName() : "NO picture", found, expected, ok ? "" : "");
                demo.put("video.read_" + k, ok ? String.format("%.3f s, play-head %d (drawn %d)", times[k], found, expected) : "none");
                if (demo.expect("video", ok, "VideoFrames.read returned false at " + times[k] + " s"))
                    demo.expect("video", Math.abs(found - expected) <= 3,
                            "the play-head read back at " + times[k] + " s stands at x " + found + ", drawn at " + expected);
            }
        } finally {
            VideoFrames.close(reader);
        }
    }

    /** The play-head's column in a 640 x 360 picture: the middle of the columns richest in its colour; -1 if none. */
    static int findPlayhead(byte[] picture) {
        int[] counts = new int[VideoFrames.WIDTH];
        int best = 0;
        for (int x = 0; x < VideoFrames.WIDTH; x++) {
            for (int y = (PICTURE_TOP + 4) / 2; y < (PICTURE_TOP + PICTURE_HEIGHT - 4) / 2; y++) {
                int i = (y * VideoFrames.WIDTH + x) * 4;
                int b = picture[i] & 0xff, g = picture[i + 1] & 0xff, r = picture[i + 2] & 0xff;
                if (r > 150 && b > 150 && g < 110) counts[x]++;
            }
            best = Math.max(best, counts[x]);
        }
        if (best < 50) return -1;
        int sum = 0, n = 0;
        for (int x = 0; x < counts.length; x++)
            if (counts[x] >= best * 0.8) {
                sum += x;
                n++;
            }
        return Math.round((float) sum / n);
    }

    // ---- The camera ------------------------------------------------------------------------

    private void camera() throws IOException, InterruptedException {
        String source = System.getenv("QUAVORA_CAMERA_DEVICE");
        demo.heading("9. Camera (" + (source != null && !source.isEmpty() ? "QUAVORA_CAMERA_DEVICE=" + source : "the default camera")
                + "): preview, a short recording with a hold");
        boolean present = MacCameraNative.present();
        int access = MacCameraNative.access();
        out.printf("  present: %s, access: %d (3 = authorized)%n", present, access);
        demo.put("camera.present", present);
        if (!present) {
            out.println("  no camera: QUAVORA_CAMERA_DEVICE=lavfi:testsrc2=size=1280x720:rate=30 records FFmpeg's test source instead");
            demo.expect("camera", false, "no camera is present");
            return;
        }
        long camera = MacCameraNative.open();
        out.printf("  open -> %s%n", camera != 0 ? "a camera" : "0 (not opened)");
        if (!demo.expect("camera", camera != 0, "MacCameraNative.open returned 0")) return;
        Path movie = dir.resolve("camera-take.mov");
        try {
            boolean running = waitFor(() -> MacCameraNative.running(camera), 5);
            byte[] preview = new byte[VideoFrames.BYTES];
            boolean previewed = waitFor(() -> MacCameraNative.frame(camera, preview, 0) > 0, 5);
            out.printf("  running: %s; first preview picture: %s%n", running, previewed);
            demo.expect("camera", running, "the camera session did not start");
            demo.expect("camera", previewed, "no preview picture came");

            long before = NativeEngine.nativeNowNanos();
            boolean started = MacCameraNative.start(camera, movie.toString());
            double[] time = {-1};
            long[] nanos = {0};
            long number = 0;
            int pictures = 0;
            long end = System.nanoTime() + 900_000_000L;
            while (System.nanoTime() < end) {  // the application's preview loop: each new picture once
                long n = MacCameraNative.frame(camera, preview, number);
                if (n != number) pictures++;
                number = n;
                Thread.sleep(10);
            }
            boolean recorded = MacCameraNative.latest(camera, time, nanos);
            double beforeHold = time[0];
            MacCameraNative.hold(camera, true);
            Thread.sleep(400);  // frames already on their way are still recorded
            MacCameraNative.latest(camera, time, nanos);
            double held = time[0];
            Thread.sleep(500);
            MacCameraNative.latest(camera, time, nanos);
            double stillHeld = time[0];
            MacCameraNative.hold(camera, false);
            Thread.sleep(600);
            boolean after = MacCameraNative.latest(camera, time, nanos);
            double resumed = time[0];
            long latestNanos = nanos[0];
            boolean stopped = MacCameraNative.stop(camera);
            long now = NativeEngine.nativeNowNanos();
            out.printf("  start: %s; %d preview pictures polled in 0.9 s (picture number %d)%n", started, pictures, number);
            out.printf("  latest: %.3f s before the hold, %.3f s and %.3f s while held (0.4 s, 0.5 s more), %.3f s after it%n", beforeHold,
                    held, stillHeld, resumed);
            out.printf("  the latest frame was captured %.3f s before stop (engine clock); stop: %s, %s %d bytes%n",
                    (now - latestNanos) / 1e9, stopped ? "movie complete" : "NOT complete", movie.getFileName(),
                    Files.exists(movie) ? Files.size(movie) : 0);
            savePicture(preview, VideoFrames.WIDTH, VideoFrames.HEIGHT, dir.resolve("camera-preview.png"));
            out.println("  wrote camera-preview.png (the last preview picture, 640 x 360)");
            demo.put("camera.preview_pictures", pictures);
            demo.put("camera.latest", String.format("%.3f s, held at %.3f s, resumed %.3f s", beforeHold, stillHeld, resumed));
            demo.put("camera.stopped", stopped);
            demo.expect("camera", started && recorded && after, "the recording did not start or recorded no frame");
            demo.expect("camera", pictures >= 3, "only " + pictures + " preview pictures in 0.9 s");
            demo.expect("camera", Math.abs(stillHeld - held) < 1e-9, "latest moved on while the recording was held");
            demo.expect("camera", resumed - held >= 0.5, "the hold left no gap in the movie's time (" + held + " s to " + resumed + " s)");
            demo.expect("camera", latestNanos >= before && latestNanos <= now, "latest is not on the engine clock");
            if (demo.expect("camera", stopped, "MacCameraNative.stop did not complete the movie")) readMovie(movie);
        } finally {
            MacCameraNative.close(camera);
        }
    }

    private void readMovie(Path movie) throws IOException {
        long reader = VideoFrames.open(movie.toString());
        byte[] picture = new byte[VideoFrames.BYTES];
        boolean ok = reader != 0 && VideoFrames.read(reader, picture, 0);
        if (reader != 0) VideoFrames.close(reader);
        if (ok) savePicture(picture, VideoFrames.WIDTH, VideoFrames.HEIGHT, dir.resolve("camera-first.png"));
        out.printf("  read back with VideoFrames: %s%n", ok ? "first picture -> camera-first.png" : "NO picture");
        demo.expect("camera", ok, "VideoFrames could not read the camera movie");
    }

    // ---- Helpers ---------------------------------------------------------------------------

    private static boolean waitFor(java.util.function.BooleanSupplier condition, double seconds) throws InterruptedException {
        long end = System.nanoTime() + (long) (seconds * 1e9);
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > end) return false;
            Thread.sleep(10);
        }
        return true;
    }

    /** The samples of a 16-bit stereo WAV file (as Wav writes them) as interleaved floats. */
    static float[] readStereoWav(Path path) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
        int pos = 12;
        while (pos + 8 <= b.limit()) {
            String id = new String(new byte[] {b.get(pos), b.get(pos + 1), b.get(pos + 2), b.get(pos + 3)},
                    java.nio.charset.StandardCharsets.US_ASCII);
            int size = b.getInt(pos + 4);
            if (id.equals("data")) {
                int count = Math.min(size, b.limit() - pos - 8) / 2;
                float[] samples = new float[count - count % 2];
                for (int i = 0; i < samples.length; i++) samples[i] = b.getShort(pos + 8 + 2 * i) / 32768f;
                return samples;
            }
            pos += 8 + size + (size & 1);
        }
        return new float[0];
    }

    /** Saves a BGRA picture as PNG, atomically. */
    static void savePicture(byte[] bgra, int width, int height, Path path) throws IOException {
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        int[] rgb = ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
        for (int i = 0; i < width * height; i++)
            rgb[i] = (bgra[4 * i + 2] & 0xff) << 16 | (bgra[4 * i + 1] & 0xff) << 8 | (bgra[4 * i] & 0xff);
        Path part = path.resolveSibling(path.getFileName() + ".part");
        ImageIO.write(image, "png", part.toFile());
        Files.move(part, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }
}
