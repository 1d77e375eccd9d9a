/*
 * Turns JSON answers into typed records and escapes text for URLs, environment names and the
 * window-closing body. A public decoder parses the body, strictly or up to the first value, checks
 * the top-level kind, then runs typed getters over the members in a fixed order. Getters write
 * only on success and the first error is returned at once, so defaults survive missing members and
 * a failed decoding hands no half-filled record to the caller. The URL escapers work on bytes,
 * while the sanitiser decodes UTF-8 first.
 */
#include "internal/kestova/decode.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/core/text.h"

namespace fenwarde::api {
namespace {

using json = nlohmann::json;

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "null";
  }
}

Error mistyped(const json& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + kindOf(v) + " into field \"" + std::string(field) + "\" of type " +
               std::string(type));
}

// The member, or null when it is missing.
const json& member(const json& obj, const char* key) {
  // Callers hold a reference to the result, so the shared null has to outlive the call; other
  // results point into obj and live only as long as it does.
  static const json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

Error getText(const json& obj, const char* key, std::string& out) {
  const json& v = member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_string()) return mistyped(v, key, "string");
  out = v.get<std::string>();
  return Error();
}

Error getBool(const json& obj, const char* key, bool& out) {
  const json& v = member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return mistyped(v, key, "bool");
  out = v.get<bool>();
  return Error();
}

Error getInt64(const json& obj, const char* key, std::int64_t& out) {
  const json& v = member(obj, key);
  if (v.is_null()) return Error();
  // The library counts unsigned numbers as integers too, and its parser stores non-negative ones
  // as unsigned, so a parsed -1 takes this branch while 400 goes to the next.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return Error();
  }
  // Compared as unsigned before the cast, so the value cannot wrap: 9223372036854775807 is
  // accepted, 9223372036854775808 falls through to the error, as do floats such as 4.5.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return Error();
  }
  return mistyped(v, key, "int64");
}

// An object member that decodes into a record: null or missing leaves it
// absent, anything but an object fails.
template <typename T, typename F>
Error getRecord(const json& obj, const char* key, const char* type, std::optional<T>& out, F decode) {
  const json& v = member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_object()) return mistyped(v, key, type);
  // Decoded into a local first, so out stays absent when a nested member fails. An empty object
  // still makes out present, with default members.
  T rec{};
  if (Error e = decode(v, rec)) return e;
  out = std::move(rec);
  return Error();
}

Error checkTop(const json& v, const char* type) {
  if (v.is_null() || v.is_object()) return Error();
  return Error("json: cannot unmarshal " + kindOf(v) + " into value of type " + type);
}

std::string parseErrorText(const std::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
  }
  return "json: " + what;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The whole body as one JSON value, nothing after it but white space.
Result<json> parseWhole(std::string_view body) {
  // Caught ahead of the parser so that a blank body has a fixed message; parseFirst uses a
  // different one, "EOF".
  if (blank(body)) return Fail(Error("unexpected end of JSON input"));
  try {
    // parse throws on bad syntax and also on text after the value; the handler turns both into an
    // Error.
    return json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return Fail(Error(parseErrorText(e)));
  }
}

// The first JSON value of the body; the rest is not read.
Result<json> parseFirst(std::string_view body) {
  if (blank(body)) return Fail(Error("EOF"));
  try {
    // Reading through a stream stops after one value: {"a":1} junk gives {"a":1}, where
    // json::parse would throw.
    std::istringstream in{std::string(body)};
    json v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return Fail(Error(parseErrorText(e)));
  }
}

template <typename T, typename F>
Result<KestovaAPIResponse<T>> decodeEnvelope(const json& v, const char* type, F decodeData) {
  if (Error e = checkTop(v, type)) return Fail(e);
  KestovaAPIResponse<T> out;
  if (v.is_null()) return out;
  // The order here decides which error is reported when several members are mistyped: status wins
  // over data even if data comes first in the body.
  if (Error e = getInt64(v, "status", out.Status)) return Fail(e);
  if (Error e = getBool(v, "success", out.Success)) return Fail(e);
  // decodeData gets the whole envelope, not the data member, so that a plain text payload and a
  // record can share this function.
  if (Error e = decodeData(v, out.Data)) return Fail(e);
  if (Error e = getText(v, "message", out.Message)) return Fail(e);
  if (Error e = getText(v, "resolution", out.Resolution)) return Fail(e);
  if (Error e = getText(v, "error_text", out.ErrorText)) return Fail(e);
  return out;
}

Error decodeLinux(const json& v, LinuxWindowDetails& out) {
  if (Error e = getText(v, "fenwarde_tag", out.FenwardeTag)) return e;
  return getBool(v, "needs_reboot", out.NeedsReboot);
}

