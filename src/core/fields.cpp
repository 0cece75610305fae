/*
 * Checks and reads JSON request bodies. over_limits bounds size, NUL bytes and nesting before any
 * parse. parse_strict then parses once, rejecting duplicate keys and NUL characters, and Fields
 * pulls typed values out of the resulting object. A Fields keeps only its first failure: once a
 * lookup fails, every later one returns its empty default without overwriting the recorded key and
 * reason, so a caller can read all its fields and check failed() once. as_record lets a short
 * array stand in for an object.
 */
#include "core/fields.h"

#include "json_depth.h"

#include <limits>
#include <unordered_set>

namespace core {

cc::Status over_limits(std::string_view text) {
  // Size is checked first, so the NUL search and the depth scan only ever run on bounded text.
  if (text.size() > kMaxRequestBytes)
    return cc::fail("request larger than " + std::to_string(kMaxRequestBytes) + " bytes");
  if (text.find('\0') != std::string_view::npos) return cc::fail("NUL byte in request");
  if (cc::json_depth(text) > static_cast<std::size_t>(kMaxRequestDepth))
    return cc::fail("nested deeper than " + std::to_string(kMaxRequestDepth) + " levels");
  return {};
}

cc::Result<cc::json> parse_strict(std::string_view text) {
  if (cc::Status within = over_limits(text); !within) return within.failure();
  // One set of seen keys per open object; the callback sees keys in document order.
  std::vector<std::unordered_set<std::string>> open;
  std::string duplicate;
  bool nul = false;
  // Returning true keeps every element, so the callback only observes. Arrays push no set, so each
  // object inside an array still gets its own set.
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (parsed.get_ref<const std::string &>().find('\0') != std::string::npos) nul = true;
        // Only the first duplicate is named. For example, {"a":1,"b":{"a":2},"a":3} reports `a`
        // from the outer object; the inner `a` lives in its own set.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      case nlohmann::json::parse_event_t::value:
        if (parsed.is_string() && parsed.get_ref<const std::string &>().find('\0') != std::string::npos) nul = true;
        break;
      default:
        break;
    }
    return true;
  };
  cc::json value = cc::parse_json(text, callback);
  // A parse failure takes precedence over NUL and duplicate findings, which are reported in that
  // order.
  if (value.is_discarded()) return cc::fail("not one JSON value");
  if (nul) return cc::fail("NUL character in a string");
  if (!duplicate.empty()) return cc::fail("duplicate field `" + duplicate + "`");
  return value;
}

std::string describe(const cc::json &value) {
  switch (value.type()) {
    case cc::json::value_t::null: return "null";
    case cc::json::value_t::boolean: return std::string("boolean ") + (value.get<bool>() ? "true" : "false");
    case cc::json::value_t::number_integer:
    case cc::json::value_t::number_unsigned: return "integer " + value.dump();
    case cc::json::value_t::number_float: return "floating point " + value.dump();
    case cc::json::value_t::string: return "string " + value.dump();
    case cc::json::value_t::array: return "sequence";
    case cc::json::value_t::object: return "map";
    // Any other type, such as binary or discarded values, is described as bytes.
    default: return "bytes";
  }
}

Fields::Fields(const cc::json &object) : object_(object) {}

bool Fields::fail(const char *key, std::string reason) {
  error_key_ = key;
  reason_ = std::move(reason);
  return false;
}

bool Fields::wrong_type(const char *key, const cc::json &value, const char *expected) {
  return fail(key, "invalid type: " + describe(value) + ", expected " + expected);
}

const cc::json *Fields::find(const char *key, bool optional) {
  // An earlier failure returns here, so the first recorded key and reason are never overwritten.
  if (failed()) return nullptr;
  if (!object_.is_object()) {
    fail(key, "expected a JSON object, found " + describe(object_));
    return nullptr;
  }
  auto it = object_.find(key);
  // For optional lookups an explicit null counts as absent. A required key holding null is
  // returned and then fails its type check as "invalid type: null".
  if (it == object_.end() || (optional && it->is_null())) {
    if (!optional) fail(key, std::string("missing required key ") + key);
    return nullptr;
  }
  return &*it;
}

