/*
 * Checks a record of nine optional int attributes: its text form, its ordering, its fallback
 * reads, and the error raised when an unset attribute is read. A table of member pointers drives
 * most tests, so one loop body exercises the same five operations on each attribute. The table's
 * order matters as well as its contents, because the expected text and the expected comparison
 * priority are both derived from it. Tests that look at error reports put a capture object in
 * place first, then call the record and inspect what was captured.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <typeinfo>

#include "fenwari/ConsoleAttributes.h"
#include "fenwari/ToString.h"
#include "trace_standin/Capture.h"

namespace {

using quelt::iface::fenwari::ConsoleAttributes;

// The nine attributes in declaration order, with their members, text keys and getter lines.
struct Attribute {
    const char* name;
    const char* key;
    // Compared exactly with the line in the captured report, so an entry must change whenever its
    // getter reports a different line. The values rise by 26 per attribute, from 40 to 40 + 8 * 26
    // = 248.
    int line;
    bool (ConsoleAttributes::*has)() const;
    int (ConsoleAttributes::*get)() const;
    int (ConsoleAttributes::*getOrDefault)(int) const;
    void (ConsoleAttributes::*set)(int);
    void (ConsoleAttributes::*clear)();
};

// The name is both stringized and pasted: Brightness yields the text "Brightness" and pointers to
// hasBrightness, getBrightness and so on. The text must match the method suffix because the error
// test builds the expected function name from it.
#define ATTRIBUTE(Name, key, line)                                                                                 \
    Attribute {                                                                                                    \
#Name, key, line, &ConsoleAttributes::has##Name, &ConsoleAttributes::get##Name,                            \
            &ConsoleAttributes::getOrDefault##Name, &ConsoleAttributes::set##Name, &ConsoleAttributes::clear##Name \
    }

// Keep this order: TextWithOne writes the keys in it, and the ordering test treats a lower index
// as the more significant attribute.
const Attribute kAttributes[] = {
    ATTRIBUTE(Brightness, "brightness", 40),
    ATTRIBUTE(Contrast, "contrast", 66),
    ATTRIBUTE(Sharpness, "sharpness", 92),
    ATTRIBUTE(HorizontalPosition, "horizontal_position", 118),
    ATTRIBUTE(VerticalPosition, "vertical_position", 144),
    ATTRIBUTE(HorizontalSize, "horizontal_size", 170),
    ATTRIBUTE(VerticalSize, "vertical_size", 196),
    ATTRIBUTE(RefreshRate, "refresh_rate", 222),
    ATTRIBUTE(DebounceValue, "debounce_value", 248),
};
#undef ATTRIBUTE

// Unset attributes still appear, as a quoted 'none', whereas set values are printed as bare
// numbers.
const std::string kNewText =
    "ConsoleAttributes; brightness='none'; contrast='none'; sharpness='none'; horizontal_position='none'; "
    "vertical_position='none'; horizontal_size='none'; vertical_size='none'; refresh_rate='none'; "
    "debounce_value='none'";

TEST(ConsoleAttributesRecord, NewRecordHasNothingSet) {
    const ConsoleAttributes record;
    EXPECT_EQ(record.toString(), kNewText);
    for (const auto& a : kAttributes) {
        EXPECT_FALSE((record.*a.has)()) << a.name;
        // Two different fallbacks show that the result follows the argument and is not a fixed
        // default.
        EXPECT_EQ((record.*a.getOrDefault)(7), 7) << a.name;
        EXPECT_EQ((record.*a.getOrDefault)(-7), -7) << a.name;
    }
}

TEST(ConsoleAttributesRecord, GetterOfAnUnsetAttributeReportsAndThrows) {
    const ConsoleAttributes record;
    for (const auto& a : kAttributes) {
        // Each pass gets its own capture, in place before the getter runs, because exactly one
        // fatal record is expected per call.
        trace_standin::Capture capture;
        bool thrown = false;
        try {
            (record.*a.get)();
        } catch (const std::bad_cast& error) {
            thrown = true;
            // The standard leaves the text of std::bad_cast to the implementation, so this pins
            // one particular wording.
            EXPECT_STREQ(error.what(), "bad cast");
        }
        EXPECT_TRUE(thrown) << a.name;
        const auto fatals = capture.Fatals();
        // ASSERT leaves the test here on a mismatch, which keeps fatals[0] from being read when
        // nothing was captured.
        ASSERT_EQ(fatals.size(), 1u) << a.name;
        EXPECT_EQ(fatals[0].severity, 1);
        EXPECT_EQ(fatals[0].errorNumber, 11504);
        EXPECT_EQ(fatals[0].text, "Optional not assigned");
        EXPECT_EQ(fatals[0].format, "Optional not assigned");
        EXPECT_EQ(fatals[0].source, "src\\ConsoleAttributes");
        EXPECT_EQ(fatals[0].line, a.line) << a.name;
        EXPECT_EQ(fatals[0].function, std::string("quelt::iface::fenwari::ConsoleAttributes::get") + a.name);
        EXPECT_EQ(fatals[0].component, "FENWARI");
    }
}

// Everything but the getters leaves an unset attribute unreported.
TEST(ConsoleAttributesRecord, FlagTestsNeverReport) {
    trace_standin::Capture capture;
    ConsoleAttributes a;
    ConsoleAttributes b;
    b.setVerticalSize(1);
    EXPECT_EQ(a.toString(), kNewText);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.getOrDefaultVerticalSize(3), 3);
    EXPECT_TRUE(capture.Records().empty());
}

// The text form with exactly attribute `set` holding `value`.
std::string TextWithOne(std::size_t set, int value) {
    std::string text = "ConsoleAttributes";
    // The separator goes before each entry, so none trails. TextWithOne(0, -3) starts
    // "ConsoleAttributes; brightness=-3; contrast='none'", and an index past the table would give
    // the same text as kNewText.
    for (std::size_t i = 0; i < std::size(kAttributes); ++i)
        text += std::string("; ") + kAttributes[i].key + "=" + (i == set ? std::to_string(value) : "'none'");
    return text;
}

TEST(ConsoleAttributesRecord, EachAttributeIsItsOwn) {
    for (std::size_t i = 0; i < std::size(kAttributes); ++i) {
        const auto& a = kAttributes[i];
        ConsoleAttributes record;
        (record.*a.set)(-3);
        // All nine flags are read after one set, so a setter that touched a neighbouring attribute
        // would fail here.
        for (std::size_t j = 0; j < std::size(kAttributes); ++j)
            EXPECT_EQ((record.*kAttributes[j].has)(), i == j) << a.name << " set, " << kAttributes[j].name;
        EXPECT_EQ((record.*a.get)(), -3) << a.name;
        EXPECT_EQ((record.*a.getOrDefault)(7), -3) << a.name;
        EXPECT_EQ(record.toString(), TextWithOne(i, -3));
        EXPECT_FALSE(record == ConsoleAttributes()) << a.name;

        (record.*a.set)(std::numeric_limits<int>::min());
        // The smallest int must read back as an ordinary set value, so it cannot double as a
        // marker for unset.
        EXPECT_EQ((record.*a.get)(), std::numeric_limits<int>::min()) << a.name;
        EXPECT_EQ(quelt::iface::fenwari::ToString(record), TextWithOne(i, std::numeric_limits<int>::min()));

        // Set and then cleared equals a new record.
        (record.*a.clear)();
        EXPECT_FALSE((record.*a.has)()) << a.name;
        EXPECT_EQ((record.*a.getOrDefault)(7), 7) << a.name;
        EXPECT_EQ(record.toString(), kNewText);
        EXPECT_TRUE(record == ConsoleAttributes()) << a.name;
        // Neither record sorting before the other keeps the ordering consistent with the equality
        // checked just above.
        EXPECT_FALSE(record < ConsoleAttributes() || ConsoleAttributes() < record) << a.name;
    }
}

TEST(ConsoleAttributesRecord, AllSetText) {
    ConsoleAttributes record;
    // Nine distinct values from -4 to 4 expose swapped attributes, and vertical_position gets 0,
    // which must print as 0 and not as 'none'.
    int value = -4;
    for (const auto& a : kAttributes) (record.*a.set)(value++);
    EXPECT_EQ(record.toString(),
              "ConsoleAttributes; brightness=-4; contrast=-3; sharpness=-2; horizontal_position=-1; "
              "vertical_position=0; horizontal_size=1; vertical_size=2; refresh_rate=3; debounce_value=4");
}

TEST(ConsoleAttributesRecord, OrderUnsetFirstThenSignedValueEarlierAttributesFirst) {
    for (std::size_t i = 0; i < std::size(kAttributes); ++i) {
        const auto& a = kAttributes[i];
        // Unset before set, whatever the later attributes hold.
        ConsoleAttributes unset;
        // This record receives the smallest int, so unset has to sort first because of its state
        // and not through a stored number.
        ConsoleAttributes set;
        (set.*a.set)(std::numeric_limits<int>::min());
        for (std::size_t j = i + 1; j < std::size(kAttributes); ++j) (unset.*kAttributes[j].set)(1000);
        EXPECT_TRUE(unset < set) << a.name;
        EXPECT_FALSE(set < unset) << a.name;
        EXPECT_TRUE(set > unset) << a.name;

        // Both set: the signed value decides.
        ConsoleAttributes negative;
        // With -1 against 1, an unsigned comparison would reverse the result.
        ConsoleAttributes positive;
        (negative.*a.set)(-1);
        (positive.*a.set)(1);
        EXPECT_TRUE(negative < positive) << a.name;
        EXPECT_FALSE(positive < negative) << a.name;
    }

    // Brightness 5 before 6 although their contrasts order the other way.
    ConsoleAttributes five;
    ConsoleAttributes six;
    five.setBrightness(5);
    five.setContrast(9);
    six.setBrightness(6);
    six.setContrast(1);
    EXPECT_TRUE(five < six);
    EXPECT_FALSE(six < five);

    // Equal earlier attributes pass the decision on.
    ConsoleAttributes first;
    ConsoleAttributes second;
    first.setBrightness(5);
    second.setBrightness(5);
    // The seven attributes between brightness and debounce_value are unset in both records, so
    // they must count as ties for the last one to decide.
    first.setDebounceValue(1);
    second.setDebounceValue(2);
    EXPECT_TRUE(first < second);
    second.setDebounceValue(1);
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first <= second && first >= second);
    EXPECT_FALSE(first < second || second < first);
}

TEST(ConsoleAttributesRecord, ValueOfAnUnsetAttributePlaysNoPart) {
    ConsoleAttributes a;
    ConsoleAttributes b;
    // The records pass through different values, 1 and 2, before clearing, so a comparison that
    // used a leftover value would tell them apart.
    a.setSharpness(1);
    a.clearSharpness();
    b.setSharpness(2);
    b.clearSharpness();
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_EQ(a.toString(), b.toString());
}

}  // namespace
