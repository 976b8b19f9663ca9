// The vector renderer on cairo, with the embedded monospaced font through FreeType.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "visiond/ax/osd/font_data.h"
#include "visiond/ax/osd/osd.h"

namespace osd {
namespace {

constexpr double kFontSize = 30;  // design points
constexpr double kFontDpi = 92;   // points to pixels: em = size x 92 / 72
constexpr double kPointsPerInch = 72;
// The outline, the bars and the cursor dot are measured in picture pixels and are not scaled, so
// they stay the same thickness at each picture size.
constexpr double kOutlinePx = 1;
constexpr double kBarPx = 2;
constexpr double kCursorDotRadiusPx = 2;
// The pointer value that reaches the end of a scale: 180 moves the pointer by half the scale's
// length, 90 by a quarter.
constexpr double kScaleHalfRangeDeg = 180;
constexpr int kBytesPerPixel = 4;

// Runs `draw` on a task of its own, joined when the result goes; or here and now when no task can
// be had (a process short of memory or address space for another stack draws on).
std::optional<std::jthread> Beside(const std::function<void()>& draw) {
  static common::LogThrottle failures;  // the process is short of tasks, not one renderer
  std::optional<std::jthread> task;
  std::string why;
  try {
    // The task keeps its own copy of `draw`, but what `draw` captured by reference must outlive
    // the join. When the thread cannot start, emplace throws and leaves `task` empty.
    task.emplace(draw);
  } catch (const std::system_error& e) {
    why = e.what();
  }
  for (const std::string& line : why.empty() ? failures.Passed() : failures.Failed("no task for a part (" + why + ")"))
    LOGF("osd: %s; parts drawn in turn", line.c_str());
  // Drawn before returning, so a caller that drops the result finds the part finished either way.
  if (!task) draw();
  return task;
}

// Cairo takes channels from 0 to 1, with colour not premultiplied by alpha.
void SetColor(cairo_t* cr, ABGR c) { cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0); }

// The current path filled white and outlined in black; the path is used up.
void FillOutlined(cairo_t* cr) {
  SetColor(cr, kWhite);
  // The path has to survive the fill, as the stroke below follows the same path. The stroke is
  // centred on it, so half of the black line covers the white edge and half lies outside.
  cairo_fill_preserve(cr);
  SetColor(cr, kBlack);
  cairo_set_line_width(cr, kOutlinePx);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// A rectangle given by two corners.
void Box(cairo_t* cr, double x0, double y0, double x1, double y1) { cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0); }

// Adds a triangle with its tip at (tx, ty) to the path; nothing is painted until the caller fills
// it.
void Triangle(cairo_t* cr, double tx, double ty, double ax, double ay, double bx, double by) {
  cairo_move_to(cr, tx, ty);
  cairo_line_to(cr, ax, ay);
  cairo_line_to(cr, bx, by);
  cairo_close_path(cr);
}

// Four quarter circles, clockwise from the top right; cairo joins their ends with the straight
// sides. `r` must be at most half the shorter side, or the arcs overlap.
void RoundedBox(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  // Without a new sub-path, cairo would draw a line from the current point to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The advance, not the inked width, so side bearings count. It depends on the font and size
// already set on `cr`.
double TextWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  return e.x_advance;
}

// White text with its base line starting at (x, y).
void Text(cairo_t* cr, const std::string& text, double x, double y) {
  SetColor(cr, kWhite);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
  // Showing text leaves a current point behind its last glyph; dropping it keeps the next shape
  // from being joined to it.
  cairo_new_path(cr);
}

// The surface's premultiplied native words as non-premultiplied bytes A,B,G,R.
std::shared_ptr<const ax::RgbaImage> ToAbgr(cairo_surface_t* surface) {
  // Cairo may still hold back drawing; the pixels may be read directly only after a flush.
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  // Cairo picks its own row length, which need not equal that of the target image, so each side
  // steps by its own stride.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  auto img = std::make_shared<ax::RgbaImage>(w, h);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* out = img->Pix.data() + static_cast<size_t>(y) * img->Stride;
    for (int x = 0; x < w; ++x, out += kBytesPerPixel) {
      const uint32_t p = row[x];
      // Alpha is the top byte of the native word, then red, green and blue; shifting keeps this
      // independent of the machine's byte order.
      const uint32_t a = p >> 24;
      if (a == 0) continue;  // already zero
      // Undoes the premultiplication, rounded to nearest: alpha 136 with a stored 68 gives (68 *
      // 255 + 68) / 136 = 128. Alpha 0 must be skipped before this, as it divides by it.
      auto straight = [a](uint32_t c) { return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
      out[0] = static_cast<uint8_t>(a);
      out[1] = straight(p & 0xFF);
      out[2] = straight((p >> 8) & 0xFF);
      out[3] = straight((p >> 16) & 0xFF);
    }
  }
  return img;
}

}  // namespace

