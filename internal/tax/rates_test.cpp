/*
 * Checks tax rate groups from their JSON text to their file on disk. The TaxRateGroup tests call
 * free functions alone: encoding and decoding, validation, and the choice of the group in force at
 * an instant. The TaxRateStore tests run a Store on a temporary folder made before each test and
 * removed after it, sending groups through Save, the file and Load, and looking at the file itself
 * as well as at what comes back. Output and errors are compared as exact text, so changing a
 * message or one byte of the written form breaks a test.
 */
#include "internal/tax/rates.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/fs.h"

namespace mizo::tax {
namespace {

// Minutes and seconds are fixed at zero and the last argument is nanoseconds, so UTC(2024, 6, 1,
// 12, 500000000) is half a second past noon.
base::Time UTC(int year, int month, int day, int hour = 0, int nsec = 0) {
  return base::Date(year, month, day, hour, 0, 0, nsec, base::Location::UTC());
}

// An empty cats is replaced by one valid category, so G cannot build a group without categories; a
// test that needs one writes the Group out itself.
Group G(base::Time from, uint64_t id, std::vector<Category> cats = {}) {
  // A Rate counts ten-thousandths: 200000 is written as 20 and 105000 as 10.5.
  if (cats.empty()) cats = {Category{"VAT", TaxOnNet, {{"A", Rate{200000}}}, 1}};
  return Group{from, id, std::move(cats)};
}

// Keeps the order of the list, so comparing the result checks sorting too.
std::vector<uint64_t> IDs(const std::vector<Group>& groups) {
  std::vector<uint64_t> out;
  for (const auto& g : groups) out.push_back(g.GroupID);
  return out;
}

TEST(TaxRateGroup, WrittenForm) {
  std::vector<Group> groups = {
      Group{base::Date(2024, 1, 1, 0, 0, 0, 0, base::Location::Fixed("", 3600)), 7,
            {Category{"VAT", TaxOnNet, {{"A", Rate{200000}}, {"Ђ", Rate{105000}}}, 1},
             Category{"Excise <&>", AmountPerQuantity, {{"Q", Rate{0}}}, 255}}},
      Group{UTC(2024, 6, 1, 12, 500000000), 8, {Category{"Sales", TaxOnTotal, {{"B", Rate{75000}}}, 2}}},
  };
  // The first group keeps its +01:00 offset instead of being turned into UTC. Angle brackets and
  // the ampersand are escaped while the Cyrillic label is not, and trailing zeros go: 75000 gives
  // 7.5 and half a second gives 00.5Z.
  EXPECT_EQ(EncodeGroups(groups).value(),
            R"([{"validFrom":"2024-01-01T00:00:00+01:00","groupId":7,"taxCategories":[)"
            R"({"name":"VAT","categoryType":0,"taxRates":[{"rate":20,"label":"A"},{"rate":10.5,"label":"Ђ"}],"orderId":1},)"
            R"({"name":"Excise \u003c\u0026\u003e","categoryType":2,"taxRates":[{"rate":0,"label":"Q"}],"orderId":255}]},)"
            R"({"validFrom":"2024-06-01T12:00:00.5Z","groupId":8,"taxCategories":[)"
            R"({"name":"Sales","categoryType":1,"taxRates":[{"rate":7.5,"label":"B"}],"orderId":2}]}])");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(EncodeGroups({}).value(), "[]");

  // The written form reads back to the same groups and the same bytes.
  auto back = DecodeGroups(EncodeGroups(groups).value());
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  // Equal asks only for the same instant; that the zone survives is shown by the byte comparison
  // further down.
  EXPECT_TRUE((*back)[0].ValidFrom.Equal(groups[0].ValidFrom));
  EXPECT_EQ((*back)[0].Categories, groups[0].Categories);
  EXPECT_EQ((*back)[1].Categories, groups[1].Categories);
  EXPECT_EQ(EncodeGroups(*back).value(), EncodeGroups(groups).value());

  // JSON has no form for a year past 9999: an error, not a crash.
  auto far = EncodeGroups({G(UTC(10000, 1, 1), 9)});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(TaxRateGroup, ReadsAnyCaseAndIgnoresUnknownMembers) {
  // Each member name here differs in case from the written form, and an unknown member sits at
  // each of the three levels. Only names are matched loosely: the label "a" must stay lower case.
  auto got = DecodeGroups(R"([{"VALIDFROM":"2024-01-01T00:00:00Z","GroupId":3,"extra":[1,2],
      "taxcategories":[{"Name":"VAT","CATEGORYTYPE":1,"OrderID":4,"note":null,
        "TaxRates":[{"Label":"a","RATE":20.00,"x":"y"}]}]}])");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const Group& g = (*got)[0];
  EXPECT_TRUE(g.ValidFrom.Equal(UTC(2024, 1, 1)));
  EXPECT_EQ(g.GroupID, 3u);
  EXPECT_EQ(g.Categories, (std::vector<Category>{{"VAT", TaxOnTotal, {{"a", Rate{200000}}}, 4}}));

