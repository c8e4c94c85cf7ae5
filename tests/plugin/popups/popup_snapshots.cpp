// Renders one snapshot of each pop-up kind through the real module on the stand-in
// desktop, cropped to the pop-up's corner, into docs/snapshots/<kind>.png (or the folder
// given as the first argument), and one message-center entry as the stand-in message
// center recorded it, drawn as a text card (tip.png). Icons and pictures are real PNGs
// drawn with cairo.
//
//   velmora_popup_snapshots [output-folder]
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_png.h"
#include "velmora_harness.h"
// After the host's declarations: glib would otherwise take TRUE and FALSE as macros first.
#include <pango/pangocairo.h>

namespace {

using velmora::testing::AddPayload;
using velmora::testing::PluginHost;
using velmora::testing::SbnKey;

// The desktop as a PNG, cropped to the topmost pop-up with a margin around it.
bool SnapshotTopmost(PluginHost& host, const std::filesystem::path& out) {
    std::optional<velmora::testing::WindowSnapshot> top = host.TopmostPopup();
    if (!top) {
        std::fprintf(stderr, "no pop-up for %s\n", out.string().c_str());
        return false;
    }
    // The host can only be asked for the whole desktop here, so that goes into a temporary file
    // beside the target, named for example normal.png.desktop.png, and is cropped from there.
    const std::filesystem::path whole = out.string() + ".desktop.png";
    if (!host.Snapshot(whole.string())) {
        return false;
    }
    cairo_surface_t* desktop = cairo_image_surface_create_from_png(whole.string().c_str());
    // The pixels are in memory once the surface exists, so the file can go before the status check
    // and is not left behind when loading failed.
    std::filesystem::remove(whole);
    // Cairo reports a failed load through the surface's status and not with a null pointer; the
    // error surface is still released.
    if (cairo_surface_status(desktop) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(desktop);
        return false;
    }
    constexpr int kMargin = 16;
    const RECT rc = top->rect;
    // The margin counts on both sides: a pop-up 300 wide gives an image 332 wide.
    const int width = rc.right - rc.left + 2 * kMargin;
    const int height = rc.bottom - rc.top + 2 * kMargin;
    cairo_surface_t* crop = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(crop);
    // Shifts the desktop so that the pop-up begins 16 pixels into the crop. With rc.left at 1000
    // the offset is -984, which puts desktop column 984 at column 0. Where the margin reaches past
    // the desktop's edge, the crop stays transparent.
    cairo_set_source_surface(cr, desktop, -(rc.left - kMargin), -(rc.top - kMargin));
    cairo_paint(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(crop, out.string().c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(crop);
    cairo_surface_destroy(desktop);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", out.string().c_str());
    return ok;
}

// One recorded message-center entry as a card: each text the plug-in set, labelled, in
// the stand-in toolkit's font. The tips library only records what it is given; this
// shows those texts, not a message center's own look.
bool RenderTip(const velmora::testing::TipRecord& tip, const std::filesystem::path& out) {
    constexpr int kWidth = 392;
    constexpr int kPad = 16;
    struct Field {
        std::string label, text;
        bool bold;
    };
    // The button texts are put in quotes so that an empty one is still visible, as "".
    const Field fields[] = {
        {"title", tip.title, true},
        {"description", tip.description, false},
        {"content", tip.content, false},
        {"button / button_sub", "\"" + tip.button + "\" / \"" + tip.buttonSub + "\"", false},
        {"description_level, close_delay",
         std::to_string(tip.descriptionLevel) + ", " + std::to_string(tip.closeDelay) + " ms", false},
    };
    // Laid out twice: once to measure, once on the card.
    const auto draw = [&](cairo_t* cr) {
        double y = kPad;
        for (const Field& f : fields) {
            for (int part = 0; part < 2; ++part) {
                PangoLayout* layout = pango_cairo_create_layout(cr);
                PangoFontDescription* font = pango_font_description_from_string("WenQuanYi Zen Hei");
                // An absolute size is in device units, so the text does not scale with a font
                // resolution setting: 11 for the label (part 0) and 14 for the text.
                pango_font_description_set_absolute_size(font, (part == 0 ? 11 : 14) * PANGO_SCALE);
                pango_font_description_set_weight(font, part == 1 && f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
                pango_layout_set_font_description(layout, font);
                // The layout keeps its own copy of the description, so it can be freed right away.
                pango_font_description_free(font);
                // Pango measures in fractions of a pixel, hence the scale. The text gets 392 - 2 *
                // 16 = 360 pixels.
                pango_layout_set_width(layout, (kWidth - 2 * kPad) * PANGO_SCALE);
                // Breaks between words where possible and inside a word that is too long for a
                // line, so nothing runs off the card.
                pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
                const std::string& text = part == 0 ? f.label : f.text;
                pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
                part == 0 ? cairo_set_source_rgb(cr, 0.54, 0.56, 0.6) : cairo_set_source_rgb(cr, 0.11, 0.12, 0.14);
                cairo_move_to(cr, kPad, y);
                pango_cairo_show_layout(cr, layout);
                int w = 0;
                int h = 0;
                pango_layout_get_pixel_size(layout, &w, &h);
                // Moves down by the height after wrapping, plus 2 between a label and its text or
                // 10 before the next field.
                y += h + (part == 0 ? 2 : 10);
                g_object_unref(layout);
            }
        }
        // The last text has added a gap of 10 with no field after it. Taking that back leaves
        // exactly the padding of 16 below.
        return static_cast<int>(y) + kPad - 10;
    };
    // One row is enough for measuring, since the layout's height depends on its width and font;
    // what is drawn below that row is clipped away.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, 1);
    cairo_t* measure = cairo_create(scratch);
    const int height = draw(measure);
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);

    cairo_surface_t* card = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, height);
    cairo_t* cr = cairo_create(card);
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.84, 0.85, 0.87);
    cairo_set_line_width(cr, 1);
    // A line of width 1 is centred on its path, so the half-pixel offset makes it cover whole
    // pixels instead of blurring over two.
    cairo_rectangle(cr, 0.5, 0.5, kWidth - 1, height - 1);
    cairo_stroke(cr);
    // Draws over the background and border already painted; the height is known by now, so the
    // result is ignored.
    draw(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(card, out.string().c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(card);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", out.string().c_str());
    return ok;
}

// The id goes into both the package name and the key, so id 1 gives com.example.app1 and no two
// pop-ups built here share either.
nlohmann::json Payload(int id, const std::string& app, const std::string& title, const std::string& text,
                       std::uint32_t iconColour) {
    nlohmann::json p = AddPayload(SbnKey("com.example.app" + std::to_string(id), id), title, text);
    p["headerAppname"] = app;
    p["smallIcon"] = velmora_test::PngBase64(40, 40, iconColour);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(VELMORA_DOCS_DIR) / "snapshots";
    // Creates missing parent folders as well and accepts a folder that already exists.
    std::filesystem::create_directories(dir);
    bool ok = true;
    // One host serves all the pictures, so earlier pop-ups and settings carry over. The order of
    // the steps below matters: each snapshot takes whatever pop-up is topmost at that moment.
    PluginHost host;
    int id = 0;

    nlohmann::json normal = Payload(++id, "Mail", "Quarterly report",
                                    "Hi team, the figures for the third quarter are in. "
                                    "Please have a look before Friday's meeting.",
                                    0x3478F6);
    host.Deliver(normal, "node-1", "Phone-1");
    host.Hover();  // the close button shows while the pointer rests on it
    // The plain & does not short-circuit, so one failed picture is remembered for the exit code
    // while the remaining ones are still rendered.
    ok &= SnapshotTopmost(host, dir / "normal.png");

    nlohmann::json picture =
        Payload(++id, "Photos", "New memories", "Your trip to the coast, one year ago today.", 0xF2A93B);
    picture["largeIcon"] = velmora_test::PngBase64(96, 84, 0x4CAF50, velmora_test::PngKind::Landscape);
    host.Deliver(picture, "node-1", "Phone-1");
    ok &= SnapshotTopmost(host, dir / "with_picture.png");

    host.Deliver(Payload(++id, "Calendar", "Stand-up in 10 minutes", "", 0xE5484D), "node-1", "Phone-1");
    ok &= SnapshotTopmost(host, dir / "only_title.png");

    nlohmann::json sms = Payload(++id, "Messages", "Anna", "Are you coming tonight? We start at eight.", 0x30A46C);
    // The JSON library turns a list of pairs that start with a string into an object, while the
    // explicit array call keeps the outer list an array of three actions.
    sms["actions"] = nlohmann::json::array({{{"title", "Reply"}, {"intent", 1}, {"remoteInputs", {"reply"}}},
                                            {{"title", "Mark as read"}, {"intent", 2}, {"isIntentActivity", false}},
                                            {{"title", "Call"}, {"intent", 3}, {"isIntentActivity", true}}});
    host.Deliver(sms, "node-1", "Phone-1");
    ok &= SnapshotTopmost(host, dir / "sms_buttons.png");
    // The reply field has to be opened by its button before text can be typed into it, so this
    // picture depends on the pop-up of the previous one.
    host.Click("Velmora_button1");
    host.Type("Velmora_response", "On my way!");
    ok &= SnapshotTopmost(host, dir / "sms_reply.png");
    // The close button is shown only under the pointer, so the hover has to come before the click
    // on it.
    host.Hover();
    host.Click("Velmora_close_btn");
    host.Settle();

    nlohmann::json alarm = Payload(++id, "Clock", "Alarm", "07:30 · Wake up", 0x8E59FF);
    // Replaces the key that Payload made, because this picture needs a particular package together
    // with its channel; the id keeps the key distinct.
    alarm["sbnKey"] = SbnKey("com.Quarnel.deskclock", id);
    alarm["channelId"] = "alarm";
    host.Deliver(alarm, "node-1", "Phone-1");
    ok &= SnapshotTopmost(host, dir / "alarm.png");

    nlohmann::json missed = Payload(++id, "Phone", "Missed call", "Mum · mobile", 0x12A594);
    missed["channelId"] = "TelecomMissedCalls";
    host.Deliver(missed, "node-1", "Phone-1");
    ok &= SnapshotTopmost(host, dir / "missed_call.png");

    // Built by hand because a locked app's message carries no title, text or icon, which Payload
    // would add.
    host.Deliver({{"bzType", "add"}, {"sbnKey", SbnKey("com.example.bank", ++id)}, {"applock", true}}, "node-1",
                 "Phone-1");
    ok &= SnapshotTopmost(host, dir / "locked_app.png");
    // Lets the same time pass that ends the combined pop-up further down, here before the
    // no-disturb period begins.
    host.Advance(5000);

    // Three notifications from two apps during a no-disturb period.
    host.SetConflictType(2);
    host.Deliver(Payload(++id, "Chat", "Held back", "during the conflict", 0x3478F6), "node-1", "Phone-1");
    host.Deliver(Payload(++id, "Mail", "Also held back", "during the conflict", 0xE5484D), "node-1", "Phone-1");
    host.Deliver(Payload(++id, "Chat", "One more", "during the conflict", 0x30A46C), "node-1", "Phone-1");
    // Ending the conflict releases the held notifications. The short advance after it gives the
    // combined pop-up time to appear before the snapshot.
    host.SetConflictType(0);
    host.Advance(200);
    ok &= SnapshotTopmost(host, dir / "combined.png");

    // Its time-out hands its summary to the message center.
    host.Advance(5000);
    const std::vector<velmora::testing::TipRecord> tips = host.Tips();
    // The emptiness test comes first because back() on an empty vector is undefined. The last
    // entry is taken since the combined pop-up has only just timed out.
    ok &= !tips.empty() && RenderTip(tips.back(), dir / "tip.png");

    host.CloseMessageBoxes();
    return ok ? 0 : 1;
}
