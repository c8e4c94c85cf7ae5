// Draws the tour's app icons and its picture with cairo, as PNG files in the folder given.
//   velmora-tour-images DIR
//   velmora-tour-images --montage OUT W H SNAPSHOT...   (the README's picture, from the tour)
// The committed files under examples/images were made by it; make_tour.py puts them into
// examples/tour.jsonl.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Each picture is a function that draws on a cairo context it is handed, while Write owns the
// surface and context around it and saves the result. The icon functions use fixed coordinates on
// a 64 by 64 canvas and start with RoundedSquare, whose gradient stays the current source until
// they set their own colour. Landscape works from a width and height, so it serves both Gallery
// and the sunset picture. main chooses between the full set and Montage; one failed picture does
// not stop the others, but turns the exit code to 1.
constexpr double kPi = 3.14159265358979323846;

// Only the corners are drawn: cairo_arc joins the current point to the arc's start by a line,
// which gives the sides. With size 64 and r 14 the first arc ends at (64, 14) and the second
// starts at (64, 50). Angles grow clockwise because y points down.
void RoundedSquare(cairo_t* cr, double size, double r, double red, double green, double blue) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, size - r, r, r, -kPi / 2, 0);
    cairo_arc(cr, size - r, size - r, r, 0, kPi / 2);
    cairo_arc(cr, r, size - r, r, kPi / 2, kPi);
    cairo_arc(cr, r, r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, size);
    // The top is the lighter end, capped at 1: Clock's red of 0.93 would otherwise become 1.08.
    cairo_pattern_add_color_stop_rgb(fill, 0, std::fmin(1, red + 0.15), std::fmin(1, green + 0.15),
                                     std::fmin(1, blue + 0.15));
    cairo_pattern_add_color_stop_rgb(fill, 1, red, green, blue);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    // The context holds its own reference to the source, so this releases just the local one.
    cairo_pattern_destroy(fill);
}

// Creation is not checked separately: cairo returns an inert error surface, and the PNG write then
// reports its status.
bool Write(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& draw) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    draw(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!ok) {
        std::fprintf(stderr, "velmora-tour-images: cannot write %s\n", path.c_str());
    }
    return ok;
}

// The width matters to strokes alone; Messages and Lock also fill with the colour set here.
void White(cairo_t* cr, double width) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

// The icons' coordinates are literals for this size, so changing it would not rescale them.
const int kIcon = 64;

void Mail(cairo_t* cr) {
    RoundedSquare(cr, kIcon, 14, 0.16, 0.45, 0.85);
    White(cr, 3.5);
    cairo_rectangle(cr, 13, 19, 38, 26);
    cairo_stroke(cr);
    cairo_move_to(cr, 13, 19);
    cairo_line_to(cr, 32, 34);
    cairo_line_to(cr, 51, 19);
    cairo_stroke(cr);
}

void Messages(cairo_t* cr) {
    RoundedSquare(cr, kIcon, 14, 0.18, 0.66, 0.32);
    White(cr, 1);
    // Path points are transformed as they are added, so the circle is already a 20 by 15.6 ellipse
    // when the scale is undone before the fill.
    cairo_save(cr);
    cairo_translate(cr, 32, 29);
    cairo_scale(cr, 1.0, 0.78);
    cairo_arc(cr, 0, 0, 20, 0, 2 * kPi);
    cairo_restore(cr);
    cairo_fill(cr);
    // Two of the tail's corners lie inside the ellipse, so the shapes merge; cairo_fill closes the
    // triangle itself.
    cairo_move_to(cr, 18, 36);
    cairo_line_to(cr, 13, 50);
    cairo_line_to(cr, 28, 42);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.18, 0.66, 0.32);
    for (int i = -1; i <= 1; ++i) {
        cairo_arc(cr, 32 + i * 9, 29, 2.6, 0, 2 * kPi);
        cairo_fill(cr);
    }
}

