/*
 * Checks the hash set through its interface, running every test once with unsigned char and once
 * with std::string elements. Samples supplies three distinct values per type, the fixture copies
 * them into members, and the tests build their sets from these through NewSet. Visiting order is
 * unspecified, so results are compared by size, by membership or after sorting.
 */
#include "core/collection/set.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace arkvale::collection {
namespace {

// Three distinct sample elements per element type.
template <typename T>
struct Samples;
template <>
struct Samples<unsigned char> {
  // 0x7F and 0xFF lie on either side of the signed char limit, so a byte that would be negative as
  // a signed char is covered too.
  static constexpr unsigned char a = '\n', b = 0x7F, c = 0xFF;
};
template <>
struct Samples<std::string> {
  static inline const std::string a = "password", b = "token", c = "";
};

template <typename T>
class SetTest : public ::testing::Test {
 protected:
  // The base class depends on the type parameter, so unqualified lookup does not find these
  // members; that is why the tests write this->a.
  const T a = Samples<T>::a, b = Samples<T>::b, c = Samples<T>::c;
};
using ElementTypes = ::testing::Types<unsigned char, std::string>;
TYPED_TEST_SUITE(SetTest, ElementTypes);

TYPED_TEST(SetTest, NewSetStoresRepeatedElementsOnce) {
  auto s = NewSet<TypeParam>({this->a, this->b, this->a});
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_TRUE(s->Contains(this->a));
  EXPECT_TRUE(s->Contains(this->b));
  EXPECT_FALSE(s->Contains(this->c));
  EXPECT_FALSE(s->IsEmpty());
}

TYPED_TEST(SetTest, RemoveAbsentAndAddPresentLeaveSetUnchanged) {
  auto s = NewSet<TypeParam>({this->a, this->b});
  auto before = NewSet<TypeParam>({this->a, this->b});
  s->Remove({this->c});
  s->Add({this->a});
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_TRUE(s->Equal(before.get()));

  s->Remove({this->a, this->c});
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_FALSE(s->Contains(this->a));
  EXPECT_TRUE(s->Contains(this->b));
}

TYPED_TEST(SetTest, Equal) {
  auto ab = NewSet<TypeParam>({this->a, this->b});
  // Filled in the opposite order and by separate calls, so equality cannot depend on insertion
  // history.
  auto ba = NewSet<TypeParam>();
  ba->Add({this->b});
  ba->Add({this->a});
  auto ac = NewSet<TypeParam>({this->a, this->c});
  auto abc = NewSet<TypeParam>({this->a, this->b, this->c});
  auto empty1 = NewSet<TypeParam>();
  auto empty2 = NewSet<TypeParam>();

  EXPECT_TRUE(ab->Equal(ba.get()));
  EXPECT_TRUE(ba->Equal(ab.get()));
  EXPECT_FALSE(ab->Equal(ac.get()));   // same size, other elements
  // Sizes 2 and 3 differ, so Equal stops before comparing elements; the element loop alone would
  // find both a and b in abc and return true.
  EXPECT_FALSE(ab->Equal(abc.get()));  // subset of the other
  EXPECT_FALSE(abc->Equal(ab.get()));
  EXPECT_FALSE(ab->Equal(nullptr));
  EXPECT_FALSE(empty1->Equal(nullptr));
  EXPECT_TRUE(empty1->Equal(empty2.get()));
  EXPECT_FALSE(empty1->Equal(ab.get()));
}

TYPED_TEST(SetTest, ClearEmptiesTheSet) {
  auto s = NewSet<TypeParam>({this->a, this->b});
  s->Clear();
  EXPECT_TRUE(s->IsEmpty());
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(s->Contains(this->a));
  EXPECT_FALSE(s->Contains(this->b));
  s->Add({this->c});  // still usable after Clear
  EXPECT_TRUE(s->Contains(this->c));
}

TYPED_TEST(SetTest, ForEachAndSliceVisitEveryElementOnce) {
  auto empty = NewSet<TypeParam>();
  int calls = 0;
  empty->ForEach([&](const TypeParam&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(empty->Slice().empty());

  auto s = NewSet<TypeParam>({this->c, this->a, this->b});
  std::vector<TypeParam> seen;
  s->ForEach([&](const TypeParam& e) { seen.push_back(e); });
  std::vector<TypeParam> slice = s->Slice();
  std::vector<TypeParam> want = {this->a, this->b, this->c};
  // Sorting removes the unspecified order but keeps duplicates, so an element visited twice would
  // still make the vectors differ.
  std::sort(seen.begin(), seen.end());
  std::sort(slice.begin(), slice.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_EQ(slice, want);
}

}  // namespace
}  // namespace arkvale::collection
