#include "cent_common/metadata.h"

#include "platform/gotext/print.h"

namespace kopa::cent_common {
namespace {

// Go's %v of what encoding/json decodes into an interface{}.
void AppendDefaultText(std::string& out, const gotext::JsonValue& v) {
  switch (v.type()) {
    case gotext::JsonValue::value_t::null:
      out += "<nil>";
      return;
    case gotext::JsonValue::value_t::boolean:
      out += gotext::Sprint(v.get<bool>());
      return;
    case gotext::JsonValue::value_t::number_integer:
    case gotext::JsonValue::value_t::number_unsigned:
    case gotext::JsonValue::value_t::number_float:
      out += gotext::Sprint(v.get<double>());  // JSON numbers are float64 in Go
      return;
    case gotext::JsonValue::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case gotext::JsonValue::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendDefaultText(out, e);
      }
      out += ']';
      return;
    }
    case gotext::JsonValue::value_t::object: {
      out += "map[";  // keys sorted, as fmt prints maps and as the value keeps them
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendDefaultText(out, e);
      }
      out += ']';
      return;
    }
    default:
      out += v.dump();
  }
}

bool Allowed(const gotext::JsonValue& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

}  // namespace

InstanceMetadata CreateInstanceMetadata() { return {}; }

Error ValidateMetadata(const InstanceMetadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (!Allowed(value)) {
      std::string text;
      AppendDefaultText(text, value);
      return gotext::Errorf("invalid metadata value %s for key %s. Only strings, booleans and numbers allowed", text,
                            key);
    }
  }
  return Error();
}

void MergeMetadata(InstanceMetadata& metadata, const InstanceMetadata& incoming) {
  for (const auto& [key, value] : incoming) {
    if (value.is_string() && value.get_ref<const std::string&>().empty()) {
      metadata.erase(key);
    } else {
      metadata.insert_or_assign(key, value);
    }
  }
}

}  // namespace kopa::cent_common
