// Test helpers for the shared records: filling every field by rule and a
// field-by-field dump for comparisons.
//
// The filling rule is the Go peer's (tests/peers/gopeer/recordtest): each
// field gets a non-zero value derived from its path of Go field names, so a
// field declared under another name here than in the peer's declarations
// fills differently and shows up in the comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cent_common/errors.h"
#include "cent_common/messages.h"
#include "cent_common/metadata.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::cent_common::testing {

// The 64-bit FNV-1a hash: each byte is xored in, then multiplied, with unsigned wraparound. The
// unsigned char keeps bytes above 0x7F from being sign-extended where plain char is signed.
// Changing any step changes the values of nearly all filled fields, and they would no longer agree
// with the peer's.
inline uint64_t PathHash(std::string_view path) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Fills values by rule. error_kind names the error type of every error field
// ("" leaves them nil and error lists empty). A skeleton sets every optional,
// one element of every list and every error, but leaves texts, numbers,
// booleans, times and maps zero: the shape that omission rules act on.
class Filler {
 public:
  // The kind is compared with each error type's kGoName. A name that matches none is not reported:
  // error fields stay nil, while error lists still get their elements, all nil.
  explicit Filler(std::string error_kind, bool skeleton = false)
      : error_kind_(std::move(error_kind)), skeleton_(skeleton) {}

  template <class T>
  void Fill(T& value, const std::string& path) const {
    const uint64_t h = PathHash(path);
    // Containers, records, errors and tasks are not leaves, because a skeleton must still walk
    // into them. A new rule for a nesting type has to be added here too, or skeletons will leave
    // that type unset.
    constexpr bool kLeaf = !(IsOptional<T>::value || IsVector<T>::value || Record<T> || std::is_same_v<T, Error> ||
                             std::is_same_v<T, std::shared_ptr<Task>>);
    if (kLeaf && skeleton_) return;
    if constexpr (std::is_same_v<T, std::string>) {
      // The suffix adds characters that JSON writers may escape, a two-byte letter and the line
      // separator U+2028, so differences in escaping or UTF-8 handling show up.
      value = path + " <&>\u00e9\u2028";
    } else if constexpr (std::is_same_v<T, bool>) {
      value = true;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      // The magnitude runs from 1 to 1000003, never 0, and the lowest hash bit picks the sign: h =
      // 7 gives -8, h = 8 gives 9.
      int64_t n = static_cast<int64_t>(h % 1000003) + 1;
      value = static_cast<T>((h & 1) ? -n : n);
    } else if constexpr (std::is_integral_v<T>) {
      // The lowest bit is set, so the value stays non-zero even when the cast cuts it to a
      // narrower type.
      value = static_cast<T>(h | 1);
    } else if constexpr (std::is_floating_point_v<T>) {
      // Sixteenths plus a quarter, from 0.25 to 256.1875, are exact in both float and double: h =
      // 20 gives 1.25 + 0.25 = 1.5.
      value = static_cast<T>(static_cast<double>(h % 4096) / 16 + 0.25);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      int64_t n = static_cast<int64_t>(h % 1000003) + 1;
      value = std::chrono::nanoseconds((h & 1) ? -n : n);
    } else if constexpr (std::is_same_v<T, Time>) {
      int64_t sec = 1600000000 + static_cast<int64_t>(h % 100000000);
      int64_t nsec = static_cast<int64_t>((h >> 8) % 1000000000);
      // Whole hours from -13 to +13: a remainder of 0 gives -46800 seconds, 13 gives 0. The shifts
      // draw on different hash bits, so nanoseconds and offset do not simply follow the seconds.
      int32_t offset = static_cast<int32_t>(static_cast<int64_t>((h >> 16) % 27) - 13) * 3600;
      value = Time::FromUnix(sec, nsec).WithOffset(offset);
    } else if constexpr (std::is_same_v<T, gotext::JsonValue>) {
      value = nullptr;  // interface{} fields other than metadata stay nil, as in the peer
    } else if constexpr (std::is_same_v<T, InstanceMetadata>) {
      value = {{"text", gotext::JsonValue(path + " <&>")},
               {"number", gotext::JsonValue(static_cast<double>(h % 1000) + 0.5)},
               {"flag", gotext::JsonValue(true)}};
    } else if constexpr (IsOptional<T>::value) {
      // The value is created first and then filled under the same path, so an optional field gets
      // what a plain one would. In a skeleton it stays present but zero.
      value.emplace();
      Fill(*value, path);
    } else if constexpr (IsVector<T>::value) {
      value.clear();
      if constexpr (std::is_same_v<typename T::value_type, Error>) {
        // Leaves the list empty; going on would put nil errors in it.
        if (error_kind_.empty()) return;
      }
      // Two elements with different paths, "[0]" and "[1]", get different texts and numbers, so a
      // swapped order is seen.
      value.resize(skeleton_ ? 1 : 2);
      for (size_t i = 0; i < value.size(); ++i) Fill(value[i], path + "[" + std::to_string(i) + "]");
    } else if constexpr (std::is_same_v<T, Error>) {
      value = MakeFilledError(path);
    } else if constexpr (std::is_same_v<T, std::shared_ptr<Task>>) {
      // A start request stands in for any task, filled under the field's own path with no extra
      // step for the type.
      auto task = std::make_shared<StartVmRequest>();
      Fill(*task, path);
      value = task;
    } else if constexpr (Record<T>) {
      // Paths grow by the name the record hands to its visitor, not by the JSON name in the
      // options, which is ignored here.
      auto visit = [&](std::string_view name, auto& field, FieldOptions = {}) {
        Fill(field, path + "." + std::string(name));
      };
      T::Fields(value, visit);
    } else {
      // The condition depends on T, so it fails only when a type without a rule is actually used,
      // and then at compile time.
      static_assert(sizeof(T) == 0, "no filling rule for this type");
    }
  }

