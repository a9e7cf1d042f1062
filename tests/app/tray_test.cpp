// The tray is the one view of the services while the window is hidden: its
// bitmap must be drawn exactly (compared with committed golden images), and
// its model must put each service in the right list and state.
#include "app/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/notice_texts.h"

namespace harbrine {
namespace {

// A run with HARBRINE_UPDATE_GOLDEN set writes to the same folder that the comparison reads.
std::filesystem::path golden_dir() {
  return std::filesystem::path(HARBRINE_APP_TEST_DIR) / "golden";
}

TEST(TrayIcon, MatchesTheGoldenBitmaps) {
  // The width belongs to the case because the icon grows with what it shows: 48 pixels when idle,
  // 90 for 10 running, 152 for 3 running and 1 crashed. The height stays 44.
  struct Case {
    uint32_t running, crashed, width;
    const char* file;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 48, "tray-idle.png"},
                                         {3, 1, 152, "tray-3-running-1-crashed.png"},
                                         {10, 0, 90, "tray-10-running.png"}}) {
    SCOPED_TRACE(c.file);
    TrayBitmap bitmap = render_tray_icon(c.running, c.crashed);
    ASSERT_EQ(bitmap.width, c.width);
    // Four bytes per pixel with no padding between rows: 48 * 44 * 4 = 8448 bytes for the idle
    // icon.
    ASSERT_EQ(bitmap.rgba.size(), size_t{c.width} * 44 * 4);
    std::string path = (golden_dir() / c.file).string();
    // Any value turns updating on. The run then goes on to the comparison, so a new image is still
    // read back and checked.
    if (std::getenv("HARBRINE_UPDATE_GOLDEN")) {
      // The pixbuf borrows the bitmap's bytes and gets no function to free them, so bitmap must
      // outlive it.
      GdkPixbuf* out =
          gdk_pixbuf_new_from_data(bitmap.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(c.width),
                                   44, int(c.width) * 4, nullptr, nullptr);
      ASSERT_TRUE(gdk_pixbuf_save(out, path.c_str(), "png", nullptr, nullptr));
      g_object_unref(out);
    }
    GdkPixbuf* golden = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    ASSERT_NE(golden, nullptr);
    // The pixel loop takes its bounds from the case, not from the file, so a golden image of
    // another size has to stop the test here.
    ASSERT_EQ(gdk_pixbuf_get_width(golden), int(c.width));
    ASSERT_EQ(gdk_pixbuf_get_height(golden), 44);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(golden));
    const guint8* pixels = gdk_pixbuf_read_pixels(golden);
    // GdkPixbuf may pad its rows, so the golden image is indexed by its stride and the bitmap by
    // width * 4.
    int stride = gdk_pixbuf_get_rowstride(golden);
    // Counts bytes, not pixels: one wrong pixel can add up to 4.
    size_t differing = 0;
    for (int y = 0; y < 44; ++y)
      for (size_t x = 0; x < size_t{c.width} * 4; ++x)
        if (pixels[y * stride + x] != bitmap.rgba[(y * c.width * 4) + x]) ++differing;
    EXPECT_EQ(differing, 0u);
    g_object_unref(golden);
  }
  // The capsule's colour and the transparent corners.
  TrayBitmap idle = render_tray_icon(0, 0);
  // Byte 3 is the alpha of the top left pixel.
  EXPECT_EQ(idle.rgba[3], 0);
  // Row 22, column 2, at byte (22 * 48 + 2) * 4 = 4232: halfway down and just inside the left
  // edge, where the capsule is already opaque.
  const uint8_t* centre = &idle.rgba[(22 * 48 + 2) * 4];
  EXPECT_EQ(std::vector<uint8_t>(centre, centre + 4), (std::vector<uint8_t>{36, 42, 51, 255}));
}

ServiceStatus status(const std::string& id, ProcessStatus s) {
  ServiceStatus out;
  out.service_id = id;
  out.status = s;
  return out;
}

