#include "config/config.h"

#include <cstdint>
#include <typeinfo>

#include "platform/gotext/strconv.h"

namespace kopa::config {
namespace {

// f of the value when it holds one of Ts.
template <class... Ts, class F>
std::optional<std::string> FormatAs(const std::any& value, F f) {
  std::optional<std::string> out;
  (void)((value.type() == typeid(Ts) ? (out = f(std::any_cast<const Ts&>(value)), true) : false) || ...);
  return out;
}

// Go's %v of the basic kinds a setting holds; other kinds give the empty text.
std::string DefaultText(const std::any& value) {
  auto text = [](const auto& s) { return std::string(s); };
  auto sint = [](auto n) { return gotext::FormatInt(static_cast<int64_t>(n)); };
  auto uint = [](auto n) { return gotext::FormatUint(static_cast<uint64_t>(n)); };
  std::optional<std::string> out = FormatAs<std::string, std::string_view, const char*>(value, text);
  if (!out) out = FormatAs<bool>(value, [](bool b) { return gotext::FormatBool(b); });
  if (!out) out = FormatAs<signed char, short, int, long, long long>(value, sint);
  if (!out) out = FormatAs<unsigned char, unsigned short, unsigned, unsigned long, unsigned long long>(value, uint);
  if (!out) out = FormatAs<double>(value, [](double d) { return gotext::FormatFloat(d, 'g', -1, 64); });
  if (!out) out = FormatAs<float>(value, [](float f) { return gotext::FormatFloat(f, 'g', -1, 32); });
  return out.value_or("");
}

}  // namespace

std::optional<std::any> Manager::Get(std::string_view key) const {
  std::lock_guard lock(mutex);
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string Manager::GetString(std::string_view key) const {
  std::lock_guard lock(mutex);
  auto it = values.find(key);
  return it == values.end() ? std::string() : DefaultText(it->second);
}

void Manager::Set(std::string key, std::any value) {
  std::lock_guard lock(mutex);
  values.insert_or_assign(std::move(key), std::move(value));
}

void Manager::Unet(std::string_view key) {
  std::lock_guard lock(mutex);
  if (auto it = values.find(key); it != values.end()) values.erase(it);
}

Manager& GetConfigInstance() {
  static Manager* manager = new Manager();  // lives for the whole process
  return *manager;
}

}  // namespace kopa::config