  template <class T>
  T Filled(const std::string& root) const {
    T value;
    Fill(value, root);
    return value;
  }

 private:
  Error MakeFilledError(const std::string& path) const {
    Error out;
    // At most the type whose kGoName equals the kind creates an error. Its fields are filled under
    // the path of the error field, without the kind in it.
    ForEachError(CarriedErrorTypes{}, [&]<class E>() {
      if (error_kind_ == E::kGoName) {
        auto e = std::make_shared<E>();
        Fill(*e, path);
        out = Error(e);
      }
    });
    return out;
  }

  // Calls f once per listed type. The list object only carries the types, and they must be named
  // explicitly since no argument lets the compiler deduce them.
  template <class... E, class F>
  static void ForEachError(ErrorTypeList<E...>, F&& f) {
    (f.template operator()<E>(), ...);
  }

  std::string error_kind_;
  bool skeleton_;
};

// One line per leaf value: "<path>=<value>".
class Dumper {
 public:
  template <class T>
  void Dump(const T& value, const std::string& path) {
    // The order of the tests matters: bool is also an integral type, so it has to be caught before
    // the integer branch, which would print 1 or 0.
    if constexpr (std::is_same_v<T, std::string>) {
      Line(path, "\"" + value + "\"");
    } else if constexpr (std::is_same_v<T, bool>) {
      Line(path, value ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
      Line(path, std::to_string(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      char buf[64];
      // Seventeen significant digits tell any two different doubles apart; 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof(buf), "%.17g", static_cast<double>(value));
      Line(path, buf);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      Line(path, std::to_string(value.count()) + "ns");
    } else if constexpr (std::is_same_v<T, Time>) {
      Line(path, std::to_string(value.Unix()) + "s+" + std::to_string(value.Nanosecond()) + "ns " +
                     (value.IsUTC() ? "UTC" : "offset " + std::to_string(value.OffsetSeconds())));
    } else if constexpr (std::is_same_v<T, gotext::JsonValue>) {
      Line(path, value.dump());
    } else if constexpr (std::is_same_v<T, InstanceMetadata>) {
      Line(path + ".len", std::to_string(value.size()));
      for (const auto& [key, v] : value) Line(path + "[" + key + "]", std::string(v.type_name()) + " " + v.dump());
    } else if constexpr (IsOptional<T>::value) {
      if (value) {
        Dump(*value, path);
      } else {
        // Keeps an absent value apart from one that is present but zero or empty.
        Line(path, "<absent>");
      }
    } else if constexpr (IsVector<T>::value) {
      // The length line makes an empty list visible as ".len=0"; without it the list would leave
      // no trace in the dump.
      Line(path + ".len", std::to_string(value.size()));
      for (size_t i = 0; i < value.size(); ++i) Dump(value[i], path + "[" + std::to_string(i) + "]");
    } else if constexpr (std::is_same_v<T, Error>) {
      if (value.ok()) return Line(path, "<nil>");
      Line(path + ".type", value.TypeName());
      bool known = false;
      DumpAs(value.node(), path, CarriedErrorTypes{}, known);
      // An error outside the carried types is still compared, by type name and message instead of
      // by fields.
      if (!known) Line(path + ".text", value.Message());
    } else if constexpr (std::is_same_v<T, std::shared_ptr<Task>>) {
      if (!value) return Line(path, "<nil>");
      bool known = false;
      DumpAs(value.get(), path, TaskMessageTypes{}, known);
      if (!known) Line(path, "<unknown task>");
    } else if constexpr (Record<T>) {
      auto visit = [&](std::string_view name, const auto& field, FieldOptions = {}) {
        Dump(field, path + "." + std::string(name));
      };
      T::Fields(value, visit);
    } else {
      static_assert(sizeof(T) == 0, "no dump rule for this type");
    }
  }

  const std::string& text() const { return out_; }

 private:
  void Line(const std::string& path, const std::string& value) { out_ += path + "=" + value + "\n"; }

  // Tries each listed type with dynamic_cast and dumps the object as the type that fits. The list
  // kind is a template parameter, so one function serves both errors and tasks. known is only ever
  // set to true, so the caller must start it as false.
  template <class Base, template <class...> class List, class... C>
  void DumpAs(const Base* p, const std::string& path, List<C...>, bool& known) {
    (
        [&] {
          if (auto* c = dynamic_cast<const C*>(p)) {
            known = true;
            Line(path + ".kind", std::string(C::kGoName));
            Dump(*c, path);
          }
        }(),
        ...);
  }

  // Grows over successive Dump calls; use a new Dumper for a separate text.
  std::string out_;
};

template <class T>
std::string DumpRecord(const T& value, const std::string& root = "") {
  Dumper d;
  // Without a root the lines start with the record's kGoName. Two dumps can be compared as text
  // only when they share the same root.
  d.Dump(value, root.empty() ? std::string(T::kGoName) : root);
  return d.text();
}

}  // namespace kopa::cent_common::testing