// The parsed font: FreeType's face inside a cairo font face; cairo may keep the face beyond the
// renderer, so FreeType is let go when cairo lets go of it.
struct VectorRenderer::Font {
  // Library and face travel together, so that one callback can free both.
  struct Ft {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
  };
  // Both stay null when FreeType or the font fails; the canvases then set no face, and the
  // destructor skips them.
  cairo_font_face_t* face = nullptr;
  cairo_font_options_t* options = nullptr;

  Font() {
    auto ft = std::make_unique<Ft>();
    if (FT_Init_FreeType(&ft->lib) != 0) {
      LOGF("osd: FreeType did not start, the overlay draws no text");
      return;
    }
    // FreeType reads the font from this buffer in place, so the data must outlive the face.
    if (FT_New_Memory_Face(ft->lib, kMonoFontData, static_cast<FT_Long>(kMonoFontSize), 0, &ft->face) != 0) {
      LOGF("osd: the embedded font did not parse, the overlay draws no text");
      FT_Done_FreeType(ft->lib);
      return;
    }
    face = cairo_ft_font_face_create_for_ft_face(ft->face, 0);
    // Cairo identifies user data by the key's address, hence a static.
    static cairo_user_data_key_t key;
    // Ownership of the Ft passes to cairo here; the callback runs when the last reference to the
    // font face goes. The face is freed before the library it belongs to.
    cairo_font_face_set_user_data(face, &key, ft.release(), [](void* p) {
      auto* f = static_cast<Ft*>(p);
      FT_Done_Face(f->face);
      FT_Done_FreeType(f->lib);
      delete f;
    });
    options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // Unrounded advances let text widths grow in proportion to the em, like the shapes around
    // them.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  }
  ~Font() {
    if (options) cairo_font_options_destroy(options);
    if (face) cairo_font_face_destroy(face);
  }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
};

namespace {

// One bitmap being drawn: a transparent ARGB surface with the font set at `pixels` em.
class Canvas {
 public:
  // Sides are raised to at least 1, so a tiny picture still yields a bitmap. A new ARGB surface
  // starts fully transparent.
  Canvas(int w, int h, cairo_font_face_t* face, const cairo_font_options_t* options, double em)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1))),
        cr_(cairo_create(surface_)) {
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    if (face) {
      cairo_set_font_face(cr_, face);
      cairo_set_font_options(cr_, options);
    }
    cairo_set_font_size(cr_, em);
  }
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  cairo_t* cr() const { return cr_; }
  std::shared_ptr<const ax::RgbaImage> Image() const { return ToAbgr(surface_); }

 private:
  // Declared before `cr_`, because the context is created from the surface and members are
  // initialised in this order.
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// W and H are left untouched; the size of the region is that of its image.
ax::RGN Bitmap(int x, int y, std::shared_ptr<const ax::RgbaImage> img) {
  ax::RGN r;
  r.Type = ax::AX_IVPS_RGN_TYPE_BITMAP;
  r.Index = 0;
  r.X = x;
  r.Y = y;
  r.Img = std::move(img);
  return r;
}

std::string Degrees(double v) { return common::Sprintf("%.1f°", v); }

}  // namespace

VectorRenderer::VectorRenderer(double w, double h) : w_(w), h_(h), fontSize_(kFontSize), font_(new Font) {}

VectorRenderer::~VectorRenderer() = default;

