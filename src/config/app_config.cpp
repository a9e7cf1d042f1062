/*
 * Converts the configuration between parsed JSON and AppConfig. Reading is driven by two field
 * tables that pair each key with the function storing its value; writing is spelled out by hand in
 * three functions, which differ in key order and number form. Enumerations go both ways through
 * word arrays indexed by the enumerator's value. A new member therefore needs a table entry, a
 * line in each of the three writers and a new count in the "with N elements" text.
 */
#include "config/app_config.h"

#include <cmath>
#include <limits>

#include "config/struct_reader.h"

namespace harbrine {
namespace {

using config_read::assign;
using config_read::Field;
using config_read::read_bool;
using config_read::read_optional_string;
using config_read::read_string;
using json::Value;

// Lenient enumeration: a wire word, or an object whose single member names
// the variant and holds null; anything else is the default, never an error.
template <class E, size_t N>
E read_lenient(const Value& v, const char* const (&words)[N]) {
  // Stays null for a shape that cannot name a variant, such as a number or an object of two
  // members, and the default is then returned.
  const std::string* word = nullptr;
  if (v.is_string()) {
    word = &v.as_string();
  } else if (v.is_object()) {
    auto members = json::sorted_members(v.as_object());
    if (members.size() == 1 && members[0]->value.is_null()) word = &members[0]->key;
  }
  if (word) {
    for (size_t i = 0; i < N; ++i) {
      // The position of the word is the enumerator's value: "dark" is at index 2 of kFlavours and
      // gives Flavour::Dark.
      if (*word == words[i]) return static_cast<E>(i);
    }
  }
  // Value 0 is the default (System, En or Tiles), so the default enumerator has to stay first in
  // its enum.
  return static_cast<E>(0);
}

// Each array follows the declaration order of its enum. Reordering one without the other would
// change the meaning of stored words and the words written.
constexpr const char* kFlavours[] = {"system", "light", "dark"};
constexpr const char* kLanguages[] = {"en", "th"};
constexpr const char* kProjectViews[] = {"tiles", "list"};

// Any JSON number, converted to single precision. A number outside the
// finite single-precision range is refused rather than kept as infinity,
// which could never be written back.
std::string read_text_scale(DisplayPrefs& d, const Value& v) {
  if (!v.is_number()) return config_read::invalid_type(v, "f32");
  const double wide = v.as_double();
  const float narrow = static_cast<float>(wide);
  // The test comes after narrowing because 1e39 is a finite double yet lies above the
  // single-precision maximum of about 3.4e38; testing `wide` would let it through.
  if (!std::isfinite(narrow)) return config_read::invalid_type(v, "f32");
  d.text_scale = narrow;
  // An empty string is success; a refusal returns its message and leaves text_scale as it was.
  return {};
}

// The lenient enumerations and check_view return an empty string in every case, so a bad word
// there cannot make the document unreadable, while text_scale can refuse its value.
constexpr Field<DisplayPrefs> kDisplayFields[] = {
    {"text_scale", {}, false, read_text_scale},
    {"flavour", {}, false,
     [](DisplayPrefs& d, const Value& v) {
       d.flavour = read_lenient<Flavour>(v, kFlavours);
       return std::string();
     }},
    {"language", {}, false,
     [](DisplayPrefs& d, const Value& v) {
       d.language = read_lenient<Language>(v, kLanguages);
       return std::string();
     }},
    {"check_view", {}, false,
     [](DisplayPrefs& d, const Value& v) {
       if (v.is_null()) {
         d.check_view.reset();
       } else {
         // The value is kept as a JSON tree without looking at its shape. The input is const, so
         // normalizing works on a copy.
         Value copy = v;
         config_read::normalize_stored(copy);
         d.check_view = std::move(copy);
       }
       return std::string();
     }},
    {"project_view", {}, false,
     [](DisplayPrefs& d, const Value& v) {
       d.project_view = read_lenient<ProjectView>(v, kProjectViews);
       return std::string();
     }},
    {"editor", {}, false,
     [](DisplayPrefs& d, const Value& v) { return assign(d.editor, v, read_string); }},
};

// The number of entries is repeated in read_app_config's "with 5 elements" text, and
// kDisplayFields has the same tie to its own count of 6.
constexpr Field<AppConfig> kAppConfigFields[] = {
    {"projects", "groups", false,
     [](AppConfig& c, const Value& v) { return assign(c.projects, v, deserialize_projects); }},
    {"services", {}, false,
     [](AppConfig& c, const Value& v) { return assign(c.services, v, deserialize_services); }},
    {"display", {}, false,
     [](AppConfig& c, const Value& v) { return assign(c.display, v, deserialize_display_prefs); }},
    {"last_project_id", {}, false,
     [](AppConfig& c, const Value& v) { return assign(c.last_project_id, v, read_optional_string); }},
    {"menu_bar_notice_sent", {}, false,
     [](AppConfig& c, const Value& v) { return assign(c.menu_bar_notice_sent, v, read_bool); }},
};

// An absent string is written as null, so its key is present in every form; check_view, by
// contrast, is left out when absent.
void write_optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s); else w.null();
}

}  // namespace