  // A null in place of the list reads as no groups, with or without blanks around it. Text with
  // nothing in it is different and is refused, as RefusesMalformedJSON shows.
  for (const char* empty : {"[]", "null", " null "}) {
    auto none = DecodeGroups(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

// Four decimal places are the most a rate can hold: 20.0000 becomes 200000, while 20.00005 is
// refused instead of rounded. An exponent, a sign, a string, a null and an absent rate are refused
// as well.
TEST(TaxRateGroup, RateIsAnExactNumberLiteral) {
  struct Case {
    // Name and value together, so that a case can also leave the rate out or give it another type.
    std::string rate_member;
    int64_t want;  // -1: refused
  } cases[] = {
      {R"("rate":20)", 200000},
      {R"("rate":20.0)", 200000},
      {R"("rate":20.0000)", 200000},
      {R"("rate":0)", 0},
      {R"("rate":10.5)", 105000},
      {R"("rate":2e1)", -1},
      {R"("rate":-5)", -1},
      {R"("rate":20.00005)", -1},
      {R"("rate":"20")", -1},
      {R"("rate":null)", -1},
      {R"("other":1)", -1},
  };
  for (const auto& c : cases) {
    std::string text = R"([{"validFrom":"2024-01-01T00:00:00Z","groupId":1,"taxCategories":[)"
                       R"({"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A",)" +
                       c.rate_member + "}]}]}]";
    auto got = DecodeGroups(text);
    // Refusal is marked by a negative number because 0 is itself an accepted rate.
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.rate_member;
      continue;
    }
    ASSERT_TRUE(got) << c.rate_member << ": " << got.error().Message();
    EXPECT_EQ((*got)[0].Categories[0].Rates[0].Rate, Rate{c.want}) << c.rate_member;
  }
  // The group also lacks validFrom and groupId, yet the bad rate is what gets reported, and its
  // message arrives without a JSON prefix.
  auto bad = DecodeGroups(R"([{"taxCategories":[{"taxRates":[{"label":"A","rate":-5}]}]}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid decimal \"-5\": only digits and one decimal point are accepted");
}

TEST(TaxRateGroup, RefusesMalformedJSON) {
  // The order id 256 is one more than a uint8_t holds and must be refused, not wrapped round to 0;
  // WrittenForm shows that 255 is accepted. A null is fine for the whole list but not for an entry
  // of taxRates.
  for (const char* text : {"", "{", R"({"groupId":1})", R"([{"groupId":-1}])",
                           R"([{"validFrom":"yesterday"}])", R"([{"validFrom":1}])",
                           R"([{"taxCategories":[{"orderId":256}]}])",
                           R"([{"taxCategories":{}}])", R"([{"taxCategories":[{"taxRates":[null]}]}])",
                           R"([{"taxCategories":[{"taxRates":[3]}]}])"}) {
    EXPECT_FALSE(DecodeGroups(text)) << text;
  }
}

// Labels must be unique across the whole group, so "B" in category X and again in Y is refused,
// while two categories may share an order id. Categories are checked one at a time, labels
// included: an empty label in the first is reported ahead of an empty name in the second.
TEST(TaxRateGroup, Validation) {
  const base::Time jan = UTC(2024, 1, 1);
  // Takes the order id before the rates, whereas Category itself holds them the other way round.
  auto cat = [](std::string name, CategoryType type, uint8_t order, std::vector<TaxRate> rates) {
    return Category{std::move(name), type, std::move(rates), order};
  };
  const std::vector<TaxRate> a = {{"A", Rate{200000}}};
  struct Case {
    const char* name;
    Group group;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", G(jan, 5), ""},
      {"zero validFrom", G(base::Time(), 5), "invalid tax group 5: validFrom and taxCategories are required"},
      {"no categories", Group{jan, 5, {}}, "invalid tax group 5: validFrom and taxCategories are required"},
      {"empty name", G(jan, 5, {cat("", TaxOnNet, 1, a)}), "invalid tax category \"\" in group 5"},
      {"type 3", G(jan, 5, {cat("X", 3, 1, a)}), "invalid tax category \"X\" in group 5"},
      {"type -1", G(jan, 5, {cat("X", -1, 1, a)}), "invalid tax category \"X\" in group 5"},
      {"order id 0", G(jan, 5, {cat("X", TaxOnNet, 0, a)}), "invalid tax category \"X\" in group 5"},
      {"no rates", G(jan, 5, {cat("X", TaxOnNet, 1, {})}), "invalid tax category \"X\" in group 5"},
      {"empty label", G(jan, 5, {cat("X", TaxOnNet, 1, {{"", Rate{1}}})}),
       "invalid or duplicate tax label \"\" in group 5"},
      {"negative rate", G(jan, 5, {cat("X", TaxOnNet, 1, {{"N", Rate{-1}}})}),
       "invalid or duplicate tax label \"N\" in group 5"},
      {"label in two categories",
       G(jan, 5, {cat("X", TaxOnNet, 1, {{"A", Rate{1}}, {"B", Rate{2}}}),
                  cat("Y", TaxOnTotal, 2, {{"C", Rate{1}}, {"B", Rate{2}}})}),
       "invalid or duplicate tax label \"B\" in group 5"},
      {"shared order id", G(jan, 5, {cat("X", TaxOnNet, 3, a), cat("Y", TaxOnTotal, 3, {{"B", Rate{1}}})}),
       ""},
      {"categories checked in order",
       G(jan, 5, {cat("X", TaxOnNet, 1, {{"", Rate{1}}}), cat("", TaxOnNet, 1, a)}),
       "invalid or duplicate tax label \"\" in group 5"},
  };
  for (const auto& c : cases) {
    auto got = ValidateGroup(c.group);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// A group is in force from its very first instant until a later one starts: May 31 23:00 gives 1
// and June 1 00:00 gives 2. Before the first start there is no group at all.
TEST(TaxRateGroup, ActivePicksLatestStartedGroup) {
  // The list is not in time order. In 2030 both groups have started, and taking the last started
  // entry would give 1 instead of 2.
  const std::vector<Group> groups = {G(UTC(2024, 6, 1), 2), G(UTC(2024, 1, 1), 1)};
  struct Case {
    base::Time at;
    uint64_t want;  // 0: none
  } cases[] = {
      {UTC(2023, 12, 31, 23), 0},
      {UTC(2024, 1, 1), 1},
      {UTC(2024, 5, 31, 23), 1},
      {UTC(2024, 6, 1), 2},
      {UTC(2030, 1, 1), 2},
      // Instants compare whatever their zone: June 1 01:00 at +02:00 is May 31 23:00 UTC.
      {base::Date(2024, 6, 1, 1, 0, 0, 0, base::Location::Fixed("", 7200)), 1},
  };
  for (const auto& c : cases) {
    auto got = Active(groups, c.at);
    // With 0 standing for no group, the groups of this test must not use it as an id.
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.at.String();
    } else {
      ASSERT_TRUE(got) << c.at.String();
      EXPECT_EQ(got->GroupID, c.want) << c.at.String();
    }
  }
  EXPECT_FALSE(Active({}, UTC(2024, 1, 1)));
}

TEST(TaxRateGroup, ActiveTieGoesToLargerIDThenFirst) {
  const base::Time jan = UTC(2024, 1, 1);
  // Both orders are tried, so that 7 is seen to win by its size and not by its place in the list.
  EXPECT_EQ(Active({G(jan, 5), G(jan, 7)}, jan)->GroupID, 7u);
  EXPECT_EQ(Active({G(jan, 7), G(jan, 5)}, jan)->GroupID, 7u);
  // Same instant in another zone, same id: the first in the list stays.
  Group first = G(jan, 7, {Category{"First", TaxOnNet, {{"A", Rate{1}}}, 1}});
  Group second = G(jan.In(base::Location::Fixed("", 3600)), 7);
  // The ids are equal, so the category name tells the two apart: second carries the default one,
  // "VAT".
  EXPECT_EQ(Active({first, second}, jan)->Categories[0].Name, "First");
}

class TaxRateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mizo-tax-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer, and
    // Root can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    store_.Root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(store_.Root); }

  // Spelled out here instead of asking Store::Path, so that a change of the layout on disk shows
  // up.
  std::string FilePath() const { return store_.Root + "/state/CARD1/tax-rates-sandbox.json"; }

  Store store_;
};

TEST_F(TaxRateStore, SavesSortedWithModesAndLoadsBack) {
  EXPECT_EQ(store_.Path("CARD1", "sandbox"), FilePath());
  // Two groups start on January 1, so the start alone does not settle the order. Sorted by start
  // and then by id, 2, 9, 3 becomes 3, 9, 2.
  std::vector<Group> given = {G(UTC(2024, 6, 1), 2), G(UTC(2024, 1, 1), 9), G(UTC(2024, 1, 1), 3)};
  auto saved = store_.Save("CARD1", "sandbox", given);
  ASSERT_TRUE(saved) << saved.error().Message();

  struct stat st {};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  // The mask removes the file type from st_mode but keeps the special bits, so only the owner may
  // read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((store_.Root + "/state/CARD1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto text = base::ReadFile(FilePath());
  ASSERT_TRUE(text);
  // rfind with position 0 can match only at the very start, which shows that the file itself is
  // sorted and not just the loaded list.
  EXPECT_EQ(text->rfind(R"([{"validFrom":"2024-01-01T00:00:00Z","groupId":3,)", 0), 0u) << *text;

  auto loaded = store_.Load("CARD1", "sandbox");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(IDs(*loaded), (std::vector<uint64_t>{3, 9, 2}));
  EXPECT_EQ((*loaded)[2].Categories, given[0].Categories);

  // Environments are separate files.
  auto other = store_.Load("CARD1", "production");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(TaxRateStore, RefusalsLeaveTheFileAlone) {
  ASSERT_TRUE(store_.Save("CARD1", "sandbox", {G(UTC(2024, 1, 1), 1)}));
  auto before = base::ReadFile(FilePath());

  // An empty list is valid, so only the missing UID or environment can cause these refusals.
  EXPECT_EQ(store_.Save("", "sandbox", {}).error().Message(), "tax rates require UID and environment");
  EXPECT_EQ(store_.Save("CARD1", "", {}).error().Message(), "tax rates require UID and environment");
  // Group 4 is valid and group 6 is not. One bad group must stop the whole save, or the file would
  // change here.
  auto invalid = store_.Save("CARD1", "sandbox", {G(UTC(2024, 1, 1), 4), G(base::Time(), 6)});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid tax group 6: validFrom and taxCategories are required");

  EXPECT_EQ(base::ReadFile(FilePath()).value(), before.value());
  EXPECT_EQ(IDs(store_.Load("CARD1", "sandbox").value()), std::vector<uint64_t>{1});
}

TEST_F(TaxRateStore, EmptyListIsSaved) {
  ASSERT_TRUE(store_.Save("CARD1", "sandbox", {G(UTC(2024, 1, 1), 1)}));
  // Saving no groups replaces the earlier list; if it were skipped, the load would still give
  // group 1.
  ASSERT_TRUE(store_.Save("CARD1", "sandbox", {}));
  auto loaded = store_.Load("CARD1", "sandbox");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

// Loads are kept in memory and shared by copies, but a save through any
// store, or a file removed, shows at the next load.
TEST_F(TaxRateStore, KeptGroupsFollowTheFile) {
  const Store copy = store_;
  // Built from the root path instead of copied, this stands for a separate user of the same files.
  const Store elsewhere{store_.Root};
  ASSERT_TRUE(store_.Save("CARD1", "sandbox", {G(UTC(2024, 1, 1), 1)}));
  ASSERT_EQ(IDs(copy.Load("CARD1", "sandbox").value()), std::vector<uint64_t>{1});
  EXPECT_EQ(store_.Shared("CARD1", "sandbox").value(), copy.Shared("CARD1", "sandbox").value());

  // The three saved files differ only in the digit of the id and so have the same length. Noticing
  // a change therefore cannot rest on the file size.
  ASSERT_TRUE(elsewhere.Save("CARD1", "sandbox", {G(UTC(2024, 1, 1), 2)}));
  EXPECT_EQ(IDs(copy.Load("CARD1", "sandbox").value()), std::vector<uint64_t>{2});
  ASSERT_TRUE(store_.Save("CARD1", "sandbox", {G(UTC(2024, 1, 1), 3)}));
  EXPECT_EQ(IDs(elsewhere.Load("CARD1", "sandbox").value()), std::vector<uint64_t>{3});

  std::filesystem::remove(FilePath());
  EXPECT_TRUE(copy.Load("CARD1", "sandbox").value().empty());
}

TEST_F(TaxRateStore, LoadReportsCorruptFileEveryTimeAndDoesNotValidate) {
  auto missing = store_.Load("NOCARD", "sandbox");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->empty());

  std::filesystem::create_directories(store_.Root + "/state/CARD1");
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // Load reads it. ValidateGroup would refuse this group for its missing validFrom and empty
  // categories, but Load hands it back.
  std::ofstream(FilePath()) << R"([{"groupId":1,"taxCategories":[]}])";
  auto unvalidated = store_.Load("CARD1", "sandbox");
  ASSERT_TRUE(unvalidated) << unvalidated.error().Message();
  EXPECT_TRUE((*unvalidated)[0].ValidFrom.IsZero());

  std::ofstream(FilePath()) << "[{";
  // The second round shows that a failed load is not remembered as an empty list.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(store_.Load("CARD1", "sandbox"));
  EXPECT_TRUE(std::filesystem::exists(FilePath()));

  // A folder where the file should be is a read error, not "no groups".
  std::filesystem::remove(FilePath());
  std::filesystem::create_directories(FilePath());
  EXPECT_FALSE(store_.Load("CARD1", "sandbox"));
}

}  // namespace
}  // namespace mizo::tax
