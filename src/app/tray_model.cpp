/*
 * Turns configuration and service statuses into what the tray shows, without touching GTK or the
 * bus. The project lists come first; the icon's counts and the menu's signature are both derived
 * from them, so icon and menu describe the same moment. The counts then drive a painter that fills
 * an RGBA buffer pixel by pixel from small built-in shapes. A separate parser turns menu item ids
 * back into requests.
 */
#include <algorithm>
#include <cmath>

#include "app/tray.h"

namespace harbrine {

std::string_view tray_state_word(TrayState state) {
  switch (state) {
    case TrayState::Crashed:
      return "Crashed";
    case TrayState::Starting:
      return "Starting";
    case TrayState::Running:
      return "Running";
    case TrayState::Idle:
      return "Idle";
  }
  // Reached only by a value outside the enumerators.
  return "Idle";
}

// A service without a recorded status counts as Idle. Adopted processes show as Running, and
// Stopped shows as Idle.
TrayState tray_state_of(const ServiceStatus* status) {
  if (!status) return TrayState::Idle;
  switch (status->status) {
    case ProcessStatus::Crashed:
      return TrayState::Crashed;
    case ProcessStatus::Starting:
      return TrayState::Starting;
    case ProcessStatus::Running:
    case ProcessStatus::Adopted:
      return TrayState::Running;
    case ProcessStatus::Idle:
    case ProcessStatus::Stopped:
      return TrayState::Idle;
  }
  return TrayState::Idle;
}

TrayLists build_tray_lists(const AppConfig& config,
                           const std::map<std::string, ServiceStatus>& statuses) {
  std::vector<TrayProject> projects;
  for (const Project& project : config.projects) {
    TrayProject tray{project.name, {}};
    for (const Service& service : config.services) {
      if (service.project_id != project.id) continue;
      auto it = statuses.find(service.id);
      tray.services.push_back(
          {service.id, service.name, tray_state_of(it == statuses.end() ? nullptr : &it->second)});
    }
    // Projects without services get no heading in the menu.
    if (!tray.services.empty()) projects.push_back(std::move(tray));
  }
  TrayLists lists;
  // With 12 configured services everything stays in list a, whatever its state; with 13 the split
  // below applies. The count is of all configured services, including any whose project id matches
  // no project.
  if (config.services.size() <= 12) {
    lists.a = std::move(projects);
    return lists;
  }
  for (TrayProject& p : projects) {
    // One service that is Crashed, Starting or Running keeps its whole project in list a; only
    // entirely idle projects go to b. Order within each list is kept.
    bool all_idle = std::all_of(p.services.begin(), p.services.end(),
                                [](const TrayService& s) { return s.state == TrayState::Idle; });
    (all_idle ? lists.b : lists.a).push_back(std::move(p));
  }
  return lists;
}

// A text that changes when the menu needs rebuilding. Project Web in list a with api running and
// db idle gives "Web[api=Running,db=Idle]|". The bar keeps the lists apart, so a project moving
// from one to the other changes the text too.
std::string tray_menu_signature(const TrayLists& lists) {
  auto join = [](const std::vector<TrayProject>& projects) {
    std::string out;
    for (size_t i = 0; i < projects.size(); ++i) {
      if (i) out += ';';
      out += projects[i].name + '[';
      for (size_t j = 0; j < projects[i].services.size(); ++j) {
        if (j) out += ',';
        out += projects[i].services[j].id + '=' +
               std::string(tray_state_word(projects[i].services[j].state));
      }
      out += ']';
    }
    return out;
  };
  return join(lists.a) + '|' + join(lists.b);
}

TrayCounts tray_counts(const TrayLists& lists) {
  TrayCounts counts;
  for (const auto* list : {&lists.a, &lists.b})
    for (const TrayProject& p : *list)
      for (const TrayService& s : p.services) {
        // Starting and Idle services add to neither count.
        if (s.state == TrayState::Running) ++counts.running;
        if (s.state == TrayState::Crashed) ++counts.crashed;
      }
  return counts;
}

// Anything unrecognised yields Kind::None, which the click handler ignores. For "svc:stop:a:b" the
// colons at 3 and 8 give the word "stop" and the service id "a:b".
TrayItemRequest parse_tray_item_id(std::string_view id) {
  if (id == "tray-open") return {TrayItemRequest::Kind::Open, {}, {}};
  if (id == "tray-quit") return {TrayItemRequest::Kind::Quit, {}, {}};
  size_t first = id.find(':');
  if (first == std::string_view::npos || id.substr(0, first) != "svc") return {};
  size_t second = id.find(':', first + 1);
  if (second == std::string_view::npos) return {};
  std::string_view word = id.substr(first + 1, second - first - 1);
  TrayItemRequest request{TrayItemRequest::Kind::Service, {}, std::string(id.substr(second + 1))};
  if (word == "start")
    request.action = TrayMenuAction::Start;
  else if (word == "stop")
    request.action = TrayMenuAction::Stop;
  else if (word == "restart")
    request.action = TrayMenuAction::Restart;
  else
    return {};
  return request;
}

// ---- the bitmap ----

namespace {

struct Rgb {
  uint8_t r, g, b;
};
// Layer::colour indexes this table. Entry 3 is also the background, so shapes painted in it look
// cut out of the glyph.
constexpr Rgb kPalette[4] = {{255, 144, 82}, {228, 232, 238}, {240, 82, 63}, {36, 42, 51}};

// Measured in glyph cells; a cell becomes 2 × 2 pixels.
struct Rect {
  int x, y, w, h;
};
// Layers are painted in order, so later ones cover earlier ones.
struct Layer {
  int colour;
  std::vector<Rect> rects;
};
// `width` is in pixels, while `gx` is the cell column placed at the glyph's left edge. The running
// glyph spans columns 1 to 14, which makes 14 cells or 28 pixels.
struct Glyph {
  int width;
  int gx;
  std::vector<Layer> layers;
};

const Glyph& running_glyph() {
  static const Glyph g{28,
                       1,
                       {{0,
                         {{6, 1, 4, 1},
                          {6, 2, 4, 1},
                          {5, 3, 6, 1},
                          {4, 4, 8, 1},
                          {4, 5, 8, 6},
                          {1, 5, 1, 4},
                          {14, 5, 1, 4},
                          {7, 13, 2, 2}}},
                        {1, {{2, 11, 12, 2}}},
                        {3, {{7, 1, 2, 1}, {5, 5, 6, 3}}},
                        {0, {{6, 6, 1, 1}, {8, 6, 1, 1}}}}};
  return g;
}
const Glyph& idle_glyph() {
  static const Glyph g{
      24,
      2,
      {{0, {{6, 1, 4, 1}, {6, 2, 4, 1}, {5, 3, 6, 1}, {4, 4, 8, 1}, {4, 5, 8, 6}, {7, 13, 2, 2}}},
       {1, {{2, 11, 12, 2}}},
       {3, {{7, 1, 2, 1}, {5, 5, 6, 3}}},
       {0, {{6, 6, 1, 1}, {8, 6, 1, 1}}}}};
  return g;
}
const Glyph& crashed_glyph() {
  static const Glyph g{
      24,
      2,
      {{2, {{6, 2, 4, 1}, {5, 3, 6, 1}, {4, 4, 8, 1}, {4, 5, 8, 6}, {11, 14, 2, 1}, {4, 14, 1, 1}}},
       {1, {{2, 11, 12, 1}, {2, 12, 9, 1}, {12, 12, 2, 1}}},
       {3, {{5, 5, 6, 3}, {8, 10, 1, 1}, {8, 9, 1, 1}, {7, 8, 1, 1}, {9, 10, 1, 1}}},
       {2, {{5, 7, 1, 1}, {9, 7, 1, 1}}}}};
  return g;
}

// Indexed by digit, with nine rows from top to bottom; the painter reads five bits per row, 0x10
// being the leftmost.
constexpr uint8_t kDigits[10][9] = {{0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
                                    {0x04, 0x0C, 0x14, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1F},
                                    {0x0E, 0x11, 0x11, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
                                    {0x0E, 0x11, 0x01, 0x01, 0x06, 0x01, 0x01, 0x11, 0x0E},
                                    {0x02, 0x06, 0x0A, 0x12, 0x12, 0x1F, 0x02, 0x02, 0x02},
                                    {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x01, 0x11, 0x0E},
                                    {0x06, 0x08, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x0E},
                                    {0x1F, 0x01, 0x02, 0x02, 0x04, 0x04, 0x08, 0x08, 0x08},
                                    {0x0E, 0x11, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x11, 0x0E},
                                    {0x0E, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x02, 0x0C}};

struct Segment {
  const Glyph* glyph;
  std::optional<uint32_t> number;
  Rgb number_colour;
  int width() const {
    // Must agree with the painter: digits start 16 pixels after the glyph and advance by 12, of
    // which the last 2 are a gap. One digit therefore ends at 16 + 10 = 26, which is 14 + 12.
    return glyph->width + (number ? 14 + 12 * static_cast<int>(std::to_string(*number).size()) : 0);
  }
};

}  // namespace

TrayBitmap render_tray_icon(uint32_t running, uint32_t crashed) {
  std::vector<Segment> segments;
  if (running > 0) segments.push_back({&running_glyph(), running, {228, 232, 238}});
  if (crashed > 0) segments.push_back({&crashed_glyph(), crashed, {240, 82, 63}});
  if (segments.empty()) segments.push_back({&idle_glyph(), std::nullopt, {}});
  // 12 pixels of margin at each end and 24 between segments come to 24 per segment. Three running
  // alone give 24 + 28 + 14 + 12 = 78; with nothing to count the idle glyph gives 48.
  int w = 24 * static_cast<int>(segments.size());
  for (const auto& s : segments) w += s.width();
  const int h = static_cast<int>(TrayBitmap::kHeight);
  TrayBitmap bitmap;
  bitmap.width = static_cast<uint32_t>(w);
  // All zero is fully transparent, which is what stays outside the rounded background.
  bitmap.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  auto put = [&](int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &bitmap.rgba[(static_cast<size_t>(y) * w + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 255;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Takes the nearest point on the centre line between 22 and w - 22, so the distance test
      // draws a bar with round ends of radius 22. The clamp needs w to be at least 44, and the
      // narrowest icon is 48.
      double c = std::clamp(x + 0.5, 22.0, w - 22.0);
      if (std::hypot(x + 0.5 - c, y + 0.5 - 22) <= 22) put(x, y, kPalette[3]);
    }
  int x = 12;
  for (const auto& s : segments) {
    const Glyph& g = *s.glyph;
    // A rect at column 4, width 8, with `gx` 2 and x at 12 covers pixels 16 to 31, which is 16
    // pixels for 8 cells.
    for (const Layer& layer : g.layers)
      for (const Rect& r : layer.rects)
        for (int px = x + 2 * (r.x - g.gx); px <= x + 2 * (r.x + r.w - g.gx) - 1; ++px)
          for (int py = 6 + 2 * r.y; py <= 5 + 2 * (r.y + r.h); ++py)
            put(px, py, kPalette[layer.colour]);
    if (s.number) {
      std::string digits = std::to_string(*s.number);
      int start = x + g.width + 16;
      for (char d : digits) {
        const uint8_t* rows = kDigits[d - '0'];
        // Each set bit becomes a 2 × 2 block. Nine rows from 13 fill pixel rows 13 to 30, leaving
        // 13 free above and below.
        for (int row = 0; row < 9; ++row)
          for (int col = 0; col < 5; ++col)
            if (rows[row] & (0x10 >> col))
              for (int dx = 0; dx < 2; ++dx)
                for (int dy = 0; dy < 2; ++dy)
                  put(start + 2 * col + dx, 13 + 2 * row + dy, s.number_colour);
        start += 12;
      }
    }
    // Steps over the segment and the 24-pixel gap that the total width allowed for.
    x += s.width() + 24;
  }
  return bitmap;
}

}  // namespace harbrine
