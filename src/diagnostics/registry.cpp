/*
 * Decides whether an event may enter the journal, using rules read from a JSON document embedded
 * in the program. The first lookup parses the document and lays it out as one rule per event kind,
 * indexed by the enum value; later checks only read that table. An event must pass the general
 * limits, carry a scope its kind calls for, use only allowed scopes, and hold the required facts
 * with values of the right type. A malformed registry ends in fatal instead of yielding a partial
 * table.
 */
#include "diagnostics/registry.h"

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/fatal.h"

extern const unsigned char harbrine_event_registry[];
extern const std::size_t harbrine_event_registry_size;

namespace harbrine {
namespace {

// Nothing matches no value, so a fact whose type name is unknown makes any event carrying it
// invalid.
enum class FactType { Words, I32, U32, U64, Bool, Port, Frames, Version, Nothing };

struct FactRule {
  std::string key;
  FactType type = FactType::Nothing;
  std::vector<std::string> words;
};

struct KindRule {
  // Eight bits, so ScopeKind values must stay below 8; value 2, for example, sets bit 4.
  uint8_t scopes = 0;           // bit per ScopeKind
  std::vector<FactRule> facts;  // ascending key order, as the document's object is sorted on load
  std::vector<std::string> required;
  // True for kinds the page may submit through frontend_event.
  bool frontend = false;
};

// The document plus the entries laid out for the check, which runs on every
// recorded event; both are built from the embedded text alone.
struct Registry {
  json::Value document;
  std::vector<std::string> frames;
  std::array<KindRule, kEventKindCount> kinds;
};

FactType type_named(const std::string& name) {
  if (name == "i32") return FactType::I32;
  if (name == "u32") return FactType::U32;
  if (name == "u64") return FactType::U64;
  if (name == "bool") return FactType::Bool;
  if (name == "port") return FactType::Port;
  if (name == "frames") return FactType::Frames;
  if (name == "version") return FactType::Version;
  return FactType::Nothing;
}

// Structural errors are fatal, and the code after each check relies on fatal not returning, as it
// dereferences the pointers just tested.
const Registry* load_event_registry() {
  std::string_view text(reinterpret_cast<const char*>(harbrine_event_registry),
                        harbrine_event_registry_size);
  auto parsed = json::parse(text, 128);
  if (!parsed) fatal("checked diagnostic registry");
  // Never destroyed: a writer left running past the exit may still look
  // kinds up.
  auto* r = new Registry{std::move(parsed).value(), {}, {}};
  const json::Value* frames = r->document.find("frames");
  if (frames == nullptr || !frames->is_array()) fatal("checked diagnostic registry");
  for (const auto& f : frames->as_array()) {
    if (f.is_string()) r->frames.push_back(f.as_string());
  }
  const json::Value* events = r->document.find("events");
  if (events == nullptr || !events->is_object()) fatal("checked diagnostic registry");
  // Goes through the enum, not the document: a new EventKind needs its entry in the embedded
  // registry, while an entry with no matching kind is ignored.
  for (size_t k = 0; k < kEventKindCount; ++k) {
    const json::Value* entry = events->find(event_kind_name(static_cast<EventKind>(k)));
    if (entry == nullptr || !entry->is_object()) fatal("checked diagnostic registry");
    KindRule& rule = r->kinds[k];
    const json::Value* scopes = entry->find("scopes");
    const json::Value* facts = entry->find("facts");
    const json::Value* required = entry->find("required");
    if (scopes == nullptr || !scopes->is_array() || facts == nullptr || !facts->is_object() ||
        required == nullptr || !required->is_array()) {
      fatal("checked diagnostic registry");
    }
    for (const auto& s : scopes->as_array()) {
      // Entries that are not strings or name no known scope set no bit. A kind left with no bits
      // accepts no event.
      if (!s.is_string()) continue;
      auto kind = scope_kind_from_name(s.as_string());
      if (kind) rule.scopes |= static_cast<uint8_t>(1u << static_cast<unsigned>(kind.value()));
    }
    // The sorted order is what Event::is_valid's merge walk depends on.
    for (const json::Member* m : json::sorted_members(facts->as_object())) {
      FactRule fr;
      fr.key = m->key;
      if (m->value.is_array()) {
        fr.type = FactType::Words;
        for (const auto& w : m->value.as_array()) {
          if (w.is_string()) fr.words.push_back(w.as_string());
        }
      } else if (m->value.is_string()) {
        fr.type = type_named(m->value.as_string());
      }
      rule.facts.push_back(std::move(fr));
    }
    for (const auto& q : required->as_array()) {
      // Fatal, unlike the skipped scopes and words: leaving out a required key would quietly
      // loosen the rule.
      if (!q.is_string()) fatal("checked diagnostic registry");
      rule.required.push_back(q.as_string());
    }
    const json::Value* frontend = entry->find("frontend");
    rule.frontend = frontend != nullptr && frontend->is_bool() && frontend->as_bool();
  }
  return r;
}

const Registry& registry() {
  // Initialised once, even if several threads arrive together; the table is not changed
  // afterwards, so reads need no lock.
  static const Registry* r = load_event_registry();
  return *r;
}

bool id_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// An unsigned value is tested against `hi` alone and a signed one against `lo` alone, which
// requires that Signed is used for negative numbers only. For I32, -2147483648 passes and
// -2147483649 does not; for U32, `lo` 0 refuses every negative.
bool int_in(const json::Value& v, int64_t lo, uint64_t hi) {
  if (v.kind() == json::Kind::Unsigned) return v.as_unsigned() <= hi;
  if (v.kind() == json::Kind::Signed) return v.as_signed() >= lo;
  return false;
}

bool fact_matches(const Registry& r, const FactRule& rule, const json::Value& v) {
  switch (rule.type) {
    case FactType::Words:
      if (!v.is_string()) return false;
      for (const auto& w : rule.words) {
        if (w == v.as_string()) return true;
      }
      return false;
    case FactType::I32:
      return int_in(v, std::numeric_limits<int32_t>::min(),
                    static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
    case FactType::U32:
      return int_in(v, 0, std::numeric_limits<uint32_t>::max());
    case FactType::U64:
      return v.kind() == json::Kind::Unsigned;
    case FactType::Bool:
      return v.is_bool();
    case FactType::Port:
      return v.kind() == json::Kind::Unsigned && v.as_unsigned() >= 1 && v.as_unsigned() <= 65535;
    case FactType::Frames: {
      // An empty list is accepted; a single unknown name refuses the whole fact.
      if (!v.is_array() || v.as_array().size() > 16) return false;
      for (const auto& f : v.as_array()) {
        if (!f.is_string()) return false;
        bool known = false;
        for (const auto& name : r.frames) known = known || name == f.as_string();
        if (!known) return false;
      }
      return true;
    }
    case FactType::Version:
      return v.is_string() && valid_version(v.as_string());
    case FactType::Nothing:
      return false;
  }
  return false;
}

// Asks for the scope that says what the event is about; the allowed set is a separate test in
// is_valid. A configuration event may name either the app or a project.
bool has_primary_scope(EventKind kind, const std::vector<Scope>& scopes) {
  auto any = [&](ScopeKind want) {
    for (const auto& s : scopes) {
      if (s.kind == want) return true;
    }
    return false;
  };
  switch (kind) {
    case EventKind::ServiceOperation:
    case EventKind::ServiceProcessState:
    case EventKind::ServiceStopEscalation:
    case EventKind::ServicePortConflict:
      return any(ScopeKind::Service);
    case EventKind::ActionOperation:
      return any(ScopeKind::Action);
    case EventKind::TerminalLifecycle:
    case EventKind::TerminalTransportError:
      return any(ScopeKind::Terminal);
    case EventKind::ConfigOperation:
      return any(ScopeKind::App) || any(ScopeKind::Project);
    default:
      return any(ScopeKind::App);
  }
}

}  // namespace

const json::Value& event_registry() { return registry().document; }

// Differs from the id alphabet by taking '+' but neither ':' nor '_'.
bool valid_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!id_byte(c)) return false;
  }
  return true;
}

