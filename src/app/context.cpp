/*
 * Builds the start-up context from two JSON texts linked into the program, the manifest and the
 * main window's capability. Each is parsed and must be an object before a member is looked up; the
 * manifest then fills names and window sizes, the capability fills the permission lists. The first
 * problem ends the build with an error naming it, so a caller gets a complete context or none. The
 * window icon is drawn in code, not loaded.
 */
#include <cstdint>
#include <string_view>

#include "app/application.h"
#include "core/json.h"
#include "shell/page_bridge.h"

extern const unsigned char harbrine_manifest[];
extern const std::size_t harbrine_manifest_size;
extern const unsigned char harbrine_main_capability[];
extern const std::size_t harbrine_main_capability_size;

namespace harbrine {

namespace {

// The length comes from the linked size symbol, so the bytes need no terminating zero. A parse
// error and a non-object give the same message, which names only the document.
Result<json::Value> read_embedded(const unsigned char* data, size_t size, std::string_view what) {
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), 16);
  if (!parsed || !parsed.value().is_object())
    return fail("the embedded " + std::string(what) + " is not a JSON object");
  return std::move(parsed).value();
}

Result<std::string> text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return fail("the manifest has no text " + std::string(key));
  return m->as_string();
}

// Takes only the parser's Unsigned kind: a number stored as any other kind is refused like a
// missing one.
Result<int> int_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || m->kind() != json::Kind::Unsigned)
    return fail("the manifest has no number " + std::string(key));
  return static_cast<int>(m->as_unsigned());
}

// A placeholder window icon until the product mark exists as an image: the
// mark's ink on a near-black rounded square.
std::vector<uint8_t> placeholder_icon(int size) {
  // Zero fill makes every pixel transparent, so the corner pixels skipped below need no write.
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      // Distances to the nearest side edges, so one test rounds all four corners with radius 4.
      // Pixel (1,1) gives 9 + 9 = 18 > 16 and is cut; (2,1) gives 4 + 9 = 13 and stays.
      int dx = std::min(x, size - 1 - x), dy = std::min(y, size - 1 - y);
      bool corner = dx < 4 && dy < 4 && (4 - dx) * (4 - dx) + (4 - dy) * (4 - dy) > 16;
      if (corner) continue;
      // Fixed coordinates meant for a 32-pixel icon: a 12 by 12 square above a bar 20 wide and 3
      // high, both centred across the width.
      bool ink = x >= 10 && x < 22 && y >= 8 && y < 20;
      bool rim = x >= 6 && x < 26 && y >= 22 && y < 25;
      p[0] = ink ? 255 : rim ? 228 : 8;
      p[1] = ink ? 144 : rim ? 232 : 9;
      p[2] = ink ? 82 : rim ? 238 : 12;
      p[3] = 255;
    }
  return rgba;
}

}  // namespace

Result<AppContext> build_app_context(EmbeddedAssetSet assets) {
  auto manifest = read_embedded(harbrine_manifest, harbrine_manifest_size, "manifest");
  if (!manifest) return fail(manifest.error());
  auto capability =
      read_embedded(harbrine_main_capability, harbrine_main_capability_size, "capability");
  if (!capability) return fail(capability.error());
  const json::Value& m = manifest.value();
  const json::Value* window = m.find("window");
  if (!window || !window->is_object()) return fail("the manifest has no window");

  AppContext context;
  gtk::ShellSettings& s = context.shell;
  // All nine members are read before any is checked. The loop below reports the first failure in
  // this order, and only after it may value() be called on them.
  auto name = text_at(m, "productName");
  auto version = text_at(m, "version");
  auto identifier = text_at(m, "identifier");
  auto label = text_at(*window, "label");
  auto title = text_at(*window, "title");
  auto width = int_at(*window, "width");
  auto height = int_at(*window, "height");
  auto min_width = int_at(*window, "minWidth");
  auto min_height = int_at(*window, "minHeight");
  for (const std::string* error :
       {name ? nullptr : &name.error(), version ? nullptr : &version.error(),
        identifier ? nullptr : &identifier.error(), label ? nullptr : &label.error(),
        title ? nullptr : &title.error(), width ? nullptr : &width.error(),
        height ? nullptr : &height.error(), min_width ? nullptr : &min_width.error(),
        min_height ? nullptr : &min_height.error()})
    if (error) return fail(*error);
  s.product_name = name.value();
  s.version = version.value();
  s.identifier = identifier.value();
  s.window = {label.value(),  title.value(),     width.value(),
              height.value(), min_width.value(), min_height.value()};
  s.assets = std::move(assets);

  const json::Value& c = capability.value();
  // An empty list is accepted, a missing one is not.
  for (const char* key : {"permissions", "windows", "openUrlScope"}) {
    const json::Value* list = c.find(key);
    if (!list || !list->is_array()) return fail(std::string("the capability has no list ") + key);
    for (const json::Value& item : list->as_array()) {
      if (!item.is_string())
        return fail(std::string("the capability's ") + key + " holds a non-text");
      // key is a char pointer; the string_view makes this compare text instead of addresses.
      if (std::string_view(key) == "permissions")
        s.permissions.granted.insert(item.as_string());
      else if (std::string_view(key) == "windows")
        s.permissions.windows.push_back(item.as_string());
      else
        s.permissions.url_scope.push_back(item.as_string());
    }
  }
  // Must agree with the pixel buffer: 32 * 32 * 4 = 4096 bytes.
  s.icon_size = 32;
  s.icon_rgba = placeholder_icon(32);
  context.identifier = s.identifier;
  context.version = s.version;
  return context;
}

}  // namespace harbrine
