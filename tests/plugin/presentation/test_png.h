// Real small PNG images for tests, drawn with cairo and base64-encoded, so a test decodes
// what a phone would send.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

namespace velmora_test {

// Draws an image in memory with cairo, collects its PNG stream in a string and turns those bytes
// into base64 text. The string serves as a plain byte buffer, so zero bytes inside it are kept.
// Empty input encodes to an empty string.
inline std::string Base64(const std::string& bytes) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Adding to i avoids size() - 2, which would wrap around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes above 127 from being sign-extended into the neighbouring bits.
        // "Man" gives 0x4D616E, split into 19, 22, 5, 46: "TWFu".
        const std::uint32_t v =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left fills two characters, the rest is padding: "M" becomes "TQ==".
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left fill three characters: "Ma" becomes "TWE=".
        const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// What an image shows: a rounded square in one colour with a lighter disc, or a little
// landscape (sky, sun, hill) for pictures.
enum class PngKind { Icon, Landscape };

// A width x height PNG as base64. rgb is the main colour.
inline std::string PngBase64(int width, int height, std::uint32_t rgb, PngKind kind = PngKind::Icon) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // Cairo takes channels from 0 to 1: 0x3366CC becomes 0.2, 0.4, 0.8. Bits above the low 24 are
    // ignored.
    const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    if (kind == PngKind::Icon) {
        const double rad = width / 4.0;
        // Four quarter circles run clockwise from the top right corner; cairo_arc joins each to
        // the last with a straight edge. Outside them the surface stays transparent.
        cairo_new_sub_path(cr);
        cairo_arc(cr, width - rad, rad, rad, -1.5708, 0);
        cairo_arc(cr, width - rad, height - rad, rad, 0, 1.5708);
        cairo_arc(cr, rad, height - rad, rad, 1.5708, 3.1416);
        cairo_arc(cr, rad, rad, rad, 3.1416, 4.7124);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, r, g, b);
        cairo_fill(cr);
        cairo_arc(cr, width / 2.0, height / 2.0, width / 4.5, 0, 6.2832);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
        cairo_fill(cr);
    } else {
        // Sky and sun have fixed colours; rgb tints only the hill.
        cairo_set_source_rgb(cr, 0.62, 0.80, 0.96);
        cairo_paint(cr);
        cairo_arc(cr, width * 0.72, height * 0.32, height * 0.14, 0, 6.2832);
        cairo_set_source_rgb(cr, 1.0, 0.82, 0.30);
        cairo_fill(cr);
        cairo_move_to(cr, 0, height);
        cairo_curve_to(cr, width * 0.3, height * 0.45, width * 0.6, height * 0.55, width, height * 0.7);
        cairo_line_to(cr, width, height);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, r, g, b);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    std::string bytes;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
            // Cairo may deliver the PNG in several pieces, so each is appended.
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(surface);
    return Base64(bytes);
}

}  // namespace velmora_test