// Sizes and horizontal places scale with the width, vertical centring with the height. Stale parts
// are drawn at the same time and stored in `drawn_`, from which all regions are returned. Scales
// and `drawn_` belong to the renderer, and the lock covers only the storing, so calls on one
// renderer must not overlap.
std::vector<ax::RGN> VectorRenderer::Render(int width, int height, const std::string& text, double pitch, double yaw) {
  scaleW_ = width / w_;
  scaleH_ = height / h_;
  const double s = scaleW_, sh = scaleH_;
  const double c = fontSize_ * s;
  // For a design width of 2688, a 1920 wide picture has s = 0.714, c = 21.4 and an em of 27.4
  // pixels.
  const double em = c * kFontDpi / kPointsPerInch;
  const double canvasW = w_, canvasH = h_;
  cairo_font_face_t* face = font_->face;
  const cairo_font_options_t* options = font_->options;

  // What each part is drawn from: a part whose inputs are those of its last drawing keeps its
  // bitmap (bitmaps are shared and never changed), so a steady overlay costs no drawing.
  const std::array<Drawn::Key, kParts> keys = {{
      {width, height, text, 0},
      {width, height, {}, 0},
      {width, height, {}, pitch},
      {width, height, {}, yaw},
  }};
  // Called from the drawing tasks, which may finish together, hence the lock. The key is stored
  // with the bitmap, so the next call can compare its inputs.
  auto add = [&](Part part, ax::RGN rgn) {
    std::lock_guard lock(lock_);
    drawn_[part] = Drawn{true, keys[part], std::move(rgn)};
  };

  auto drawInfo = [&] {
    Canvas cv(static_cast<int>(13 * c), static_cast<int>(15 * c), face, options, em);
    size_t start = 0;
    // `<=` lets empty text or a final newline give one last empty line; `start` then passes the
    // end and the loop stops.
    for (int i = 0; start <= text.size(); ++i) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Base lines lie 1.5c apart: with c = 30 at 30, 75, 120 and so on, the tenth at 435 in a
      // bitmap 450 high.
      Text(cv.cr(), text.substr(start, end - start), 0, c + 1.5 * c * i);
      start = end + 1;
    }
    add(kInfo, Bitmap(static_cast<int>(20 * s), static_cast<int>(20 * s), cv.Image()));
  };

  auto drawCenterCursor = [&] {
    // `b` is both the centre and half the side. At scale 1 the bars run 0 to 50 and 90 to 140,
    // leaving a gap around the dot at 70.
    const double b = 70 * s;
    const int side = static_cast<int>(2 * b);
    Canvas cv(side, side, face, options, em);
    cairo_t* cr = cv.cr();
    cairo_new_sub_path(cr);
    cairo_arc(cr, b, b, kCursorDotRadiusPx, 0, 2 * M_PI);
    FillOutlined(cr);
    Box(cr, b, 0, b + kBarPx, 50 * s);
    Box(cr, b, b + 20 * s, b + kBarPx, 2 * b);
    Box(cr, 0, b, 50 * s, b + kBarPx);
    Box(cr, b + 20 * s, b, 2 * b, b + kBarPx);
    FillOutlined(cr);
    // The bitmap's centre goes on the picture's centre: at 1920 x 1080, 960 - 50 = 910 and 540 -
    // 50 = 490.
    add(kCursor, Bitmap(static_cast<int>(s * canvasW / 2 - b), static_cast<int>(sh * canvasH / 2 - b), cv.Image()));
  };

  auto drawPitchGraduation = [&] {
    const double L = 500 * s;
    const int W = static_cast<int>(11.1 * c + 10 * s);
    // The 1.1c left beyond each end of the scale holds the value box, which reaches c above and
    // below the pointer.
    const int H = static_cast<int>(2.2 * c + L);
    Canvas cv(W, H, face, options, em);
    cairo_t* cr = cv.cr();
    // The widest label sets the column; the shorter ones are right-aligned to it.
    const double m = TextWidth(cr, "-180");
    const double yc = H / 2.0, top = yc - L / 2, bottom = yc + L / 2;
    Text(cr, "180", m - TextWidth(cr, "180"), top + 0.5 * c);
    Text(cr, "0", m - TextWidth(cr, "0"), yc + 0.5 * c);
    Text(cr, "-180", 0, bottom + 0.5 * c);
    const double x0 = m + 0.2 * c, x1 = x0 + 10 * s;
    for (double y : {top, yc, bottom}) Box(cr, x0, y, x1, y + kBarPx);
    // The bar runs on by one thickness to cover the lowest tick.
    Box(cr, x1, top, x1 + kBarPx, bottom + kBarPx);
    FillOutlined(cr);
    // Positive pitch goes up: with L = 500 and yc = 283, a pitch of 90 gives 158. Values beyond
    // 180 leave the canvas and are clipped.
    const double y = yc - pitch / kScaleHalfRangeDeg * L / 2;
    Triangle(cr, x1 + 0.2 * c, y, x1 + 0.7 * c, y - 0.25 * c, x1 + 0.7 * c, y + 0.25 * c);
    FillOutlined(cr);
    const std::string value = Degrees(pitch);
    // Half a `c` of padding on either side of the text, which therefore starts at 0.9c + 0.5c =
    // 1.4c.
    RoundedBox(cr, x1 + 0.9 * c, y - c, x1 + 0.9 * c + TextWidth(cr, value) + c, y + c, 0.5 * c);
    SetColor(cr, kTranslucentBlack);
    cairo_fill(cr);
    Text(cr, value, x1 + 1.4 * c, y + 0.5 * c);
    add(kPitch, Bitmap(static_cast<int>(20 * s), static_cast<int>(sh * canvasH / 2 - H / 2.0), cv.Image()));
  };

  auto drawRawGraduation = [&] {
    const double L = 500 * s;
    // 3.5c beyond each end leaves room for the end labels and for the value box, which is centred
    // on the pointer.
    const double span = 7 * c + L;
    Canvas cv(static_cast<int>(span), static_cast<int>(10 * s + 4.1 * c), face, options, em);
    cairo_t* cr = cv.cr();
    const double xc = span / 2, left = xc - L / 2, right = xc + L / 2;
    const double y0 = 10 * s + 1.2 * c;
    for (auto [label, x] : {std::pair<const char*, double>{"-180", left}, {"0", xc}, {"180", right}}) {
      Text(cr, label, x - TextWidth(cr, label) / 2, c);
    }
    for (double x : {left, xc, right}) Box(cr, x, 1.2 * c, x + kBarPx, y0);
    Box(cr, left, y0, right + kBarPx, y0 + kBarPx);
    FillOutlined(cr);
    // Positive yaw goes right: with L = 500 and xc = 355, a yaw of 90 gives 480.
    const double x = xc + yaw / kScaleHalfRangeDeg * L / 2;
    Triangle(cr, x, y0 + 0.2 * c, x - 0.25 * c, y0 + 0.7 * c, x + 0.25 * c, y0 + 0.7 * c);
    FillOutlined(cr);
    const std::string value = Degrees(yaw);
    const double tw = TextWidth(cr, value);
    RoundedBox(cr, x - tw / 2 - 0.5 * c, y0 + 0.9 * c, x + tw / 2 + 0.5 * c, y0 + 2.6 * c, 0.5 * c);
    SetColor(cr, kTranslucentBlack);
    cairo_fill(cr);
    Text(cr, value, x - tw / 2, y0 + 2.2 * c);
    add(kYaw, Bitmap(static_cast<int>(s * canvasW / 2 - span / 2), static_cast<int>(20 * s), cv.Image()));
  };

  // The order must match `Part` and `keys`, as one index selects from all of them.
  const std::array<std::function<void()>, kParts> draws = {drawInfo, drawCenterCursor, drawPitchGraduation,
                                                           drawRawGraduation};
  std::vector<Part> stale;
  for (int part = 0; part < kParts; ++part) {
    if (!drawn_[part].valid || !(drawn_[part].key == keys[part])) stale.push_back(static_cast<Part>(part));
  }
  {
    // The parts to draw at once: each beyond the first on a task of its own (or in turn when no
    // task can be had), the first on ours.
    std::vector<std::optional<std::jthread>> helpers;
    // The helpers are joined when this block ends, which must come before `drawn_` is read below
    // and before the locals that the drawings refer to are gone.
    for (size_t i = 1; i < stale.size(); ++i) helpers.push_back(Beside(draws[stale[i]]));
    if (!stale.empty()) draws[stale[0]]();
  }
  std::vector<ax::RGN> regions;
  regions.reserve(kParts);
  // Copies share their bitmaps with `drawn_`, so an unchanged part returns the same image pointer
  // as before.
  for (const Drawn& d : drawn_) regions.push_back(d.rgn);
  return regions;
}

std::unique_ptr<VectorRenderer> NewVectorRenderer(double w, double h) { return std::make_unique<VectorRenderer>(w, h); }

}  // namespace osd