void Clock(cairo_t* cr) {
    RoundedSquare(cr, kIcon, 14, 0.93, 0.52, 0.12);
    White(cr, 3.5);
    cairo_arc(cr, 32, 34, 18, 0, 2 * kPi);
    cairo_stroke(cr);
    cairo_move_to(cr, 32, 34);
    cairo_line_to(cr, 32, 23);
    cairo_move_to(cr, 32, 34);
    cairo_line_to(cr, 40, 38);
    cairo_stroke(cr);
    // The bells of an alarm clock.
    cairo_arc(cr, 17, 15, 6, kPi, 1.5 * kPi + 0.6);
    cairo_stroke(cr);
    // Mirrors the first bell about x = 32: both centres are 15 away from it.
    cairo_arc(cr, 47, 15, 6, 1.5 * kPi - 0.6, 2 * kPi);
    cairo_stroke(cr);
}

void Phone(cairo_t* cr) {
    RoundedSquare(cr, kIcon, 14, 0.86, 0.22, 0.22);
    White(cr, 9);
    // A handset: an arc with two thick ends.
    cairo_arc(cr, 32, 44, 18, kPi + 0.35, 2 * kPi - 0.35);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 3);
    cairo_move_to(cr, 24, 18);
    cairo_line_to(cr, 32, 26);
    cairo_line_to(cr, 40, 18);
    cairo_stroke(cr);
    cairo_move_to(cr, 40, 18);
    cairo_line_to(cr, 40, 24);
    cairo_move_to(cr, 40, 18);
    cairo_line_to(cr, 34, 18);
    cairo_stroke(cr);
}

void Chat(cairo_t* cr) {
    RoundedSquare(cr, kIcon, 14, 0.45, 0.3, 0.78);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.65);
    cairo_rectangle(cr, 10, 12, 30, 20);
    cairo_fill(cr);
    // The opaque bubble comes second so that it covers the translucent one where they overlap.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 24, 28, 30, 20);
    cairo_fill(cr);
    cairo_move_to(cr, 44, 48);
    cairo_line_to(cr, 50, 55);
    cairo_line_to(cr, 50, 48);
    cairo_fill(cr);
}

// Paints back to front and fills the whole clip region, so a caller wanting just a part must clip
// first.
void Landscape(cairo_t* cr, double w, double h) {
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.98, 0.62, 0.35);
    cairo_pattern_add_color_stop_rgb(sky, 0.7, 0.99, 0.85, 0.6);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);
    cairo_set_source_rgb(cr, 1, 0.95, 0.75);
    cairo_arc(cr, w * 0.7, h * 0.42, h * 0.13, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.36, 0.3, 0.5);
    cairo_move_to(cr, 0, h * 0.75);
    cairo_line_to(cr, w * 0.25, h * 0.38);
    cairo_line_to(cr, w * 0.45, h * 0.66);
    cairo_line_to(cr, w * 0.62, h * 0.48);
    cairo_line_to(cr, w, h * 0.8);
    cairo_line_to(cr, w, h);
    cairo_line_to(cr, 0, h);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.18, 0.35, 0.45);
    cairo_rectangle(cr, 0, h * 0.82, w, h * 0.18);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 0.95, 0.75, 0.6);
    for (int i = 0; i < 5; ++i) {
        // The 3-unit step offsets half of the 6-unit shrink, so the bars stay centred on 0.6 w,
        // odd ones 9 further right. These sizes do not scale: at w = 42 the first bar runs from
        // 5.2 to 45.2, past the edge, and Gallery's clip cuts it.
        cairo_rectangle(cr, w * 0.6 + i * 3 - 20 + (i % 2) * 9, h * (0.85 + i * 0.025), 40 - i * 6, 2);
        cairo_fill(cr);
    }
}

