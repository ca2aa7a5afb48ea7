/*
 * Checks how archive records turn into comma-separated lines and back, which summary entries they
 * produce, and how their date strings map to time_t. RecordHelpers derives from one concrete
 * record only to lift the protected splitting and time helpers into public scope. ZoneOverride
 * pins the TZ variable so that local-time parsing gives fixed results. Failure cases are checked
 * against a preset record, so any field written before the error would show up in its serialized
 * line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArchiveRecord.h"

using namespace Velmor;

namespace {

// Opens the protected helpers to the tests.
struct RecordHelpers : CrowdCountRecord {
    using ArchiveRecord::_timeFormat;
    using ArchiveRecord::stringToFields;
    using ArchiveRecord::timeToString;
};

// Sets TZ for one test and restores what was there.
class ZoneOverride {
public:
    // Records whether TZ was set at all, so the destructor can unset it again instead of leaving a
    // value behind.
    explicit ZoneOverride(const char* zone) {
        const char* old = std::getenv("TZ");
        _hadOld = old != nullptr;
        if (_hadOld) _old = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library reread TZ; without it, a zone cached by earlier local-time
        // calls could stay in force.
        tzset();
    }
    // Restoring in the destructor means an ASSERT that leaves the test early still puts the zone
    // back.
    ~ZoneOverride() {
        if (_hadOld) {
            setenv("TZ", _old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool _hadOld = false;
    std::string _old;
};

// Central European time with its summer rule, written out so no zone database is needed.
const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace

// Splitting keeps empty fields, so n commas give n + 1 fields: an empty line yields one empty
// field and "," yields two.
TEST(ArchiveRecord, SplitsAtEveryComma) {
    using Fields = std::vector<std::string>;
    struct Case {
        std::string line;
        Fields fields;
    };
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b", ""}},
        {",", {"", ""}},
        {"2024-03-05 14:00:00,0,0,5", {"2024-03-05 14:00:00", "0", "0", "5"}},
    };
    // The line is printed in quotes on failure, so empty and comma-only inputs stay visible.
    for (const Case& c : cases) EXPECT_EQ(RecordHelpers::stringToFields(c.line), c.fields) << '"' << c.line << '"';
}

TEST(ArchiveRecord, EachRecordWritesItsLineAndReadsItBack) {
    // The expected lines show the date text first, then the enum values as integers (AOI0 and
    // Person as 0, Entrance1 as 1, Car as 2, Unknown as 100), then the counts in decimal.
    const CrowdCountRecord crowd("2024-03-05 14:00:00", AOILocation::AOI0, Objects::Person, 5);
    const EntranceActivityRecord entrance("2024-03-05 15:00:00", EntranceLocation::Entrance1, Objects::Car, 12, -3);
    // The date text is stored as given, here "d", without a format check; the largest int checks
    // that the count is not truncated.
    const OccupancyObjectRecord occupancy("d", Objects::Unknown, 2147483647);
    // The smallest int is spelled -2147483647 - 1 because the literal 2147483648 does not fit an
    // int, and its negation would have a wider type.
    const QueueInfoRecord queue("2024-12-31 23:59:59", 4, -2147483647 - 1, 9, 61);
    EXPECT_EQ(crowd.serialize(), "2024-03-05 14:00:00,0,0,5");
    EXPECT_EQ(entrance.serialize(), "2024-03-05 15:00:00,1,2,12,-3");
    EXPECT_EQ(occupancy.serialize(), "d,100,2147483647");
    EXPECT_EQ(queue.serialize(), "2024-12-31 23:59:59,4,-2147483648,9,61");

    CrowdCountRecord crowdRead;
    ASSERT_TRUE(crowdRead.deserialize(crowd.serialize()));
    // CrowdCountRecord is compared field by field, while the other records compare serialized
    // lines, which cover every field they write.
    EXPECT_EQ(crowdRead._dateTime, crowd._dateTime);
    EXPECT_EQ(crowdRead._location, crowd._location);
    EXPECT_EQ(crowdRead._object, crowd._object);
    EXPECT_EQ(crowdRead._count, crowd._count);

    EntranceActivityRecord entranceRead;
    ASSERT_TRUE(entranceRead.deserialize(entrance.serialize()));
    EXPECT_EQ(entranceRead.serialize(), entrance.serialize());
    EXPECT_EQ(entranceRead._entranceCount, 12);
    EXPECT_EQ(entranceRead._exitCount, -3);

    OccupancyObjectRecord occupancyRead;
    ASSERT_TRUE(occupancyRead.deserialize(occupancy.serialize()));
    EXPECT_EQ(occupancyRead.serialize(), occupancy.serialize());

    QueueInfoRecord queueRead;
    ASSERT_TRUE(queueRead.deserialize(queue.serialize()));
    EXPECT_EQ(queueRead.serialize(), queue.serialize());
    EXPECT_EQ(queueRead._entrants, -2147483647 - 1);
}

TEST(ArchiveRecord, SummaryNamesCombineLocationAndObject) {
    using Names = std::vector<std::pair<std::string, int>>;
    // Collects name and count pairs, and checks that every entry repeats the record's own date
    // text.
    const auto names = [](const ArchiveRecord& record) {
        Names result;
        for (const SummaryEntry& entry : record.getSummaryEntries()) {
            EXPECT_EQ(entry._dateTime, record._dateTime);
            result.emplace_back(entry._name, entry._count);
        }
        return result;
    };
    EXPECT_EQ(names(CrowdCountRecord("t", AOILocation::AOI0, Objects::Person, 5)), (Names{{"AOI0_Person", 5}}));
    // One entrance record yields two entries, entrances then exits, each named from the location,
    // the direction and the object.
    EXPECT_EQ(names(EntranceActivityRecord("t", EntranceLocation::Entrance1, Objects::Car, 3, 4)),
              (Names{{"Entrance1_Entrances_Car", 3}, {"Entrance1_Exits_Car", 4}}));
    EXPECT_EQ(names(OccupancyObjectRecord("t", Objects::Bus, 7)), (Names{{"Occup_Bus", 7}}));
    // Queue records contribute no summary entries.
    EXPECT_EQ(names(QueueInfoRecord("t", 1, 2, 3, 4)), Names{});

    // Values beyond the name tables are kept as read and named Unknown.
    CrowdCountRecord odd;
    // Location 9 and object 200 fall outside the name tables but are stored unchanged, so
    // serializing reproduces them.
    ASSERT_TRUE(odd.deserialize("x,9,200,3"));
    EXPECT_EQ(odd._dateTime, "x");
    EXPECT_EQ(static_cast<int>(odd._location), 9);
    EXPECT_EQ(static_cast<int>(odd._object), 200);
    EXPECT_EQ(names(odd), (Names{{"Unknown_Unknown", 3}}));
}

TEST(ArchiveRecord, MalformedLinesLeaveTheRecordAsItWas) {
    enum class Outcome { Read, Refused, InvalidArgument, OutOfRange };
    struct Case {
        std::string line;
        Outcome outcome;
        int count;  // the count after reading
    };
    // The count field follows leading-number rules: text after the digits is dropped, and leading
    // spaces and a sign are accepted. A field with no digits, or a value outside int, throws. A
    // wrong field count, including the empty fifth field that a trailing comma adds, returns false
    // instead.
    const Case cases[] = {
        {"", Outcome::Refused, 5},
        {"2024-03-05 14:00:00,0,0,5,", Outcome::Refused, 5},
        {"2024-03-05 14:00:00,0,0", Outcome::Refused, 5},
        {"t,1,2,abc", Outcome::InvalidArgument, 5},
        {"t,1,2,", Outcome::InvalidArgument, 5},
        {"t,abc,2,3", Outcome::InvalidArgument, 5},
        {"t,1,2,12345678901", Outcome::OutOfRange, 5},
        {"t,1,2,-2147483649", Outcome::OutOfRange, 5},
        {"t,1,2,12abc", Outcome::Read, 12},
        {"t,1,2, -7", Outcome::Read, -7},
        {"t,1,2,+8", Outcome::Read, 8},
    };
    for (const Case& c : cases) {
        // Built fresh on each pass with values that differ from every input, so a partly applied
        // line would change the serialized text.
        CrowdCountRecord record("old", AOILocation::AOI2, Objects::Boat, 5);
        switch (c.outcome) {
            case Outcome::Read: EXPECT_TRUE(record.deserialize(c.line)) << c.line; break;
            case Outcome::Refused: EXPECT_FALSE(record.deserialize(c.line)) << c.line; break;
            case Outcome::InvalidArgument:
                EXPECT_THROW(record.deserialize(c.line), std::invalid_argument) << c.line;
                break;
            case Outcome::OutOfRange: EXPECT_THROW(record.deserialize(c.line), std::out_of_range) << c.line; break;
        }
        EXPECT_EQ(record._count, c.count) << c.line;
        if (c.outcome != Outcome::Read) {
            // "old,2,8,5" is the preset record: AOI2 written as 2, Boat as 8 and a count of 5.
            EXPECT_EQ(record.serialize(), "old,2,8,5") << c.line;
        }
    }

    // Each record type expects its own field count: five for queue and entrance lines, three for
    // occupancy lines and four for crowd lines.
    QueueInfoRecord queue("old", 1, 2, 3, 4);
    EXPECT_FALSE(queue.deserialize("t,1,2,3"));
    // The fifth field fails after four good ones, yet the record still serializes as
    // "old,1,2,3,4".
    EXPECT_THROW(queue.deserialize("t,9,9,9,x"), std::invalid_argument);
    EXPECT_EQ(queue.serialize(), "old,1,2,3,4");
    EntranceActivityRecord entrance("old", EntranceLocation::Entrance0, Objects::Person, 1, 2);
    // Here the third field overflows int.
    EXPECT_THROW(entrance.deserialize("t,0,0,99999999999,1"), std::out_of_range);
    EXPECT_EQ(entrance.serialize(), "old,0,0,1,2");
    OccupancyObjectRecord occupancy("old", Objects::Car, 1);
    EXPECT_FALSE(occupancy.deserialize("t,2"));
    EXPECT_EQ(occupancy.serialize(), "old,2,1");
}

// The zone is pinned so the read-back stamp does not depend on the machine's setting.
TEST(ArchiveRecord, DefaultRecordsCarryTheCurrentLocalTime) {
    ZoneOverride zone("UTC");
    const time_t before = std::time(nullptr);
    const OccupancyObjectRecord record;
    const time_t after = std::time(nullptr);
    const std::string line = record.serialize();
    // The date takes 19 characters, as in "2024-03-05 14:00:00", followed by ",100,0" (6
    // characters): object Unknown written as 100 and a count of 0.
    ASSERT_EQ(line.size(), 19u + 6u) << line;
    EXPECT_EQ(line.substr(19), ",100,0");
    const time_t stamp = ArchiveRecord::stringToTime(record._dateTime, RecordHelpers::_timeFormat);
    // Stamps have whole seconds, and before and after bracket the construction, so equality at
    // either end is allowed.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    const CrowdCountRecord crowd;
    // A default crowd record writes location 4 and object 100 with a count of 0.
    EXPECT_EQ(crowd.serialize().substr(19), ",4,100,0");
}

// stringToTime reads the text as local time in the current TZ. It returns 0 for empty or
// unparsable text and for out-of-range values such as month 13.
TEST(ArchiveRecord, ParsesLocalTimesInTheCurrentZone) {
    struct Case {
        const char* zone;
        const char* text;
        time_t expected;
    };
    const Case cases[] = {
        {"UTC", "2024-03-05 14:00:00", 1709647200},
        {kBerlin, "2024-03-05 14:00:00", 1709643600},  // winter: one hour ahead of UTC
        {kBerlin, "2024-07-01 12:00:00", 1719828000},  // summer: two hours ahead
        {"UTC", "", 0},
        {"UTC", "yesterday", 0},
        {kBerlin, "2024-13-05 14:00:00", 0},
    };
    for (const Case& c : cases) {
        // A fresh override for each case restores the zone before the next case sets its own.
        ZoneOverride zone(c.zone);
        EXPECT_EQ(ArchiveRecord::stringToTime(c.text, RecordHelpers::_timeFormat), c.expected) << c.zone << " " << c.text;
    }

    // What is written from local time reads back as the same moment, summer or winter.
    ZoneOverride zone(kBerlin);
    // These three moments cover both winter and summer time.
    for (time_t moment : {time_t(1709643600), time_t(1719828000), time_t(1730000000)}) {
        const std::string text = RecordHelpers::timeToString(moment, RecordHelpers::_timeFormat);
        EXPECT_EQ(ArchiveRecord::stringToTime(text, RecordHelpers::_timeFormat), moment) << text;
    }
    // 1719828000 is 10:00 UTC, which is shown as 12:00 local under summer time.
    EXPECT_EQ(RecordHelpers::timeToString(1719828000, RecordHelpers::_timeFormat), "2024-07-01 12:00:00");
}
