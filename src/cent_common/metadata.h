// The user's metadata of an instance: text keys with text, number or boolean
// values (numbers as JSON reads them, double-precision).
#pragma once

#include <map>
#include <string>

#include "platform/base/error.h"
#include "platform/gob/any.h"

namespace kopa::cent_common {

// Go's map[string]interface{}; values travel as "string", "float64", "bool".
using InstanceMetadata = std::map<std::string, gob::Any>;

InstanceMetadata CreateInstanceMetadata();

// No error when every value is a text, a number or a boolean; otherwise
// "invalid metadata value <value> for key <key>. Only strings, booleans and
// numbers allowed" for the first offending entry in key order.
Error ValidateMetadata(const InstanceMetadata& metadata);

// Applies incoming entries: an empty text removes the key, any other value
// sets it.
void MergeMetadata(InstanceMetadata& metadata, const InstanceMetadata& incoming);

}  // namespace kopa::cent_common
