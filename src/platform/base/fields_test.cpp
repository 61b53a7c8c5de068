/*
 * Checks a field declaration from both sides: at compile time which types count as a Record, and
 * at run time the names, keys and order a visitor receives from a mutable and a constant object.
 */
#include "platform/base/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kopa {
namespace {

struct Sample {
  static constexpr std::string_view kGoName = "Sample";
  std::string Name;
  int Count = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name", .omitempty = true});
    // Without options the key falls back to the field name, giving "Count".
    v("Count", self.Count);
  }
};

struct NotARecord {
  int x;
};

static_assert(Record<Sample>);
// It has neither kGoName nor Fields, and the concept requires both.
static_assert(!Record<NotARecord>);
static_assert(!Record<int>);

struct Collect {
  std::vector<std::string> names, keys;
  template <class T>
  void operator()(std::string_view name, T&, FieldOptions o = {}) {
    names.emplace_back(name);
    keys.emplace_back(o.json.empty() ? name : o.json);
  }
};

TEST(FieldsTest, VisitorSeesFieldsInDeclarationOrderForConstAndMutable) {
  Sample s;
  const Sample& cs = s;
  Collect mut, con;
  Sample::Fields(s, mut);
  Sample::Fields(cs, con);
  EXPECT_EQ(mut.names, (std::vector<std::string>{"Name", "Count"}));
  EXPECT_EQ(mut.keys, (std::vector<std::string>{"name", "Count"}));
  EXPECT_EQ(con.names, mut.names);
}

}  // namespace
}  // namespace kopa