bool Fields::boolean(const char *key) {
  const cc::json *v = find(key, false);
  if (!v) return false;
  if (!v->is_boolean()) return wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

double Fields::number(const char *key) {
  const cc::json *v = find(key, false);
  if (!v) return 0;
  // The comma operator records the failure and still returns the type's default.
  if (!v->is_number()) return wrong_type(key, *v, "a number"), 0;
  return v->get<double>();
}

std::string Fields::str(const char *key) {
  const cc::json *v = find(key, false);
  if (!v) return {};
  if (!v->is_string()) return wrong_type(key, *v, "a string"), std::string();
  return v->get<std::string>();
}

std::vector<std::string> Fields::strings(const char *key) {
  const cc::json *v = find(key, false);
  if (!v) return {};
  if (!v->is_array()) return wrong_type(key, *v, "a sequence of strings"), std::vector<std::string>();
  std::vector<std::string> out;
  for (const auto &item : *v) {
    if (!item.is_string()) return wrong_type(key, item, "a string"), std::vector<std::string>();
    out.push_back(item.get<std::string>());
  }
  return out;
}

cc::json Fields::object(const char *key) {
  const cc::json *v = find(key, false);
  if (!v) return nullptr;
  // Arrays are accepted as well as objects.
  if (!v->is_object() && !v->is_array()) return wrong_type(key, *v, "a map"), cc::json(nullptr);
  return *v;
}

cc::json Fields::any(const char *key) {
  const cc::json *v = find(key, false);
  return v ? *v : cc::json(nullptr);
}

std::optional<bool> Fields::opt_boolean(const char *key) {
  const cc::json *v = find(key, true);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return wrong_type(key, *v, "a boolean"), std::nullopt;
  return v->get<bool>();
}

std::optional<double> Fields::opt_number(const char *key) {
  const cc::json *v = find(key, true);
  if (!v) return std::nullopt;
  if (!v->is_number()) return wrong_type(key, *v, "a number"), std::nullopt;
  return v->get<double>();
}

std::optional<std::string> Fields::opt_str(const char *key) {
  const cc::json *v = find(key, true);
  if (!v) return std::nullopt;
  if (!v->is_string()) return wrong_type(key, *v, "a string"), std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> Fields::opt_i64(const char *key) {
  const cc::json *v = find(key, true);
  if (!v) return std::nullopt;
  // Unsigned values above the int64 maximum, such as 9223372036854775808, fall through to the i64
  // type error, and so do floats.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return int64_t(v->get<uint64_t>());
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  return wrong_type(key, *v, "i64"), std::nullopt;
}

std::optional<uint32_t> Fields::opt_u32(const char *key) {
  const cc::json *v = find(key, true);
  if (!v) return std::nullopt;
  // Only 0..4294967295 fits. 4294967296, -1 or 1.5 fail with an "invalid value" reason rather than
  // the type wording.
  const bool fits = v->is_number_integer() && (v->is_number_unsigned() ? v->get<uint64_t>() <= UINT32_MAX
                                                                      : v->get<int64_t>() >= 0 &&
                                                                            v->get<int64_t>() <= int64_t(UINT32_MAX));
  if (!fits) {
    fail(key, "invalid value: " + describe(*v) + ", expected an unsigned 32-bit integer");
    return std::nullopt;
  }
  // get<uint64_t> is exact here because `fits` excludes negatives.
  return uint32_t(v->get<uint64_t>());
}

cc::Result<cc::json> as_record(const cc::json &value, std::initializer_list<const char *> keys) {
  // Non-arrays are returned unchanged, left to the caller's own checks.
  if (!value.is_array()) return value;
  if (value.size() > keys.size())
    return cc::fail("invalid length " + std::to_string(value.size()) + ", expected a record of " +
                    std::to_string(keys.size()) + " fields");
  cc::json object = cc::json::object();
  auto key = keys.begin();
  // Items map to keys in order. A shorter array leaves the trailing keys absent: keys {a, b, c}
  // with [1, 2] give {"a":1,"b":2}.
  for (const auto &item : value) object[*key++] = item;
  return object;
}

}  // namespace core
