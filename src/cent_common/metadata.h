// The user's metadata of an instance: text keys with text, number or boolean
// values, as the REST API reads them from JSON.
#pragma once

#include <map>
#include <string>

#include "platform/base/error.h"
#include "platform/gotext/json.h"

namespace kopa::cent_common {

// Go's map[string]interface{}: in the typed stream the values travel as
// "string", "float64" and "bool".
using InstanceMetadata = std::map<std::string, gotext::JsonValue>;

InstanceMetadata CreateInstanceMetadata();

// No error when every value is a text, a number or a boolean; otherwise
// "invalid metadata value <value> for key <key>. Only strings, booleans and
// numbers allowed" for the first offending entry in key order, the value in
// Go's default print form (<nil>, [1 a], map[k:v]).
Error ValidateMetadata(const InstanceMetadata& metadata);

// Applies incoming entries: an empty text removes the key, any other value
// sets it.
void MergeMetadata(InstanceMetadata& metadata, const InstanceMetadata& incoming);

}  // namespace kopa::cent_common
