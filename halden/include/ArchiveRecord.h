#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "CommonStructs.h"

namespace Velmor {

// One named counter of a record, for a summary view.
class SummaryEntry {
public:
    SummaryEntry(std::string dateTime, std::string name, int count);
    SummaryEntry(SummaryEntry&& other) = default;
    SummaryEntry(const SummaryEntry& other) = default;
    SummaryEntry& operator=(SummaryEntry&& other) = default;
    SummaryEntry& operator=(const SummaryEntry& other) = default;

    std::string _dateTime;
    std::string _name;
    int _count = 0;
};

using SummaryEntries = std::vector<SummaryEntry>;

// A row of a counting archive: the date and time of its period plus counters, stored as one
// comma-separated line.
class ArchiveRecord {
public:
    // The current local time.
    ArchiveRecord();
    explicit ArchiveRecord(std::string dateTime);
    virtual ~ArchiveRecord() = default;

    // dateTime, then every counter, each preceded by ","; no line end.
    virtual std::string serialize() const = 0;
    // False, with nothing changed, when the field count is wrong. A counter that is not a number or does
    // not fit in an int raises std::invalid_argument or std::out_of_range, again with nothing changed.
    virtual bool deserialize(const std::string& serializedRecord) = 0;
    virtual SummaryEntries getSummaryEntries() const = 0;

    static std::string getCurrentDateTime();
    // Local time of the text; 0 when it does not match the format.
    static time_t stringToTime(const std::string& dateTime, const std::string& timeFormat);

    std::string _dateTime;

protected:
    static constexpr char _timeFormat[] = "%Y-%m-%d %H:%M:%S";

    static std::string timeToString(time_t epochTime, const std::string& timeFormat);
    // Split at every ","; an empty line gives one empty field, a trailing "," a final empty one.
    static std::vector<std::string> stringToFields(const std::string& serializedRecord);
};

class CrowdCountRecord : public ArchiveRecord {
public:
    CrowdCountRecord() = default;
    CrowdCountRecord(std::string dateTime, AOILocation location, Objects object, int count);

    std::string serialize() const override;
    bool deserialize(const std::string& serializedRecord) override;
    SummaryEntries getSummaryEntries() const override;

    AOILocation _location = AOILocation::Unknown;
    Objects _object = Objects::Unknown;
    int _count = 0;
};

class EntranceActivityRecord : public ArchiveRecord {
public:
    EntranceActivityRecord() = default;
    EntranceActivityRecord(std::string dateTime, EntranceLocation location, Objects object, int entranceCount,
                           int exitCount);

    std::string serialize() const override;
    bool deserialize(const std::string& serializedRecord) override;
    SummaryEntries getSummaryEntries() const override;

    EntranceLocation _location = EntranceLocation::Unknown;
    Objects _object = Objects::Unknown;
    int _entranceCount = 0;
    int _exitCount = 0;
};

class OccupancyObjectRecord : public ArchiveRecord {
public:
    OccupancyObjectRecord() = default;
    OccupancyObjectRecord(std::string dateTime, Objects object, int count);

    std::string serialize() const override;
    bool deserialize(const std::string& serializedRecord) override;
    SummaryEntries getSummaryEntries() const override;

    Objects _object = Objects::Unknown;
    int _count = 0;
};

class QueueInfoRecord : public ArchiveRecord {
public:
    QueueInfoRecord() = default;
    QueueInfoRecord(std::string dateTime, int queueLength, int entrants, int throughput, int averageDuration);

    std::string serialize() const override;
    bool deserialize(const std::string& serializedRecord) override;
    // No summary counters.
    SummaryEntries getSummaryEntries() const override;

    int _queueLength = 0;
    int _entrants = 0;
    int _throughput = 0;
    int _averageDuration = 0;
};

}  // namespace Velmor
