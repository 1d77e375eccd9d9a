/*
 * Turns a Retry-After value into a wait. The value is trimmed, then read as a plain number of
 * seconds if it is all digits, otherwise as a fixed-width HTTP date whose distance from the given
 * time is the wait. The date parser checks the shape before it cuts out fields, and the fields
 * before it converts them.
 */
#include <strings.h>
#include <time.h>

#include <array>
#include <string>

#include "internal/httpx/retry.h"

namespace fenwarde::httpx {

namespace {

// False for an empty string, and signs and inner blanks are refused as well.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Has no overflow check: callers must pass digits only, and few of them. The longest here is six.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": exactly this shape.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view v) {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test comes first, since it makes the fixed offsets below valid.
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[19] != ':' ||
      v[22] != ':' || v.substr(25) != " GMT")
    return std::nullopt;
  bool dayOK = false;
  // The weekday only has to be a known name; it isn't compared with the date.
  for (const char* d : days) dayOK = dayOK || v.substr(0, 3) == d;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (v.substr(8, 3) == months[static_cast<std::size_t>(i)]) month = i;
  }
  std::string_view day = v.substr(5, 2), year = v.substr(12, 4), hh = v.substr(17, 2), mm = v.substr(20, 2),
                   ss = v.substr(23, 2);
  if (!dayOK || month < 0 || !digits(day) || !digits(year) || !digits(hh) || !digits(mm) || !digits(ss))
    return std::nullopt;
  struct tm t {};
  t.tm_mday = number(day);
  t.tm_mon = month;
  // struct tm counts years from 1900, so 1994 is stored as 94.
  t.tm_year = number(year) - 1900;
  t.tm_hour = number(hh);
  t.tm_min = number(mm);
  t.tm_sec = number(ss);
  // Second 60 allows for a leap second. Day 31 passes for every month, and timegm carries the
  // excess over: 31 Feb 1994 becomes 3 Mar.
  if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  time_t secs = ::timegm(&t);
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (digits(value)) {
    // Anything beyond a day is as good as "much later".
    if (value.size() > 6) return std::chrono::milliseconds(std::chrono::hours(24));
    return std::chrono::seconds(number(value));
  }
  auto at = parseHTTPDate(value);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
}

}  // namespace fenwarde::httpx