Error decodeWindow(const json& v, ServiceWindow& out) {
  if (Error e = getBool(v, "is_window_open", out.IsWindowOpen)) return e;
  if (Error e = getBool(v, "does_window_exist", out.DoesWindowExist)) return e;
  if (Error e = getText(v, "window_type", out.WindowType)) return e;
  if (Error e = getText(v, "timezone", out.Timezone)) return e;
  if (Error e = getText(v, "next_window_local_start_time", out.NextWindowLocalStartTime)) return e;
  return getRecord(v, "linux", "LinuxWindowDetails", out.Linux, decodeLinux);
}

Error decodeFenwarde(const json& v, FenwardeSettings& out) {
  if (Error e = getText(v, "prometheus_url", out.PrometheusURL)) return e;
  return getText(v, "puppetserver_url", out.PuppetserverURL);
}

Error decodeSettings(const json& v, CustomerSettings& out) {
  if (Error e = getText(v, "customer_id", out.CustomerID)) return e;
  return getRecord(v, "fenwarde", "FenwardeSettings", out.Fenwarde, decodeFenwarde);
}

Error decodeEnvironment(const json& v, ServerEnvironment& out) {
  if (Error e = getText(v, "certname", out.Certname)) return e;
  return getText(v, "environment", out.Environment);
}

// The "data" member as a sub-record.
template <typename T, typename F>
auto dataRecord(const char* type, F decode) {
  // Captured by value, since the lambda is used after dataRecord has returned; the text behind
  // type must live as long, which string literals do.
  return [type, decode](const json& obj, T& out) -> Error {
    const json& v = member(obj, "data");
    if (v.is_null()) return Error();
    if (!v.is_object()) return mistyped(v, "data", type);
    return decode(v, out);
  };
}

constexpr char kHex[] = "0123456789ABCDEF";

// Takes unsigned char so that the two halves give indexes 0 to 15: 0xC3 splits into 12 and 3 and
// appends "%C3".
void appendPct(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

Result<KestovaAPIResponse<std::string>> decodeTextEnvelope(std::string_view body) {
  auto v = parseWhole(body);
  if (!v) return Fail(v.error());
  return decodeEnvelope<std::string>(*v, "KestovaAPIResponse[string]",
                                     [](const json& obj, std::string& out) { return getText(obj, "data", out); });
}

Result<ServiceWindowResponse> decodeServiceWindowResponse(std::string_view body) {
  auto v = parseWhole(body);
  if (!v) return Fail(v.error());
  if (Error e = checkTop(*v, "ServiceWindowResponse")) return Fail(e);
  ServiceWindowResponse out;
  if (v->is_null()) return out;
  if (Error e = dataRecord<ServiceWindow>("ServiceWindow", decodeWindow)(*v, out.Data)) return Fail(e);
  return out;
}

Result<KestovaAPIResponse<CustomerSettings>> decodeCustomerSettingsEnvelope(std::string_view body) {
  auto v = parseFirst(body);
  if (!v) return Fail(v.error());
  return decodeEnvelope<CustomerSettings>(*v, "KestovaAPIResponse[CustomerSettings]",
                                          dataRecord<CustomerSettings>("CustomerSettings", decodeSettings));
}

Result<KestovaAPIResponse<ServerEnvironment>> decodeServerEnvironmentEnvelope(std::string_view body) {
  auto v = parseFirst(body);
  if (!v) return Fail(v.error());
  return decodeEnvelope<ServerEnvironment>(*v, "KestovaAPIResponse[ServerEnvironment]",
                                           dataRecord<ServerEnvironment>("ServerEnvironment", decodeEnvironment));
}

std::string ServiceWindow::PuppetEnvironment() const {
  // The type is compared exactly, so "Automatic" gives the empty string, just like a window
  // without a linux record.
  if (WindowType != "automatic" || !Linux) return "";
  return sanitizePuppetEnvironment(Linux->FenwardeTag);
}

std::string PuppetEnvironment(const ServiceWindow* window) {
  return window == nullptr ? "" : window->PuppetEnvironment();
}

std::string sanitizePuppetEnvironment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::DecodeRune(s, i);
    // 0xFFFD lies outside the kept ranges, so an invalid byte ends up as an underscore whatever
    // value the decoder gave for it.
    char32_t c = r.valid ? r.value : 0xFFFD;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // Steps over the whole sequence, which is why the two bytes of "é" give one underscore.
    i += r.size;
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  // Room for the worst case, "%XX" for every byte, so the append does not have to grow the buffer.
  out.reserve(s.size() * 3);
  appendQueryEscaped(out, s);
  return out;
}

void appendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPct(out, c);
    }
  }
}

std::string escapePathSegment(std::string_view s) {
  // The loop below lets dots through, so these two are handled first. Only an exact match counts:
  // "..a" stays as it is.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The range up to 0x20 includes the space, which becomes "%20" here and not "+" as in a query.
    if (c == '/' || c == '?' || c == '#' || c == '%' || c <= 0x20 || c >= 0x7f) {
      appendPct(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string closeWindowBody(std::string_view comments) { return "{\"comments\": " + text::Quote(comments) + "}"; }

}  // namespace fenwarde::api