// The reverse of read_lenient. The index is not range-checked, so the value must be a declared
// enumerator.
const char* wire_word(Flavour f) { return kFlavours[static_cast<size_t>(f)]; }
const char* wire_word(Language l) { return kLanguages[static_cast<size_t>(l)]; }
const char* wire_word(ProjectView v) { return kProjectViews[static_cast<size_t>(v)]; }

Result<DisplayPrefs> deserialize_display_prefs(const Value& v) {
  return config_read::read_struct<DisplayPrefs>(v, kDisplayFields, "struct DisplayPrefs",
                                                "struct DisplayPrefs with 6 elements");
}

Result<AppConfig> read_app_config(const Value& v) {
  return config_read::read_struct<AppConfig>(v, kAppConfigFields, "struct AppConfig",
                                             "struct AppConfig with 5 elements");
}

// The byte order of keys comes from the order of these statements, in the nested display object
// too, so a new key has to be inserted at its sorted place.
Status write_app_config_members(json::Writer& w, const AppConfig& c, bool with_menu_bar_notice) {
  const auto& d = c.display;
  // Checked before the first key goes out, so a refusal leaves the caller's writer untouched.
  if (!std::isfinite(d.text_scale)) return fail("text_scale is not a finite number");
  w.key("display");
  w.begin_object();
  if (d.check_view) {
    w.key("check_view");
    w.value(*d.check_view, true);
  }
  w.key("editor"); w.string(d.editor);
  w.key("flavour"); w.string(wire_word(d.flavour));
  w.key("language"); w.string(wire_word(d.language));
  w.key("project_view"); w.string(wire_word(d.project_view));
  w.key("text_scale"); w.number(static_cast<double>(d.text_scale));
  w.end_object();
  w.key("last_project_id"); write_optional_string(w, c.last_project_id);
  if (with_menu_bar_notice) {
    w.key("menu_bar_notice_sent");
    w.boolean(c.menu_bar_notice_sent);
  }
  w.key("projects");
  w.begin_array();
  for (const auto& p : c.projects) write_project(w, p, true);
  w.end_array();
  w.key("services");
  w.begin_array();
  for (const auto& s : c.services) write_service(w, s, true);
  w.end_array();
  return {};
}

// Members are put in declaration order, unlike write_app_config_members, and text_scale is widened
// to double as it is there.
Result<Value> app_config_to_value(const AppConfig& c) {
  const auto& d = c.display;
  if (!std::isfinite(d.text_scale)) return fail("text_scale is not a finite number");
  Value o = Value::object();
  json::Array projects;
  projects.reserve(c.projects.size());
  for (const auto& p : c.projects) projects.push_back(project_to_value(p));
  o.put("projects", Value(std::move(projects)));
  json::Array services;
  services.reserve(c.services.size());
  for (const auto& s : c.services) services.push_back(service_to_value(s));
  o.put("services", Value(std::move(services)));
  Value display = Value::object();
  display.put("text_scale", static_cast<double>(d.text_scale));
  display.put("flavour", wire_word(d.flavour));
  display.put("language", wire_word(d.language));
  if (d.check_view) display.put("check_view", *d.check_view);
  display.put("project_view", wire_word(d.project_view));
  display.put("editor", d.editor);
  o.put("display", std::move(display));
  o.put("last_project_id", c.last_project_id ? Value(*c.last_project_id) : Value());
  o.put("menu_bar_notice_sent", c.menu_bar_notice_sent);
  return o;
}

std::string serialize_app_config(const AppConfig& c) {
  std::string out;
  // Only a starting capacity: two projects and three services reserve 256 + 512 * 5 = 2816 bytes,
  // and a longer text still grows the string.
  out.reserve(256 + 512 * (c.projects.size() + c.services.size()));
  json::Writer w(out);
  w.begin_object();
  w.key("projects");
  w.begin_array();
  for (const auto& p : c.projects) write_project(w, p, false);
  w.end_array();
  w.key("services");
  w.begin_array();
  for (const auto& s : c.services) write_service(w, s, false);
  w.end_array();
  const auto& d = c.display;
  w.key("display");
  w.begin_object();
  w.key("text_scale");
  // Formatted from the float itself, because going through double would print 1.1 with its widened
  // digits. This function has no way to report failure, and JSON has no infinity or NaN, so such a
  // value becomes null.
  if (std::isfinite(d.text_scale)) w.number_text(json::format_float(d.text_scale)); else w.null();
  w.key("flavour"); w.string(wire_word(d.flavour));
  w.key("language"); w.string(wire_word(d.language));
  if (d.check_view) {
    w.key("check_view");
    w.value(*d.check_view, true);
  }
  w.key("project_view"); w.string(wire_word(d.project_view));
  w.key("editor"); w.string(d.editor);
  w.end_object();
  w.key("last_project_id"); write_optional_string(w, c.last_project_id);
  w.key("menu_bar_notice_sent"); w.boolean(c.menu_bar_notice_sent);
  w.end_object();
  return out;
}

}  // namespace harbrine
