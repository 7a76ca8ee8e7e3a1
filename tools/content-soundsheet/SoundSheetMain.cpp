// Since nobody here can listen, sounds are reviewed by eye: each impact
// sample as decoded by libmpg123 gets its waveform and a spectrogram; the
// music gets its envelope with the loop points marked, and a close-up of the
// seam, where the frames before the loop end run on into the loop start (red)
// over the frames that really follow the loop end (white).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include <cairo.h>

#include "ContentCommon.h"
#include "Mp3Decode.h"
#include "Synth.h"

namespace {

// The file's size comes from seeking to its end. The function returns false if the file cannot be
// opened or if fewer bytes are read than that size.
bool readFile(const std::string& path, std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    const bool ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    return ok;
}

// This is an in-place radix-2 FFT, so a.size() must be a power of two; the spectrogram passes 512.
// The first loop puts the array in bit-reversed order: j counts in reverse by clearing its set
// high bits and then setting the next one. Swapping only when i < j moves each pair once.
void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        // Each pass uses the twiddle step w = exp(-2*pi*i / len), and v steps through its powers.
        // This is the forward transform, with no scaling.
        const std::complex<double> w = std::polar(1.0, -2 * synth::kPi / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> v = 1;
            for (size_t k = 0; k < len / 2; ++k, v *= w) {
                const auto x = a[i + k], y = a[i + k + len / 2] * v;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
            }
        }
    }
}

// Channel 0 of the decoded audio as floats in [-1, 1].
std::vector<float> firstChannel(const content::DecodedAudio& audio) {
    std::vector<float> out(audio.frames());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = audio.samples[i * size_t(audio.channels)] / 32768.0f;
    return out;
}

// Each pixel column covers its own slice of [from, from + count) and draws a line from that
// slice's minimum to its maximum, so peaks survive the downsampling. When count < w a slice is
// empty and one frame is read instead. Columns past s.size() stay flat at zero, because lo and hi
// start at 0.
void drawWave(cairo_t* cr, const std::vector<float>& s, size_t from, size_t count, double x, double y, double w,
              double h) {
    cairo_set_line_width(cr, 1);
    for (int px = 0; px < int(w); ++px) {
        const size_t a = from + size_t(double(px) / w * count), b = from + size_t(double(px + 1) / w * count);
        float lo = 0, hi = 0;
        for (size_t i = a; i < std::max(b, a + 1) && i < s.size(); ++i) {
            lo = std::min(lo, s[i]);
            hi = std::max(hi, s[i]);
        }
        cairo_move_to(cr, x + px + 0.5, y + h / 2 - hi * h / 2);
        // The extra 0.5 makes sure that even a zero-height column draws a pixel.
        cairo_line_to(cr, x + px + 0.5, y + h / 2 - lo * h / 2 + 0.5);
    }
    cairo_stroke(cr);
}

// For each column, a 512-frame Hann-windowed window is centred at that column's time, and frames
// outside s count as zero. The pixels are written straight into an RGB24 image, which is marked
// dirty before it is painted.
void drawSpectrogram(cairo_t* cr, const std::vector<float>& s, double x, double y, double w, double h) {
    const size_t size = 512;
    const int columns = int(w);
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, columns, int(h));
    uint32_t* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(img));
    // The stride is in bytes, and rows may be padded, so dividing by 4 gives the number of pixels
    // per row.
    const int stride = cairo_image_surface_get_stride(img) / 4;
    for (int c = 0; c < columns; ++c) {
        const size_t centre = size_t(double(c) / columns * s.size());
        std::vector<std::complex<double>> a(size);
        for (size_t i = 0; i < size; ++i) {
            const long at = long(centre) + long(i) - long(size / 2);
            const double win = 0.5 - 0.5 * std::cos(2 * synth::kPi * double(i) / size);
            a[i] = (at >= 0 && size_t(at) < s.size()) ? s[size_t(at)] * win : 0.0;
        }
        fft(a);
        for (int r = 0; r < int(h); ++r) {
            // The top row maps to the highest bin and the bottom row to bin 1, skipping the DC
            // bin. Bins are 44100 / 512, about 86 Hz, apart.
            const size_t bin = 1 + size_t(double(int(h) - 1 - r) / h * (size / 2 - 1));  // 0..22 kHz, linear
            // A full-scale sine gives a magnitude of 512 / 2 times the Hann window's mean of 0.5,
            // which is 128. Dividing by 128 therefore puts that sine at about 0 dB, and 1e-9 keeps
            // log10 away from zero. The next line maps -60..+10 dB to 0..1.
            const double db = 20 * std::log10(std::abs(a[bin]) / (size / 4.0) + 1e-9);
            const double v = std::clamp((db + 60) / 70, 0.0, 1.0);
            // Red is full from v of about 0.56, green rises between 0.33 and 0.89, and blue peaks
            // at 204 near v = 0.3, tinting the quiet levels.
            const unsigned R = unsigned(255 * std::min(1.0, v * 1.8)),
                           G = unsigned(255 * std::clamp(v * 1.8 - 0.6, 0.0, 1.0)),
                           B = unsigned(255 * std::clamp(0.4 - std::fabs(v - 0.3), 0.0, 1.0) * 2);
            px[r * stride + c] = (R << 16) | (G << 8) | std::min(255u, B);
        }
    }
    cairo_surface_mark_dirty(img);
    cairo_set_source_surface(cr, img, x, y);
    cairo_paint(cr);
    cairo_surface_destroy(img);
}

