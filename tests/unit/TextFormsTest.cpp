/*
 * Pins down the text forms of the fenwari types in both directions: ToString and operator<< turn
 * enumerators, primitives, pointers, records and lists into text, while FromString and operator>>
 * turn names back into enumerators. Expected strings are spelled out, so a changed field order,
 * separator or enumerator number fails here. Two Expect helpers send one value through the output
 * routes and compare the results with a single string. The parsing tests open a
 * trace_standin::Capture before they parse and read the reports from it, because a rejected text
 * gives 0 and a report, not an exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/ConsoleAttributes.h"
#include "fenwari/DateTime.h"
#include "fenwari/Error.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/StringList.h"
#include "fenwari/ToString.h"
#include "support/Fakes.h"
#include "support/ValueBuilders.h"
#include "trace_standin/Capture.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;

// A global locale that groups digits in threes with '.' and writes a decimal comma: any text
// form that takes its numbers from the global locale changes under it.
class GroupingPunctuation : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return '.'; }
    // The string holds one byte of value 3, not the digit '3', whose character code would be taken
    // as the group size. The last size repeats, so 1234567 would print as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
    char do_decimal_point() const override { return ','; }
};

// Swaps the global locale for the lifetime of the object. Streams pick up the global locale when
// they are constructed, so the guard has to exist before the stream that should feel it.
class ScopedGroupingLocale {
public:
    // std::locale::global returns the locale it replaces, which is kept for the destructor. The
    // new locale takes ownership of the facet through its reference count, so nothing here deletes
    // it.
    ScopedGroupingLocale()
        : previous_(std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation))) {}
    // Runs on an early return from a failed ASSERT as well, so the grouping locale does not leak
    // into later tests.
    ~ScopedGroupingLocale() { std::locale::global(previous_); }
    // A copy would restore the saved locale a second time, at the end of its own lifetime.
    ScopedGroupingLocale(const ScopedGroupingLocale&) = delete;
    ScopedGroupingLocale& operator=(const ScopedGroupingLocale&) = delete;

private:
    std::locale previous_;
};

template <class E>
struct Named {
    // Held as int so that a row can carry numbers that name no enumerator, such as -1.
    int value;
    const char* text;
};

// Checks each row through ToString and through operator<<. The number is added to the failure
// message because several rows share a text such as "unknown Button".
template <class E>
void ExpectTextForms(const std::vector<Named<E>>& table) {
    for (const auto& entry : table) {
        const E value = static_cast<E>(entry.value);
        EXPECT_EQ(ToString(value), entry.text) << entry.value;
        std::ostringstream out;
        out << value;
        EXPECT_EQ(out.str(), entry.text) << entry.value;
    }
}

// Fixes the numbers together with the names, and they differ between enumerations: 3 is
// BUTTON_SLEEP, but the sleep light is 4. The first number past the end is listed as unknown, so a
// new enumerator means changing that row too.
TEST(EnumerationText, EveryEnumeratorAndTheUnknownValues) {
    ExpectTextForms<Button>({{0, "BUTTON_OPEN_TRAY"},
                             {1, "BUTTON_HO_STOP"},
                             {2, "BUTTON_GO"},
                             {3, "BUTTON_SLEEP"},
                             {4, "BUTTON_SOFT_ON_OFF"},
                             {5, "BUTTON_INITIAL_SOFT_ON_OFF"},
                             {6, "unknown Button"},
                             {-1, "unknown Button"},
                             {std::numeric_limits<int>::max(), "unknown Button"},
                             {std::numeric_limits<int>::min(), "unknown Button"}});
    ExpectTextForms<Light>({{0, "LIGHT_OPEN_TRAY_BUTTON"},
                            {1, "LIGHT_HO_STOP_BUTTON"},
                            {2, "LIGHT_GO_BUTTON"},
                            {3, "LIGHT_SOFT_ON_OFF_BUTTON"},
                            {4, "LIGHT_SLEEP_BUTTON"},
                            {5, "LIGHT_USB"},
                            {6, "LIGHT_ALERT_LAMP_RED"},
                            {7, "LIGHT_ALERT_LAMP_YELLOW"},
                            {8, "LIGHT_ALERT_LAMP_GREEN"},
                            {9, "LIGHT_LIGHT_GUIDE_RED"},
                            {10, "LIGHT_LIGHT_GUIDE_YELLOW"},
                            {11, "LIGHT_LIGHT_GUIDE_GREEN"},
                            {12, "unknown Light"},
                            {-1, "unknown Light"}});
    ExpectTextForms<LightState>({{0, "LIGHTSTATE_OFF"},
                                 {1, "LIGHTSTATE_ON"},
                                 {2, "LIGHTSTATE_BLINK"},
                                 {3, "unknown LightState"},
                                 {6, "unknown LightState"},
                                 {-1, "unknown LightState"}});
    ExpectTextForms<ErrorType>({{0, "ERRORTYPE_PE"},
                                {1, "ERRORTYPE_MORPE"},
                                {2, "ERRORTYPE_MRE"},
                                {3, "ERRORTYPE_ORE"},
                                {4, "ERRORTYPE_WARNING"},
                                {5, "unknown ErrorType"},
                                {6, "unknown ErrorType"},
                                {-1, "unknown ErrorType"}});
}

TEST(PrimitiveText, StandardStreamForms) {
    // An unsigned char is written as a character, not as a number: 65 gives "A" and 48 gives "0".
    EXPECT_EQ(ToString<unsigned char>(65), "A");
    EXPECT_EQ(ToString<unsigned char>(48), "0");
    // Zero gives a string of length one, not an empty one. A plain "\0" literal would compare as
    // empty, hence the explicit length.
    EXPECT_EQ(ToString<unsigned char>(0), std::string(1, '\0'));
    EXPECT_EQ(ToString(0), "0");
    EXPECT_EQ(ToString(-42), "-42");
    EXPECT_EQ(ToString(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(ToString(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(ToString(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(ToString(0.5), "0.5");
    // Default stream precision is six significant digits, so the remaining digits are lost and the
    // text does not read back to the same double.
    EXPECT_EQ(ToString(3.14159265), "3.14159");
    EXPECT_EQ(ToString(100000.0), "100000");
    // Exponent 6 reaches the precision of six and switches to scientific form, while 100000.0 with
    // exponent 5 stays plain. At the small end the switch comes below exponent -4, between 0.0001
    // and 0.00001.
    EXPECT_EQ(ToString(1000000.0), "1e+06");
    EXPECT_EQ(ToString(0.0001), "0.0001");
    EXPECT_EQ(ToString(0.00001), "1e-05");
    EXPECT_EQ(ToString(-2.0), "-2");
    EXPECT_EQ(ToString(true), "1");
    EXPECT_EQ(ToString(false), "0");
    EXPECT_EQ(ToString(std::string()), "");
    EXPECT_EQ(ToString(std::string("a \"b\"\n")), "a \"b\"\n");
    // The length 3 is passed explicitly, since construction from the literal alone would stop at
    // the zero byte after "a".
    EXPECT_EQ(ToString(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// How a pointer prints depends on the standard library, so the expected text is computed rather
// than written out. The classic locale keeps it valid while a grouping global locale is installed.
std::string AddressText(const void* address) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << address;
    return out.str();
}

TEST(PrimitiveText, InterfacePointersShowTheHeldAddress) {
    auto settings = std::make_shared<testing_support::FakeWsdPrintSettings>();
    std::shared_ptr<IWsdPrintSettings> held = settings;
    // The cast to the interface comes before the conversion to void*, because a base subobject may
    // lie at a different address from the whole fake.
    EXPECT_EQ(ToString(held), AddressText(static_cast<IWsdPrintSettings*>(settings.get())));
    EXPECT_NE(ToString(held), ToString(std::shared_ptr<IWsdPrintSettings>()));
    EXPECT_EQ(ToString(std::shared_ptr<IWsdPrintSettings>()), AddressText(nullptr));
    EXPECT_EQ(ToString(std::shared_ptr<IPeripherals>()), AddressText(nullptr));
    EXPECT_EQ(ToString(std::shared_ptr<IPrimarySleepButtonNotifications>()), AddressText(nullptr));
}

// Compares toString(), ToString and operator<< with one expected string, so the three routes
// cannot drift apart.
template <class R>
void ExpectRecordText(const R& record, const std::string& expected) {
    EXPECT_EQ(record.toString(), expected);
    EXPECT_EQ(ToString(record), expected);
    std::ostringstream out;
    out << record;
    EXPECT_EQ(out.str(), expected);
}

TEST(RecordText, ClassNameThenKeyValuePairs) {
    ExpectRecordText(DateTime(), "DateTime; day=0; month=0; year=0; hour=0; minute=0; second=0");
    // Fields are printed as stored, with no calendar check: day -1, month 13 and second 60 pass
    // through.
    ExpectRecordText(MakeDateTime(-1, 13, 2024, 23, 59, 60),
                     "DateTime; day=-1; month=13; year=2024; hour=23; minute=59; second=60");
    ExpectRecordText(LightUpdate(), "LightUpdate; light_name=LIGHT_OPEN_TRAY_BUTTON; state=LIGHTSTATE_OFF");
    ExpectRecordText(MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK),
                     "LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK");
    // Enumerators inside a record use the same unknown texts as they do on their own.
    ExpectRecordText(MakeLightUpdate(static_cast<Light>(12), static_cast<LightState>(-1)),
                     "LightUpdate; light_name=unknown Light; state=unknown LightState");
    ExpectRecordText(Error(), "Error; error_type=ERRORTYPE_PE; code=; mri=; message=");
    // Values are not escaped. The mri "m; r=i" contains the field separator, so the text looks as
    // if it had an extra field r and cannot be split reliably.
    ExpectRecordText(MakeError(ERRORTYPE_ORE, "E42", "m; r=i", ""),
                     "Error; error_type=ERRORTYPE_ORE; code=E42; mri=m; r=i; message=");
    ExpectRecordText(MakeError(static_cast<ErrorType>(7), "", "", "paper jam"),
                     "Error; error_type=unknown ErrorType; code=; mri=; message=paper jam");
    ExpectRecordText(Community(), "Community; community_name=; readwrite=0");
    ExpectRecordText(MakeCommunity("public", true), "Community; community_name=public; readwrite=1");
}

// The mask is three asterisks whatever the password holds, including an empty one, so the text
// shows neither its length nor whether one is set.
TEST(RecordText, PasswordIsAlwaysMasked) {
    for (const std::string& password :
         {std::string(), std::string("secret"), std::string("***"), std::string("a\0b", 3), std::string(100, 'x')}) {
        ExpectRecordText(MakeAuthorisation("admin", password, true),
                         "Authorisation; user=admin; password=***; readwrite=1");
        // Masking affects the text only: the getter returns the full password, even past an
        // embedded zero byte.
        EXPECT_EQ(MakeAuthorisation("admin", password, true).getPassword(), password);
    }
    ExpectRecordText(Authorisation(), "Authorisation; user=; password=***; readwrite=0");
    // A list prints its elements through their record text, so the mask has to hold there too.
    const std::vector<Authorisation> list{MakeAuthorisation("u", "hidden", false)};
    EXPECT_EQ(ToString(list), "[Authorisation; user=u; password=***; readwrite=0]");
}

TEST(ListText, BracketsAndSeparators) {
    EXPECT_EQ(ToString(StringList{"a", "b"}), "[a, b]");
    EXPECT_EQ(ToString(StringList{"only"}), "[only]");
    // The separator goes between elements, so two empty strings give "[, ]" and stay distinct from
    // the empty list "[]".
    EXPECT_EQ(ToString(StringList{"", ""}), "[, ]");
    // Elements are neither quoted nor escaped: these two strings read like three.
    EXPECT_EQ(ToString(StringList{"x, y", "\"q\""}), "[x, y, \"q\"]");
    EXPECT_EQ(ToString(StringList{}), "[]");
    EXPECT_EQ(ToString(std::vector<Error>()), "[]");
    EXPECT_EQ(ToString(std::vector<Community>()), "[]");
    EXPECT_EQ(ToString(std::vector<LightUpdate>{MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_ON),
                                                MakeLightUpdate(LIGHT_USB, LIGHTSTATE_OFF)}),
              "[LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_ON, "
              "LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_OFF]");
    EXPECT_EQ(ToString(std::vector<Error>{MakeError(ERRORTYPE_WARNING, "c", "m", "t")}),
              "[Error; error_type=ERRORTYPE_WARNING; code=c; mri=m; message=t]");
    EXPECT_EQ(ToString(std::vector<Community>{MakeCommunity("a", false), MakeCommunity("b", true)}),
              "[Community; community_name=a; readwrite=0, Community; community_name=b; readwrite=1]");

    // The operators write into the caller's stream and hand it back.
    std::ostringstream out;
    out << "<" << StringList{"a"} << std::vector<Error>() << LIGHT_USB << ">";
    EXPECT_EQ(out.str(), "<[a][]LIGHT_USB>");
}

TEST(TextForms, IgnoreTheGlobalLocale) {
    // Declared first so that the streams created below, including those inside ToString, start out
    // under the grouping locale.
    ScopedGroupingLocale locale;
    {
        // The guard is in force: a stream that follows the global locale groups and uses a comma.
        std::ostringstream plain;
        plain << 4096 << ' ' << 0.5;
        // An ASSERT, because without a working guard the checks below would pass without proving
        // anything.
        ASSERT_EQ(plain.str(), "4.096 0,5");
    }
    EXPECT_EQ(ToString(4096), "4096");
    EXPECT_EQ(ToString(-1234567), "-1234567");
    EXPECT_EQ(ToString(std::int64_t{1234567890123}), "1234567890123");
    EXPECT_EQ(ToString(0.5), "0.5");
    EXPECT_EQ(ToString(1234.5), "1234.5");
    EXPECT_EQ(ToString(std::shared_ptr<IConsole>()), AddressText(nullptr));
    // The second is set to 10000 and the year to 2024 so that record fields are long enough to be
    // grouped; the locale would turn them into 10.000 and 2.024.
    EXPECT_EQ(MakeDateTime(1, 2, 2024, 0, 0, 10000).toString(),
              "DateTime; day=1; month=2; year=2024; hour=0; minute=0; second=10000");
    // Only two attributes are set, both with four digits so that grouping would show. The unset
    // ones print as 'none' in quotes, while set numbers have no quotes.
    ConsoleAttributes attributes;
    attributes.setRefreshRate(4096);
    attributes.setBrightness(-1000);
    EXPECT_EQ(ToString(attributes),
              "ConsoleAttributes; brightness=-1000; contrast='none'; sharpness='none'; horizontal_position='none'; "
              "vertical_position='none'; horizontal_size='none'; vertical_size='none'; refresh_rate=4096; "
              "debounce_value='none'");
}

// FromString ----------------------------------------------------------------------------------

TEST(FromString, AcceptsEveryEnumeratorName) {
    trace_standin::Capture capture;
    // Round trip from number to name and back; the upper bounds are the last enumerators. For v =
    // 0 the result alone proves little, since a rejected text also gives 0, so the check for no
    // records at the end settles that case.
    for (int v = 0; v <= 5; ++v) EXPECT_EQ(FromString<Button>(ToString(static_cast<Button>(v))), v);
    for (int v = 0; v <= 11; ++v) EXPECT_EQ(FromString<Light>(ToString(static_cast<Light>(v))), v);
    for (int v = 0; v <= 2; ++v) EXPECT_EQ(FromString<LightState>(ToString(static_cast<LightState>(v))), v);
    for (int v = 0; v <= 4; ++v) EXPECT_EQ(FromString<ErrorType>(ToString(static_cast<ErrorType>(v))), v);
    EXPECT_EQ(FromString<Light>("LIGHT_USB"), LIGHT_USB);
    // Same length, same first ten characters.
    EXPECT_EQ(FromString<ErrorType>("ERRORTYPE_MRE"), ERRORTYPE_MRE);
    EXPECT_EQ(FromString<ErrorType>("ERRORTYPE_ORE"), ERRORTYPE_ORE);
    EXPECT_TRUE(capture.Records().empty());
}

struct Rejection {
    std::string text;
    // A plain function pointer returning int lets parsers for different enumerations share one
    // table.
    int (*parse)(const std::string&);
    std::string format;  // the report's text is this prefix followed by the rejected text
    int line;
};

// The enumerator converts to int on return, which gives each instantiation the signature that
// Rejection::parse needs.
template <class E>
int Parse(const std::string& text) {
    return FromString<E>(text);
}

TEST(FromString, RejectsEveryOtherTextWithOneReport) {
    const std::string light = "Value is not a Light: ";
    // Matching is exact: case, surrounding blanks, a trailing zero byte, a shortened name, a
    // number and a name from another enumeration are all refused. "unknown Light" is refused too,
    // so an out-of-range value does not survive a round trip through text.
    const Rejection cases[] = {
        {"light_usb", &Parse<Light>, light, 450},
        {"LIGHT_USB ", &Parse<Light>, light, 450},
        {" LIGHT_USB", &Parse<Light>, light, 450},
        {"LIGHT_USB\n", &Parse<Light>, light, 450},
        {std::string("LIGHT_USB\0", 10), &Parse<Light>, light, 450},
        {"", &Parse<Light>, light, 450},
        {"LIGHT_US", &Parse<Light>, light, 450},
        {"5", &Parse<Light>, light, 450},
        {"unknown Light", &Parse<Light>, light, 450},
        {"BUTTON_GO", &Parse<Light>, light, 450},
        {"LIGHT_GO_BUTTON", &Parse<Button>, "Value is not a Button: ", 373},
        {"button_go", &Parse<Button>, "Value is not a Button: ", 373},
        {"LIGHTSTATE_on", &Parse<LightState>, "Value is not a LightState: ", 482},
        {"%s%n", &Parse<LightState>, "Value is not a LightState: ", 482},
        {"ERRORTYPE_", &Parse<ErrorType>, "Value is not a ErrorType: ", 524},
        {"ERRORTYPE_MRE_", &Parse<ErrorType>, "Value is not a ErrorType: ", 524},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the count of one report belongs to this text alone.
        trace_standin::Capture capture;
        // 0 is also a real enumerator, such as LIGHT_OPEN_TRAY_BUTTON, so a caller cannot
        // recognise a rejection by the returned value; only the report tells.
        EXPECT_EQ(c.parse(c.text), 0) << c.text;
        const auto fatals = capture.Fatals();
        // Must stop the test on failure, because front() on an empty container is undefined.
        ASSERT_EQ(fatals.size(), 1u) << c.text;
        const auto& report = fatals.front();
        EXPECT_EQ(report.severity, 1);
        EXPECT_EQ(report.errorNumber, 11504);
        EXPECT_EQ(report.source, "src\\fenwari_toString");
        // The reported line is fixed per enumeration: 373 for Button, 450 for Light, 482 for
        // LightState and 524 for ErrorType.
        EXPECT_EQ(report.line, c.line) << c.text;
        EXPECT_EQ(report.function, "quelt::iface::fenwari::FromString");
        EXPECT_EQ(report.component, "FENWARI");
        // The report carries the text up to an embedded zero byte, as a C string would.
        EXPECT_EQ(report.text, c.format + c.text.c_str()) << c.text;
        // The rejected text is the value of the report's one conversion, never part of its format.
        EXPECT_EQ(report.format, c.format + "%s") << c.text;
    }
}

// Extraction ----------------------------------------------------------------------------------

TEST(Extraction, TakesTheWholeBufferAndLeavesTheStreamAlone) {
    trace_standin::Capture capture;
    std::istringstream in("LIGHTSTATE_ON");
    const auto position = in.tellg();
    const auto state = in.rdstate();
    // Starts at a value that is neither the expected ON nor the fallback OFF, so a variable left
    // untouched would be noticed.
    LightState value = LIGHTSTATE_BLINK;
    std::istream& result = (in >> value);
    EXPECT_EQ(&result, &in);
    EXPECT_EQ(value, LIGHTSTATE_ON);
    EXPECT_EQ(in.rdstate(), state);
    EXPECT_EQ(in.tellg(), position);

    // Whatever was already read, the whole buffer counts, and the position stays where it was.
    std::istringstream partly("LIGHT_USB");
    // Moves the position to 1. An extractor reading from there would see "IGHT_USB" and reject it.
    EXPECT_EQ(partly.get(), 'L');
    Light light = LIGHT_GO_BUTTON;
    partly >> light;
    EXPECT_EQ(light, LIGHT_USB);
    EXPECT_EQ(partly.tellg(), std::streampos(1));
    EXPECT_EQ(partly.get(), 'I');

    // A stream whose flags are already set keeps exactly those flags.
    std::istringstream exhausted("BUTTON_SLEEP");
    std::string word;
    // Reading the only word runs into the end of the buffer and sets eofbit. A standard extractor
    // would now fail and add failbit, whereas this one still parses the name.
    exhausted >> word;
    ASSERT_TRUE(exhausted.eof());
    Button button = BUTTON_GO;
    exhausted >> button;
    EXPECT_EQ(button, BUTTON_SLEEP);
    EXPECT_EQ(exhausted.rdstate(), std::ios::eofbit);

    // Two words are not a name, although the first one is: reported, and 0 stored.
    std::istringstream two("ERRORTYPE_MRE ERRORTYPE_ORE");
    ErrorType type = ERRORTYPE_WARNING;
    two >> type;
    EXPECT_EQ(type, ERRORTYPE_PE);
    // A rejected text leaves the stream good, so testing the stream after extraction does not
    // reveal it.
    EXPECT_EQ(two.rdstate(), std::ios::goodbit);
    // One capture spans the whole test, so a count of one also shows that the three extractions
    // above reported nothing.
    EXPECT_EQ(capture.Fatals().size(), 1u);
}

TEST(Extraction, TrailingLineBreakIsRejected) {
    trace_standin::Capture capture;
    std::istringstream in("LIGHTSTATE_ON\n");
    LightState value = LIGHTSTATE_BLINK;
    in >> value;
    // The buffer is not trimmed, so the line break makes the name unknown and 0, LIGHTSTATE_OFF,
    // replaces the BLINK set before.
    EXPECT_EQ(value, LIGHTSTATE_OFF);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.tellg(), std::streampos(0));
    const auto fatals = capture.Fatals();
    ASSERT_EQ(fatals.size(), 1u);
    // The line break stays in the reported text.
    EXPECT_EQ(fatals[0].text, "Value is not a LightState: LIGHTSTATE_ON\n");
    EXPECT_EQ(fatals[0].line, 482);
}

}  // namespace