void Gallery(cairo_t* cr) {
    RoundedSquare(cr, kIcon, 14, 0.1, 0.6, 0.62);
    cairo_save(cr);
    cairo_rectangle(cr, 11, 15, 42, 34);
    cairo_clip(cr);
    cairo_translate(cr, 11, 15);
    Landscape(cr, 42, 34);
    // Lifts the clip as well as the offset; otherwise the outer half of the frame's stroke would
    // be cut away.
    cairo_restore(cr);
    White(cr, 3);
    cairo_rectangle(cr, 11, 15, 42, 34);
    cairo_stroke(cr);
}

void Lock(cairo_t* cr) {
    RoundedSquare(cr, kIcon, 14, 0.35, 0.38, 0.44);
    White(cr, 5);
    cairo_arc(cr, 32, 27, 10, kPi, 2 * kPi);
    cairo_line_to(cr, 42, 31);
    // Starts a separate left leg, so the shackle stays open at the bottom.
    cairo_move_to(cr, 22, 31);
    cairo_line_to(cr, 22, 27);
    cairo_stroke(cr);
    cairo_rectangle(cr, 16, 31, 32, 22);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.35, 0.38, 0.44);
    cairo_arc(cr, 32, 40, 3.5, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_rectangle(cr, 30.5, 40, 3, 8);
    cairo_fill(cr);
}

}  // namespace

// The bottom right w x h of each snapshot, side by side: the README's picture.
int Montage(int argc, char** argv) {
    const std::string out = argv[2];
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    // main calls this with argc of at least 6, so n is at least 1.
    const int n = argc - 5, gap = 12;
    // atoi gives 0 for text that is not a number, which is refused here too.
    if (w <= 0 || h <= 0 || n <= 0) {
        std::fprintf(stderr, "velmora-tour-images: bad montage size\n");
        return 2;
    }
    bool ok = true;
    // A gap surrounds every shot: two of width 300 need 2 * 300 + 3 * 12 = 636.
    const bool written = Write(out, n * w + (n + 1) * gap, h + 2 * gap, [&](cairo_t* cr) {
        cairo_set_source_rgb(cr, 0.93, 0.94, 0.96);
        cairo_paint(cr);
        for (int i = 0; i < n; ++i) {
            cairo_surface_t* shot = cairo_image_surface_create_from_png(argv[5 + i]);
            if (cairo_surface_status(shot) != CAIRO_STATUS_SUCCESS) {
                std::fprintf(stderr, "velmora-tour-images: cannot read %s\n", argv[5 + i]);
                // The slot stays blank and the picture is still written, but the exit code becomes
                // 1.
                ok = false;
            } else {
                const int sw = cairo_image_surface_get_width(shot), sh = cairo_image_surface_get_height(shot);
                const double x = gap + i * (w + gap), y = gap;
                cairo_save(cr);
                cairo_rectangle(cr, x, y, w, h);
                cairo_clip(cr);
                // Shifts the snapshot so that its bottom right corner meets the slot's: 800 wide
                // in a slot of 300, it starts 500 to the left and the clip hides that part. A
                // smaller one leaves background above or to the left.
                cairo_set_source_surface(cr, shot, x - (sw - w), y - (sh - h));
                cairo_paint(cr);
                cairo_restore(cr);
            }
            cairo_surface_destroy(shot);
        }
    });
    return ok && written ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc >= 6 && std::string(argv[1]) == "--montage") {
        return Montage(argc, argv);
    }
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: velmora-tour-images DIR\n"
                     "       velmora-tour-images --montage OUT W H SNAPSHOT...\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    const struct {
        const char* name;
        void (*draw)(cairo_t*);
    } icons[] = {{"mail", Mail}, {"messages", Messages}, {"clock", Clock}, {"phone", Phone},
                 {"chat", Chat}, {"gallery", Gallery},   {"lock", Lock}};
    for (const auto& icon : icons) {
        // Write stands before && so that it runs even after an earlier failure.
        ok = Write(dir + "/" + icon.name + ".png", kIcon, kIcon, icon.draw) && ok;
    }
    ok = Write(dir + "/sunset.png", 360, 200, [](cairo_t* cr) { Landscape(cr, 360, 200); }) && ok;
    return ok ? 0 : 1;
}
