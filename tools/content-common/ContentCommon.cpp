/*
 * Turns cairo surfaces into straight RGBA images, writes such images as PNG, JPEG or BMP, reads
 * PNG and JPEG back into the same form, and opens FreeType faces for cairo. Every image function
 * shares the Rgba layout of four bytes per pixel in R, G, B, A order, rows top to bottom with no
 * padding between them. The libpng and libjpeg writers and the JPEG reader catch library errors
 * with setjmp and longjmp, then release the library state and the file and return false. Writers
 * print a line on stderr when the file cannot be opened or encoded; readers fail silently.
 */
#include "ContentCommon.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace content {

// Absolute paths, passed to loadFontFace by the generators.
const char* const kFontSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kFontSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

Rgba fromCairo(cairo_surface_t* surface) {
    // Flushing makes pending drawing reach the pixel data before it is read.
    cairo_surface_flush(surface);
    Rgba out;
    out.width = cairo_image_surface_get_width(surface);
    out.height = cairo_image_surface_get_height(surface);
    out.pixels.resize(size_t(out.width) * out.height * 4);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Cairo stores each pixel as a native 32-bit word, alpha in the top byte, colours
    // premultiplied; an RGB24 surface is taken as fully opaque.
    const bool opaque = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24;  // top byte undefined
    for (int y = 0; y < out.height; ++y) {
        // Rows are stepped by the stride, which may exceed width * 4.
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
        for (int x = 0; x < out.width; ++x) {
            const uint32_t p = row[x];
            const unsigned a = opaque ? 255 : p >> 24;
            unsigned r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            if (a != 0 && a != 255) {  // undo the premultiplication, rounding
                // With alpha 128 and stored red 64: (64 * 255 + 64) / 128 = 128. The clamp below
                // covers stored colours above alpha; alpha 0 leaves the stored colour.
                r = (r * 255 + a / 2) / a;
                g = (g * 255 + a / 2) / a;
                b = (b * 255 + a / 2) / a;
            }
            uint8_t* o = &out.pixels[(size_t(y) * out.width + x) * 4];
            o[0] = uint8_t(r > 255 ? 255 : r);
            o[1] = uint8_t(g > 255 ? 255 : g);
            o[2] = uint8_t(b > 255 ? 255 : b);
            o[3] = uint8_t(a);
        }
    }
    return out;
}

bool writePng(const std::string& path, const Rgba& image) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng longjmps here on any later error; both structs and the file are then released and
    // false is returned.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        std::fprintf(stderr, "cannot encode %s\n", path.c_str());
        return false;
    }
    png_init_io(png, file);
    // The highest zlib level gives the smallest file and, with fixed settings, the same bytes for
    // the same pixels.
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(&image.pixels[size_t(y) * image.width * 4]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // A buffered write that fails only at close still returns false.
    return std::fclose(file) == 0;
}

namespace {

// base must stay the first member, so the err pointer libjpeg holds can be cast back to a
// JpegError in jpegFail.
struct JpegError {
    jpeg_error_mgr base;
    jmp_buf jump;
};

// Replaces libjpeg's default error exit, which ends the process, with a jump back to the caller's
// setjmp.
void jpegFail(j_common_ptr info) {
    longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

}  // namespace

bool writeJpeg(const std::string& path, const Rgba& image, int quality) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    jpeg_compress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = jpegFail;
    // Holds one row in RGB order; the alpha byte of each pixel is dropped when copying.
    std::vector<uint8_t> row(size_t(image.width) * 3);
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::fclose(file);
        std::fprintf(stderr, "cannot encode %s\n", path.c_str());
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // jpeg_set_defaults overwrites quality and sampling, so it has to come before those settings.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // Full-resolution chroma: the title's thin coloured edges stay sharp.
    info.comp_info[0].h_samp_factor = 1;
    info.comp_info[0].v_samp_factor = 1;
    // Builds Huffman tables fitted to this image for a smaller file.
    info.optimize_coding = TRUE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        const uint8_t* src = &image.pixels[size_t(info.next_scanline) * image.width * 4];
        for (int x = 0; x < image.width; ++x)
            std::memcpy(&row[size_t(x) * 3], src + size_t(x) * 4, 3);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

bool writeBmp(const std::string& path, const Rgba& image) {
    // Each row is padded to a multiple of four bytes: width 5 gives 15 bytes, rounded to 16.
    const uint32_t rowBytes = (uint32_t(image.width) * 3 + 3) & ~3u;
    const uint32_t dataSize = rowBytes * image.height;
    // 54 bytes cover the 14-byte file header and the 40-byte info header; zero-filled fields
    // include compression (uncompressed) and the palette counts.
    std::vector<uint8_t> bytes(54 + dataSize, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint16_t v) {
        bytes[at] = uint8_t(v);
        bytes[at + 1] = uint8_t(v >> 8);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, uint32_t(bytes.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(image.width));
    put32(22, uint32_t(image.height));  // positive: rows stored bottom-up
    put16(26, 1);
    put16(28, 24);
    put32(34, dataSize);
    put32(38, 2835);  // 72 dpi
    put32(42, 2835);
    for (int y = 0; y < image.height; ++y) {
        // Source row y lands at file row height - 1 - y, with channels swapped to BGR order.
        uint8_t* dst = &bytes[54 + size_t(image.height - 1 - y) * rowBytes];
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
            dst[x * 3 + 0] = p[2];
            dst[x * 3 + 1] = p[1];
            dst[x * 3 + 2] = p[0];
        }
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        if (file)
            std::fclose(file);
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return std::fclose(file) == 0;
}

bool readPng(const std::string& path, Rgba& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return false;
    // Set after the header read, so any colour type is converted to 8-bit RGBA and PNG_IMAGE_SIZE
    // below counts four bytes per pixel.
    png.format = PNG_FORMAT_RGBA;
    image.width = int(png.width);
    image.height = int(png.height);
    image.pixels.assign(PNG_IMAGE_SIZE(png), 0);
    // Row stride 0 asks for tightly packed rows, matching Rgba.
    const bool ok = png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) != 0;
    png_image_free(&png);
    return ok;
}

bool readJpeg(const std::string& path, Rgba& image) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = jpegFail;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Requested after the header, so grayscale and YCbCr inputs decode to three components.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image.width = int(info.output_width);
    image.height = int(info.output_height);
    // Filled with 255 so each pixel's alpha is opaque; the loop copies only the three colour
    // bytes.
    image.pixels.assign(size_t(image.width) * image.height * 4, 255);
    std::vector<uint8_t> row(size_t(image.width) * 3);
    while (info.output_scanline < info.output_height) {
        // Taken before reading, since jpeg_read_scanlines advances output_scanline.
        const int y = int(info.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        for (int x = 0; x < image.width; ++x)
            std::memcpy(&image.pixels[(size_t(y) * image.width + x) * 4], &row[size_t(x) * 3], 3);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return true;
}

cairo_font_face_t* loadFontFace(const char* ttfPath) {
    // One FreeType library is kept for the program's lifetime; if initialisation fails it stays
    // null and the next call tries again. Faces are never freed.
    static FT_Library library = nullptr;
    if (!library && FT_Init_FreeType(&library) != 0)
        return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, ttfPath, 0, &face) != 0) {
        std::fprintf(stderr, "cannot open font %s\n", ttfPath);
        return nullptr;
    }
    return cairo_ft_font_face_create_for_ft_face(face, 0);
}

}  // namespace content
