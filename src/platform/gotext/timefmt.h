// Go's time.Time text forms.
#pragma once

#include <string>

#include "platform/base/time.h"

namespace kopa::gotext {

// Go's Time.String(): "2006-01-02 15:04:05.999999999 -0700 -0700", or
// "... +0000 UTC" for UTC. Our times carry no zone abbreviation, so a fixed
// offset prints its numeric form twice, as Go does for an unnamed zone.
std::string FormatTimeString(const Time& t);
void AppendTimeString(std::string& out, const Time& t);

}  // namespace kopa::gotext