bool frontend_kind(EventKind kind) { return registry().kinds[static_cast<size_t>(kind)].frontend; }

// The size limits come first, so the loops below run over at most 4 scopes and 8 facts.
bool Event::is_valid() const {
  if (v != 1) return false;
  if (scope.empty() || scope.size() > 4) return false;
  if (facts.size() > 8) return false;
  for (const auto& s : scope) {
    if (!valid_id(s.id)) return false;
    // The app scope has one fixed id, so the same scope cannot appear under different names.
    if (s.kind == ScopeKind::App && s.id != "app") return false;
  }
  if (run && !valid_id(*run)) return false;
  if (operation && !valid_id(*operation)) return false;
  if (!has_primary_scope(event, scope)) return false;
  const Registry& r = registry();
  const KindRule& rule = r.kinds[static_cast<size_t>(event)];
  for (const auto& s : scope) {
    if ((rule.scopes & (1u << static_cast<unsigned>(s.kind))) == 0) return false;
  }
  // Only presence is tested here; the value is checked in the walk below.
  for (const auto& key : rule.required) {
    if (facts.find(key) == facts.end()) return false;
  }
  // Both sides are in ascending key order: one merge walk.
  auto fr = rule.facts.begin();
  // `fr` only moves forward. With rules a, b, d, the facts a, d skip b and match; a fact c stops
  // at d and is refused as unknown.
  for (const auto& [key, value] : facts) {
    while (fr != rule.facts.end() && fr->key < key) ++fr;
    if (fr == rule.facts.end() || fr->key != key) return false;
    if (!fact_matches(r, *fr, value)) return false;
  }
  return true;
}

}  // namespace harbrine