void label(cairo_t* cr, const std::string& text, double x, double y) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: content-soundsheet OUTDIR SHEET.png\n");
        return 2;
    }
    const std::string dir = argv[1];
    // With 48 samples this gives 8 rows, a width of 6 * 310 + 10 = 1870 pixels and musicTop = 8 *
    // 160 + 10 = 1290.
    const int tileW = 300, tileH = 150, cols = 6;
    const auto& table = synth::sampleTable();
    const int rows = int((table.size() + cols - 1) / cols);
    const int width = cols * (tileW + 10) + 10, musicTop = rows * (tileH + 10) + 10;
    // The extra 560 pixels hold the music envelope, the seam view, the spectrogram and their
    // labels; the last label sits at musicTop + 556.
    cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, musicTop + 560);
    cairo_t* cr = cairo_create(sheet);
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.14);
    cairo_paint(cr);
    cairo_set_font_face(cr, content::loadFontFace(content::kFontSans));
    cairo_set_font_size(cr, 11);
    for (size_t i = 0; i < table.size(); ++i) {
        const double x = 10 + double(i % cols) * (tileW + 10), y = 10 + double(i / cols) * (tileH + 10);
        std::vector<unsigned char> bytes;
        content::DecodedAudio audio;
        // Any sample that cannot be read or decoded stops the whole sheet with exit code 1, and no
        // PNG is written.
        if (!readFile(dir + "/" + table[i].file, bytes) || !content::decodeMp3(bytes.data(), bytes.size(), audio)) {
            std::fprintf(stderr, "cannot decode %s\n", table[i].file);
            return 1;
        }
        const std::vector<float> s = firstChannel(audio);
        // One second across the tile, so lengths compare at a glance.
        const size_t span = size_t(audio.rate);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.24);
        cairo_rectangle(cr, x, y, tileW, tileH);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.45, 0.85, 0.55);
        drawWave(cr, s, 0, span, x, y + 14, tileW, 60);
        std::vector<float> padded = s;
        // The resize pads shorter samples with zeros and cuts longer ones to their first second,
        // so the spectrogram uses the same one-second scale as the waveform.
        padded.resize(span, 0.0f);
        drawSpectrogram(cr, padded, x, y + 76, tileW, tileH - 76);
        char text[128];
        std::snprintf(text, sizeof text, "%s  group %d  %.0f ms", table[i].file + 5, table[i].group,
                      1000.0 * double(s.size()) / double(audio.rate));
        label(cr, text, x + 3, y + 11);
    }
    std::vector<unsigned char> bytes;
    content::DecodedAudio music;
    if (!readFile(dir + "/data/light_beat.mp3", bytes) || !content::decodeMp3(bytes.data(), bytes.size(), music)) {
        std::fprintf(stderr, "cannot decode data/light_beat.mp3\n");
        return 1;
    }
    const std::vector<float> m = firstChannel(music);
    const double w = width - 20;
    cairo_set_source_rgb(cr, 0.45, 0.7, 0.95);
    drawWave(cr, m, 0, m.size(), 10, musicTop + 20, w, 120);
    cairo_set_source_rgb(cr, 1, 0.3, 0.3);
    for (int mark : {synth::kLoopStart, synth::kLoopEnd}) {
        // The marks sit at frame positions in the decoded track, so they line up only if decoding
        // kept the rendered frame count.
        const double mx = 10 + w * mark / double(m.size());
        cairo_move_to(cr, mx + 0.5, musicTop + 16);
        cairo_line_to(cr, mx + 0.5, musicTop + 144);
    }
    cairo_stroke(cr);
    char text[200];
    std::snprintf(text, sizeof text, "light_beat.mp3: %zu frames at %ld Hz, %d channels; loop %d..%d (red)", m.size(),
                  music.rate, music.channels, synth::kLoopStart, synth::kLoopEnd);
    label(cr, text, 10, musicTop + 12);
    // The seam: 50 ms before the loop end, then what plays after the jump.
    const size_t before = 2205, after = 2205;
    // jump is what a looping player outputs: the 2205 frames before kLoopEnd, followed by 2205
    // frames from kLoopStart. Building it needs m to hold at least kLoopEnd frames. It is drawn in
    // red over the white true continuation on the same scale, so the left halves coincide, and any
    // mismatch after the jump shows as red parting from white.
    std::vector<float> jump(m.begin() + (synth::kLoopEnd - long(before)), m.begin() + synth::kLoopEnd);
    jump.insert(jump.end(), m.begin() + synth::kLoopStart, m.begin() + synth::kLoopStart + long(after));
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    drawWave(cr, m, size_t(synth::kLoopEnd) - before, before + after, 10, musicTop + 170, w, 200);
    cairo_set_source_rgba(cr, 1, 0.3, 0.3, 0.7);
    drawWave(cr, jump, 0, jump.size(), 10, musicTop + 170, w, 200);
    cairo_set_source_rgb(cr, 1, 1, 0.3);
    // The yellow line at the centre marks the jump, since each half is 2205 frames long.
    cairo_move_to(cr, 10 + w / 2 + 0.5, musicTop + 166);
    cairo_line_to(cr, 10 + w / 2 + 0.5, musicTop + 374);
    cairo_stroke(cr);
    label(cr, "seam: 50 ms before the loop end | the loop start (red) over the true continuation (white)", 10,
          musicTop + 392);
    // The whole track's spectrum over time: intro, the four sections, the loop.
    drawSpectrogram(cr, m, 10, musicTop + 405, w, 140);
    label(cr, "light_beat.mp3 spectrogram, 0 to 22 kHz", 10, musicTop + 556);
    cairo_destroy(cr);
    // The image is taken from the surface before the surface is destroyed, and the result of
    // writing the PNG decides the exit code.
    const content::Rgba image = content::fromCairo(sheet);
    cairo_surface_destroy(sheet);
    return content::writePng(argv[2], image) ? 0 : 1;
}
