// Reading JSON requests by key: the one reader behind every command's arguments and every request record.
// Keys are matched exactly; a value of the wrong type is an error naming the key; a key repeated in one object is
// an error (a plain parse would silently keep the last one).
#pragma once

#include "json.h"
#include "result.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Limits of one request: its size, how deeply its arrays and objects nest (a deeper value would exhaust the stack
// of whatever walks it), and no NUL, neither as a byte nor as a \u0000 inside a string or key (a path cut short
// at a NUL names another file).
inline constexpr std::size_t kMaxRequestBytes = 16u << 20;
inline constexpr int kMaxRequestDepth = 128;

// Success when `text` keeps the limits above, else why it breaks them, found without parsing it (the NUL bytes and
// the nesting). Linear in the text, with no recursion.
cc::Status over_limits(std::string_view text);

// Parses exactly one JSON value within the limits above. A repeated key in any object, an escaped NUL in a string,
// trailing text or bad syntax fails with the reason.
cc::Result<cc::json> parse_strict(std::string_view text);

// A request record may also arrive as an array of its values in field order. This gives the object form (an object
// passes unchanged; anything else too, for the reader to refuse). An array longer than the record fails with the
// reason; a shorter one leaves the trailing keys missing.
cc::Result<cc::json> as_record(const cc::json &value, std::initializer_list<const char *> keys);

// How a JSON value is named in a type error: `string "abc"`, `integer 5`, `boolean true`, `null`, ...
std::string describe(const cc::json &value);

// Reads fields of one JSON object. The first failing read is remembered; later reads do nothing and answer empty
// values, so a caller reads every field in order and checks failed() once.
class Fields {
 public:
  // `object` may be anything: a non-object fails the first read.
  explicit Fields(const cc::json &object);

  bool boolean(const char *key);
  double number(const char *key);
  std::string str(const char *key);
  std::vector<std::string> strings(const char *key);
  cc::json object(const char *key);  // a nested record (an object, or an array in field order), still unread
  cc::json any(const char *key);     // any value, null included; only a missing key fails

  // Optional: a missing key or null reads as nullopt.
  std::optional<bool> opt_boolean(const char *key);
  std::optional<double> opt_number(const char *key);
  std::optional<std::string> opt_str(const char *key);
  // Whole numbers only (no fraction, no floating-point form), within the type's range.
  std::optional<int64_t> opt_i64(const char *key);
  std::optional<uint32_t> opt_u32(const char *key);

  bool failed() const { return !error_key_.empty() || !reason_.empty(); }
  const std::string &error_key() const { return error_key_; }  // the key that failed
  const std::string &reason() const { return reason_; }        // why, e.g. "missing required key on"

 private:
  const cc::json *find(const char *key, bool optional);
  bool fail(const char *key, std::string reason);
  bool wrong_type(const char *key, const cc::json &value, const char *expected);

  const cc::json &object_;
  std::string error_key_;
  std::string reason_;
};

}  // namespace core
