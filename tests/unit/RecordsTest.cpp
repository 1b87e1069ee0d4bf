/*
 * Checks how the record types behave as values: what they store, what a default one equals, how
 * two of them compare, and how they copy and move. The order tests feed pairs of records through
 * two shared helpers, which hold the named comparison methods and the operators to one answer. The
 * copy and move tests are written once and run per record type, with Sample supplying a filled
 * record and a change to it. ConsoleAttributes takes part in those typed tests but not in the
 * order tests here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/Records.h"
#include "fenwari/ConsoleAttributes.h"
#include "support/ValueBuilders.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;
using quelt::iface::fenwari::detail::RecordAccess;

// The two ends of int serve as field values below. They show that nothing clamps them, and in the
// order tests they catch a comparison done by subtraction, since kMin - kMax overflows.
constexpr int kMin = std::numeric_limits<int>::min();
constexpr int kMax = std::numeric_limits<int>::max();

TEST(RecordFields, SettersStoreAnyValueUnchanged) {
    // Day 0, month 13, year -5 and hour 24 form no real date. The record is a plain carrier, so a
    // range check added to a setter would fail here.
    const DateTime date = MakeDateTime(0, 13, -5, 24, kMin, kMax);
    EXPECT_EQ(date.getDay(), 0);
    EXPECT_EQ(date.getMonth(), 13);
    EXPECT_EQ(date.getYear(), -5);
    EXPECT_EQ(date.getHour(), 24);
    EXPECT_EQ(date.getMinute(), kMin);
    EXPECT_EQ(date.getSecond(), kMax);

    // Neither number names an enumerator. The getters are compared with plain integers, so the
    // value has to come back as the number that went in.
    const LightUpdate update = MakeLightUpdate(static_cast<Light>(99), static_cast<LightState>(-7));
    EXPECT_EQ(update.getLightName(), 99);
    EXPECT_EQ(update.getState(), -7);

    // The length must be given, because a constructor taking only the pointer would stop at the
    // leading zero byte and yield an empty string. The space also ends the escape \x01, so the
    // five bytes are 00, FF, 01, a space and x.
    const std::string bytes("\0\xff\x01 x", 5);
    const Error error = MakeError(static_cast<ErrorType>(kMin), bytes, "mri", std::string(1000, 'm'));
    EXPECT_EQ(error.getErrorType(), kMin);
    EXPECT_EQ(error.getCode(), bytes);
    EXPECT_EQ(error.getMri(), "mri");
    EXPECT_EQ(error.getMessage(), std::string(1000, 'm'));

    Authorisation user = MakeAuthorisation(bytes, "pw", true);
    EXPECT_EQ(user.getUser(), bytes);
    EXPECT_EQ(user.getPassword(), "pw");
    EXPECT_TRUE(user.getReadwrite());
    // Writes a field from its own getter. If the getter hands out a reference to the stored
    // string, the setter must not clear that string before copying it.
    user.setPassword(user.getPassword());
    EXPECT_EQ(user.getPassword(), "pw");

    const Community community = MakeCommunity("public", true);
    EXPECT_EQ(community.getCommunityName(), "public");
    EXPECT_TRUE(community.getReadwrite());
}

TEST(RecordFields, DefaultsAreZeroEmptyAndFalse) {
    // The defaults are compared through operator==, so this test is only as strong as the order
    // tests below, which show that a difference in one field makes two records unequal.
    EXPECT_TRUE(DateTime() == MakeDateTime(0, 0, 0, 0, 0, 0));
    // Ties the default to these two enumerators: giving them other numbers breaks this line even
    // if the record itself is untouched.
    EXPECT_TRUE(LightUpdate() == MakeLightUpdate(LIGHT_OPEN_TRAY_BUTTON, LIGHTSTATE_OFF));
    EXPECT_TRUE(Error() == MakeError(ERRORTYPE_PE, "", "", ""));
    EXPECT_TRUE(Authorisation() == MakeAuthorisation("", "", false));
    EXPECT_TRUE(Community() == MakeCommunity("", false));
}

// `lesser` sorts strictly before `greater`; every operator must agree.
template <class R>
void ExpectOrdered(const R& lesser, const R& greater, const char* what) {
    // Each relation is asked in both directions, so a comparison that gives the same answer
    // whatever its operands fails on one of the two. The text in what goes into the failure
    // message, because the reported position is inside this helper and would not tell which pair
    // failed.
    EXPECT_TRUE(lesser.lessThan(greater)) << what;
    EXPECT_FALSE(greater.lessThan(lesser)) << what;
    EXPECT_FALSE(lesser.equals(greater)) << what;
    EXPECT_FALSE(greater.equals(lesser)) << what;
    EXPECT_TRUE(lesser < greater) << what;
    EXPECT_FALSE(greater < lesser) << what;
    EXPECT_TRUE(greater > lesser) << what;
    EXPECT_FALSE(lesser > greater) << what;
    EXPECT_TRUE(lesser <= greater) << what;
    EXPECT_FALSE(greater <= lesser) << what;
    EXPECT_TRUE(greater >= lesser) << what;
    EXPECT_FALSE(lesser >= greater) << what;
    EXPECT_TRUE(lesser != greater) << what;
    EXPECT_FALSE(lesser == greater) << what;
}

// Equivalent means equal and also unordered: neither side may be less, while <= and >= both hold.
// A record whose equality covers a field that its order ignores, or the reverse, breaks sorted
// containers, so both are checked on the same pair. Callers pass separately built records, so
// equality cannot come from comparing an object with itself.
template <class R>
void ExpectEquivalent(const R& a, const R& b, const char* what) {
    EXPECT_TRUE(a.equals(b)) << what;
    EXPECT_TRUE(a == b) << what;
    EXPECT_FALSE(a != b) << what;
    EXPECT_FALSE(a < b) << what;
    EXPECT_FALSE(a > b) << what;
    EXPECT_TRUE(a <= b) << what;
    EXPECT_TRUE(a >= b) << what;
    EXPECT_FALSE(a.lessThan(b)) << what;
}

// One row of an order table. The label is a bare pointer and is not copied, which suits the string
// literals used below.
template <class R>
struct OrderCase {
    const char* what;
    R lesser;
    R greater;
};

// Callers must name R, as in ExpectOrders<Community>, because it cannot be deduced from nested
// braces.
template <class R>
void ExpectOrders(const std::vector<OrderCase<R>>& cases) {
    for (const auto& c : cases) ExpectOrdered(c.lesser, c.greater, c.what);
}

// The order is day, month, year, hour, minute, second, which is not chronological. In the second
// row 5 January 2025 sorts before 5 February 2024, because month 1 against 2 decides before the
// year is looked at. The first five rows set the later field the opposite way, so comparing the
// fields in another order would turn the result round.
TEST(RecordOrder, DateTimeComparesDayFirst) {
    ExpectOrders<DateTime>({
        {"day before month", MakeDateTime(1, 2, 0, 0, 0, 0), MakeDateTime(2, 1, 0, 0, 0, 0)},
        {"month before year", MakeDateTime(5, 1, 2025, 0, 0, 0), MakeDateTime(5, 2, 2024, 0, 0, 0)},
        {"year before hour", MakeDateTime(5, 5, 2023, 23, 0, 0), MakeDateTime(5, 5, 2024, 0, 0, 0)},
        {"hour before minute", MakeDateTime(0, 0, 0, 1, 59, 0), MakeDateTime(0, 0, 0, 2, 0, 0)},
        {"minute before second", MakeDateTime(0, 0, 0, 0, 1, 59), MakeDateTime(0, 0, 0, 0, 2, 0)},
        {"second last", MakeDateTime(0, 0, 0, 0, 0, 0), MakeDateTime(0, 0, 0, 0, 0, 1)},
        {"signed day", MakeDateTime(-1, 0, 0, 0, 0, 0), MakeDateTime(0, 0, 0, 0, 0, 0)},
        {"extremes", MakeDateTime(kMin, kMax, 0, 0, 0, 0), MakeDateTime(kMax, kMin, 0, 0, 0, 0)},
    });
}

// The first row gives the lesser record the higher state, so only a light-first comparison passes.
// Light -1 must come before the first enumerator; compared as unsigned numbers it would come last.
TEST(RecordOrder, LightUpdateComparesLightThenState) {
    ExpectOrders<LightUpdate>({
        {"light first", MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_BLINK), MakeLightUpdate(LIGHT_USB, LIGHTSTATE_OFF)},
        {"then state", MakeLightUpdate(LIGHT_USB, LIGHTSTATE_OFF), MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON)},
        {"signed light", MakeLightUpdate(static_cast<Light>(-1), LIGHTSTATE_OFF),
         MakeLightUpdate(LIGHT_OPEN_TRAY_BUTTON, LIGHTSTATE_OFF)},
        {"signed state", MakeLightUpdate(LIGHT_USB, static_cast<LightState>(kMin)),
         MakeLightUpdate(LIGHT_USB, static_cast<LightState>(kMax))},
    });
}

// The strings compare as std::string does. A byte FF is 255 and follows the letter a, whereas as a
// signed char it would be -1 and come first. The string of a and a zero byte has length 2 and
// follows plain a, whereas a C string comparison would call them equal.
TEST(RecordOrder, ErrorComparesTypeCodeMriMessage) {
    ExpectOrders<Error>({
        {"type first", MakeError(ERRORTYPE_PE, "z", "z", "z"), MakeError(ERRORTYPE_MORPE, "a", "a", "a")},
        {"codes A and B", MakeError(ERRORTYPE_PE, "A", "", ""), MakeError(ERRORTYPE_PE, "B", "", "")},
        {"prefix first", MakeError(ERRORTYPE_PE, "ab", "", ""), MakeError(ERRORTYPE_PE, "abc", "", "")},
        {"empty first", MakeError(ERRORTYPE_PE, "", "", ""), MakeError(ERRORTYPE_PE, "a", "", "")},
        {"bytes unsigned", MakeError(ERRORTYPE_PE, "a", "", ""), MakeError(ERRORTYPE_PE, "\xff", "", "")},
        {"embedded zero counts", MakeError(ERRORTYPE_PE, "a", "", ""),
         MakeError(ERRORTYPE_PE, std::string("a\0", 2), "", "")},
        {"code before mri", MakeError(ERRORTYPE_PE, "a", "z", ""), MakeError(ERRORTYPE_PE, "b", "a", "")},
        {"mri before message", MakeError(ERRORTYPE_PE, "", "a", "z"), MakeError(ERRORTYPE_PE, "", "b", "a")},
        {"message last", MakeError(ERRORTYPE_PE, "", "", "a"), MakeError(ERRORTYPE_PE, "", "", "b")},
        {"signed type", MakeError(static_cast<ErrorType>(-1), "", "", ""), MakeError(ERRORTYPE_PE, "", "", "")},
    });
}

// False sorts before true, and readwrite is looked at last in both records. The bytes 7F and 80
// sit on either side of the signed char limit, 127 and 128 unsigned, so a signed comparison would
// swap them.
TEST(RecordOrder, AuthorisationAndCommunity) {
    ExpectOrders<Authorisation>({
        {"readwrite false first", MakeAuthorisation("u", "p", false), MakeAuthorisation("u", "p", true)},
        {"user first", MakeAuthorisation("a", "z", true), MakeAuthorisation("b", "a", false)},
        {"password before readwrite", MakeAuthorisation("u", "a", true), MakeAuthorisation("u", "b", false)},
    });
    ExpectOrders<Community>({
        {"name first", MakeCommunity("a", true), MakeCommunity("b", false)},
        {"then readwrite", MakeCommunity("a", false), MakeCommunity("a", true)},
        {"name bytes unsigned", MakeCommunity("\x7f", true), MakeCommunity("\x80", false)},
    });
}

TEST(RecordOrder, EqualFieldsAreEquivalent) {
    ExpectEquivalent(MakeDateTime(1, 2, 3, 4, 5, 6), MakeDateTime(1, 2, 3, 4, 5, 6), "date");
    ExpectEquivalent(MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON), MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON), "update");
    // Two zero bytes with an explicit length; from the bare literal the string would be empty and
    // the case would show nothing about embedded zeros.
    const std::string zeros("\0\0", 2);
    ExpectEquivalent(MakeError(ERRORTYPE_MRE, zeros, "m", ""), MakeError(ERRORTYPE_MRE, zeros, "m", ""), "error");
    ExpectEquivalent(MakeAuthorisation("u", "p", true), MakeAuthorisation("u", "p", true), "authorisation");
    ExpectEquivalent(MakeCommunity("c", false), MakeCommunity("c", false), "community");
}

// Copy and move, the same for every record: a filled sample and a change that makes it differ.
template <class R>
struct Sample;

// The primary template has no definition, so a type added to RecordTypes without its own Sample
// does not compile. Filled must differ from a default record, and Change must alter both a filled
// and a default one, because the typed tests apply it to each.
template <>
struct Sample<DateTime> {
    static DateTime Filled() { return MakeDateTime(1, 2, 2024, 4, 5, 6); }
    static void Change(DateTime& r) { r.setSecond(r.getSecond() + 1); }
};
template <>
struct Sample<LightUpdate> {
    static LightUpdate Filled() { return MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK); }
    // The filled state is blinking and the default is off, so setting it to on changes either.
    static void Change(LightUpdate& r) { r.setState(LIGHTSTATE_ON); }
};
template <>
struct Sample<Error> {
    static Error Filled() { return MakeError(ERRORTYPE_ORE, "code", "mri", "message"); }
    static void Change(Error& r) { r.setMessage(r.getMessage() + "!"); }
};
template <>
struct Sample<Authorisation> {
    static Authorisation Filled() { return MakeAuthorisation("user", "password", true); }
    static void Change(Authorisation& r) { r.setPassword("other"); }
};
template <>
struct Sample<Community> {
    static Community Filled() { return MakeCommunity("public", true); }
    // A toggle works from both starts: the filled record goes from true to false, the default one
    // from false to true. Applied twice it would undo itself, so the tests change a record once
    // before comparing.
    static void Change(Community& r) { r.setReadwrite(!r.getReadwrite()); }
};
template <>
struct Sample<ConsoleAttributes> {
    // Sets two attributes and leaves the others unset, so copies have to carry both kinds.
    static ConsoleAttributes Filled() {
        ConsoleAttributes r;
        r.setContrast(3);
        r.setDebounceValue(-8);
        return r;
    }
    // The fallback 0 covers a record whose debounce value was never set: that one becomes 1, while
    // the filled one goes from -8 to -7.
    static void Change(ConsoleAttributes& r) { r.setDebounceValue(r.getOrDefaultDebounceValue(0) + 1); }
};

template <class R>
class RecordValueSemantics : public ::testing::Test {};

using RecordTypes = ::testing::Types<DateTime, LightUpdate, Error, Authorisation, Community, ConsoleAttributes>;
TYPED_TEST_SUITE(RecordValueSemantics, RecordTypes);

// Copies by constructor and by assignment, then changes one side and compares the other with a
// freshly built sample. Copies that shared one body would change together.
TYPED_TEST(RecordValueSemantics, CopiesAreIndependent) {
    using R = TypeParam;
    const R original = Sample<R>::Filled();
    // Without this a copy that silently came out as a default record could pass the comparisons
    // below.
    ASSERT_FALSE(original == R());

    R copy(original);
    EXPECT_TRUE(copy == original);
    Sample<R>::Change(copy);
    EXPECT_FALSE(copy == original);
    EXPECT_TRUE(original == Sample<R>::Filled());

    R assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);
    Sample<R>::Change(assigned);
    EXPECT_TRUE(original == Sample<R>::Filled());

    // The other direction: here the source changes after the copy, and the copy must hold still.
    R source = Sample<R>::Filled();
    R target(source);
    Sample<R>::Change(source);
    EXPECT_TRUE(target == Sample<R>::Filled());
}

// Moving takes the body away from the source, which is a state these records define, so asking
// about the source after the move is intended. In that state the test only copies, moves, assigns
// or asks for the body; it reads no field.
TYPED_TEST(RecordValueSemantics, MoveHandsTheBodyOver) {
    using R = TypeParam;
    R source = Sample<R>::Filled();
    R moved(std::move(source));
    EXPECT_TRUE(moved == Sample<R>::Filled());
    EXPECT_TRUE(RecordAccess::HasBody(moved));
    EXPECT_FALSE(RecordAccess::HasBody(source));

    // A record without a body may be copied, copy-assigned and moved: the results have none.
    R copyOfEmpty(source);
    EXPECT_FALSE(RecordAccess::HasBody(copyOfEmpty));
    // Starts filled so that the assignment has an old body to drop; an assignment that ignored an
    // empty source would leave the sample behind.
    R overwritten = Sample<R>::Filled();
    overwritten = source;
    EXPECT_FALSE(RecordAccess::HasBody(overwritten));
    R moveOfEmpty(std::move(copyOfEmpty));
    EXPECT_FALSE(RecordAccess::HasBody(moveOfEmpty));

    // Assigning a fresh record makes it usable again.
    source = R();
    // Fatal on failure, because the lines after it compare and change the record and so need its
    // body.
    ASSERT_TRUE(RecordAccess::HasBody(source));
    EXPECT_TRUE(source == R());
    Sample<R>::Change(source);
    EXPECT_FALSE(source == R());

    R target;
    target = std::move(moved);
    EXPECT_TRUE(target == Sample<R>::Filled());
    EXPECT_FALSE(RecordAccess::HasBody(moved));
    // The target of this move has no body at this point, so move assignment must also work into an
    // empty record.
    overwritten = std::move(target);
    EXPECT_TRUE(overwritten == Sample<R>::Filled());
}

// A move assignment that takes the source's body and then clears the source would leave a
// self-assigned record empty. The body is therefore asked for before the value is compared.
TYPED_TEST(RecordValueSemantics, SelfAssignmentKeepsTheValue) {
    using R = TypeParam;
    R record = Sample<R>::Filled();
    R& alias = record;
    record = alias;
    EXPECT_TRUE(record == Sample<R>::Filled());
    record = std::move(alias);
    ASSERT_TRUE(RecordAccess::HasBody(record));
    EXPECT_TRUE(record == Sample<R>::Filled());
}

}  // namespace