Project project(std::string id, std::string name) {
  Project p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

Service service(std::string id, std::string project_id, std::string name) {
  Service s;
  s.id = std::move(id);
  s.project_id = std::move(project_id);
  s.name = std::move(name);
  return s;
}

// Two services are always in p1, the given number in p2 and none in p3, so the total is the
// argument plus 2. The id "a:b:c" contains the separator that tray item ids use.
AppConfig config_with(size_t services_in_b) {
  AppConfig config;
  config.projects = {project("p1", "Web"), project("p2", "Idle one"), project("p3", "Empty")};
  config.services = {service("api", "p1", "API"), service("a:b:c", "p1", "Worker")};
  for (size_t i = 0; i < services_in_b; ++i)
    config.services.push_back(service("s" + std::to_string(i), "p2", "S"));
  return config;
}

TEST(TrayModel, ListsStatesSignatureAndCounts) {
  // s1 and later services get no status at all, which the model has to accept.
  std::map<std::string, ServiceStatus> statuses{{"api", status("api", ProcessStatus::Adopted)},
                                                {"a:b:c", status("a:b:c", ProcessStatus::Crashed)},
                                                {"s0", status("s0", ProcessStatus::Stopped)}};
  // 10 + 2 = 12 services still fit in the first list.
  TrayLists twelve = build_tray_lists(config_with(10), statuses);
  ASSERT_EQ(twelve.a.size(), 2u);  // the project without services is left out
  EXPECT_TRUE(twelve.b.empty());
  // An adopted process counts as running.
  EXPECT_EQ(twelve.a[0].services[0].state, TrayState::Running);
  EXPECT_EQ(twelve.a[1].services[0].state, TrayState::Idle);  // stopped counts as idle
  // One running (api) and one crashed (a:b:c). The stopped s0 and the services without a status
  // add to neither.
  EXPECT_EQ(tray_counts(twelve), (TrayCounts{1, 1}));

  // The thirteenth service brings the second list into use. The split falls between projects: Web
  // stays in a, and Idle one moves to b.
  TrayLists thirteen = build_tray_lists(config_with(11), statuses);
  ASSERT_EQ(thirteen.a.size(), 1u);
  ASSERT_EQ(thirteen.b.size(), 1u);
  EXPECT_EQ(thirteen.b[0].name, "Idle one");
  // The signature holds project names, service ids and states; nothing follows the "|" because
  // list b is empty.
  EXPECT_EQ(tray_menu_signature(build_tray_lists(config_with(1), statuses)),
            "Web[api=Running,a:b:c=Crashed];Idle one[s0=Idle]|");

  // A new service name alone keeps the signature; a new state changes it.
  AppConfig renamed = config_with(1);
  renamed.services[0].name = "Other";
  EXPECT_EQ(tray_menu_signature(build_tray_lists(renamed, statuses)),
            tray_menu_signature(build_tray_lists(config_with(1), statuses)));
  // The renamed config can be reused, since the check above showed that the name has no effect;
  // only the move from Running to Starting can make the difference.
  statuses["api"] = status("api", ProcessStatus::Starting);
  EXPECT_NE(tray_menu_signature(build_tray_lists(renamed, statuses)),
            "Web[api=Running,a:b:c=Crashed];Idle one[s0=Idle]|");
}

TEST(TrayModel, ItemIds) {
  // Only the first two colons separate fields; the rest is the service id, colons included.
  auto stop = parse_tray_item_id("svc:stop:a:b:c");
  EXPECT_EQ(stop.kind, TrayItemRequest::Kind::Service);
  EXPECT_EQ(stop.action, TrayMenuAction::Stop);
  EXPECT_EQ(stop.service_id, "a:b:c");
  EXPECT_EQ(parse_tray_item_id("tray-open").kind, TrayItemRequest::Kind::Open);
  EXPECT_EQ(parse_tray_item_id("tray-quit").kind, TrayItemRequest::Kind::Quit);
  // Among these are an unknown action, a missing service id, a wrong prefix, and a known id with
  // an extra character, so a match on the prefix alone is not enough.
  for (const char* bad : {"svc:kill:x", "svc:start", "other:start:x", "", "tray-open2"})
    EXPECT_EQ(parse_tray_item_id(bad).kind, TrayItemRequest::Kind::None) << bad;
}

TEST(Notices, Texts) {
  // The second member is the exit code; nullopt means that a signal ended the process.
  auto one = crash_notice_text({{"api", 1}});
  EXPECT_EQ(one.title, "api crashed");
  EXPECT_EQ(one.body, "Exited with code 1");
  EXPECT_EQ(crash_notice_text({{"api", std::nullopt}}).body, "Terminated by signal");
  auto two = crash_notice_text({{"api", 1}, {"web", std::nullopt}});
  EXPECT_EQ(two.title, "2 services crashed");
  EXPECT_EQ(two.body, "api (exit 1), web (signal)");
  // The body names the first four services and counts the others: 6 - 4 = 2.
  auto six = crash_notice_text({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}});
  EXPECT_EQ(six.body, "a (exit 1), b (exit 2), c (exit 3), d (exit 4), and 2 more");
  // The count picks singular or plural wording, and in_tray picks how the user is told to quit.
  struct Case {
    size_t running;
    bool in_tray;
    const char* title;
    const char* body;
  };
  for (const Case& c : std::vector<Case>{
           {1, true, "Harbrine is still running in the system tray",
            "1 service is still running. Quit Harbrine from the system tray to stop it."},
           {3, true, "Harbrine is still running in the system tray",
            "3 services are still running. Quit Harbrine from the system tray to stop them."},
           // Minimised, with no tray to quit from.
           {1, false, "Harbrine is still running",
            "1 service is still running. Press Ctrl+Q in the Harbrine window to stop it."},
           {2, false, "Harbrine is still running",
            "2 services are still running. Press Ctrl+Q in the Harbrine window to stop them."},
       }) {
    NoticeText text = menu_bar_notice_text(c.running, c.in_tray);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.body, c.body);
  }
  NoticeText aside = config_set_aside_notice_text("config.json.x.corrupt");
  EXPECT_EQ(aside.title, "Harbrine could not read its settings");
  EXPECT_EQ(aside.body,
            "config.json was set aside as config.json.x.corrupt; a new configuration was started. "
            "Your projects are in that file.");
}

}  // namespace
}  // namespace harbrine
