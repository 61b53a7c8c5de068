// Go's time.Time text forms: String(), RFC 3339 (with and without
// nanoseconds) both ways, and the JSON form.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace kopa::gotext {

// Go's Time.String(): "2006-01-02 15:04:05.999999999 -0700 MST": "UTC" for
// UTC, the local zone's abbreviation for a local time ("+0000 UTC" where the
// local zone is UTC), and for a fixed offset its numeric form again, as Go
// prints an unnamed zone.
std::string FormatTimeString(const Time& t);
void AppendTimeString(std::string& out, const Time& t);

// Layout "2006-01-02T15:04:05Z07:00": "Z" for a zero offset, else ±hh:mm.
std::string FormatRFC3339(const Time& t);
// Layout "2006-01-02T15:04:05.999999999Z07:00": nanoseconds without trailing
// zeros, none at all when zero.
std::string FormatRFC3339Nano(const Time& t);
void AppendRFC3339Nano(std::string& out, const Time& t);

// Go's *time.ParseError.
class TimeParseError final : public ErrorNode {
 public:
  TimeParseError(std::string layout, std::string value, std::string layout_elem, std::string value_elem,
                 std::string message)
      : layout_(std::move(layout)),
        value_(std::move(value)),
        layout_elem_(std::move(layout_elem)),
        value_elem_(std::move(value_elem)),
        message_(std::move(message)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*time.ParseError"; }

 private:
  std::string layout_, value_, layout_elem_, value_elem_, message_;
};

// Go's time.Parse(time.RFC3339, text): fractional seconds are accepted (after
// '.' or ','), "Z" reads as UTC and a numeric offset is kept.
Result<Time> ParseRFC3339(std::string_view text);

// Go's Time.MarshalJSON: the RFC 3339 form with nanoseconds, in quotes; years
// outside [0,9999] are an error.
Result<std::string> MarshalTimeJson(const Time& t);
// The same appended to out; out is unchanged on failure.
Error AppendTimeJson(std::string& out, const Time& t);
// Go's Time.UnmarshalJSON for text other than null: the quoted RFC 3339 form.
Result<Time> ParseTimeJson(std::string_view quoted);

}  // namespace kopa::gotext
