/*
 * Defines archive records that each store a date-time string plus a few integers. Each record is
 * written as one comma-separated line, with the date first and its numbers in a fixed order.
 * deserialize splits a line on commas, checks the exact field count, converts every number and
 * only then assigns the fields. getSummaryEntries turns a record into named counts; queue records
 * give none. Static helpers convert between date-time text and epoch time in local time.
 */
#include "ArchiveRecord.h"

#include <array>
#include <sstream>
#include <utility>

namespace Velmor {

namespace {

// Converts the fields after the date, in order, before anything is stored, so a field that raises
// leaves the record as it was.
template <size_t N>
std::array<int, N> toNumbers(const std::vector<std::string>& fields) {
    std::array<int, N> numbers{};
    // fields[0] is the date, so the numbers start at fields[1]. std::stoi throws on text that is
    // not a number or is out of range, and it stops at the first non-digit, so "12x" yields 12.
    for (size_t i = 0; i < N; ++i) numbers[i] = std::stoi(fields[i + 1]);
    return numbers;
}

// For example, join("D", {1, 2, 3}) gives "D,1,2,3".
std::string join(const std::string& dateTime, std::initializer_list<int> numbers) {
    std::string line = dateTime;
    for (int number : numbers) line += "," + std::to_string(number);
    return line;
}

}  // namespace

SummaryEntry::SummaryEntry(std::string dateTime, std::string name, int count)
    : _dateTime(std::move(dateTime)), _name(std::move(name)), _count(count) {}

// A record made without a date is stamped with the current local time in _timeFormat.
ArchiveRecord::ArchiveRecord() : _dateTime(getCurrentDateTime()) {}

ArchiveRecord::ArchiveRecord(std::string dateTime) : _dateTime(std::move(dateTime)) {}

std::string ArchiveRecord::getCurrentDateTime() { return timeToString(std::time(nullptr), _timeFormat); }

time_t ArchiveRecord::stringToTime(const std::string& dateTime, const std::string& timeFormat) {
    std::tm broken{};
    // Text that does not match the format yields 0 rather than an error, so callers cannot tell it
    // apart from the epoch itself.
    if (strptime(dateTime.c_str(), timeFormat.c_str(), &broken) == nullptr) return 0;
    // The text was written from local time, summer time included: let the conversion decide whether
    // daylight saving applies, so the text reads back as the moment it was written for.
    broken.tm_isdst = -1;
    return std::mktime(&broken);
}

std::string ArchiveRecord::timeToString(time_t epochTime, const std::string& timeFormat) {
    std::tm broken{};
    // If the local-time conversion fails, the result is an empty string.
    if (localtime_r(&epochTime, &broken) == nullptr) return "";
    // strftime returns 0 when the formatted text does not fit the 80-byte buffer, which also
    // produces an empty string.
    char buffer[80];
    const size_t length = std::strftime(buffer, sizeof(buffer), timeFormat.c_str(), &broken);
    return std::string(buffer, length);
}

std::vector<std::string> ArchiveRecord::stringToFields(const std::string& serializedRecord) {
    std::vector<std::string> fields;
    std::istringstream stream(serializedRecord);
    std::string field;
    // One field is pushed per read, including a final empty one. "a,b" gives two fields, "a,b,"
    // gives three with the last one empty, and an empty line gives one empty field.
    while (stream.good()) {
        std::getline(stream, field, ',');
        fields.push_back(field);
    }
    return fields;
}

CrowdCountRecord::CrowdCountRecord(std::string dateTime, AOILocation location, Objects object, int count)
    : ArchiveRecord(std::move(dateTime)), _location(location), _object(object), _count(count) {}

std::string CrowdCountRecord::serialize() const {
    // The field order is location, object, count, with the enum values written as their integers.
    return join(_dateTime, {static_cast<int>(_location), static_cast<int>(_object), _count});
}

bool CrowdCountRecord::deserialize(const std::string& serializedRecord) {
    const std::vector<std::string> fields = stringToFields(serializedRecord);
    // Any count other than four fields returns false with the record unchanged.
    if (fields.size() != 4) return false;
    const std::array<int, 3> numbers = toNumbers<3>(fields);
    _dateTime = fields[0];
    _location = static_cast<AOILocation>(numbers[0]);
    _object = static_cast<Objects>(numbers[1]);
    _count = numbers[2];
    return true;
}

SummaryEntries CrowdCountRecord::getSummaryEntries() const {
    SummaryEntries entries;
    // The name is the location and object names joined by an underscore.
    entries.emplace_back(_dateTime, toString(_location) + "_" + toString(_object), _count);
    return entries;
}

EntranceActivityRecord::EntranceActivityRecord(std::string dateTime, EntranceLocation location, Objects object,
                                               int entranceCount, int exitCount)
    : ArchiveRecord(std::move(dateTime)),
      _location(location),
      _object(object),
      _entranceCount(entranceCount),
      _exitCount(exitCount) {}

std::string EntranceActivityRecord::serialize() const {
    return join(_dateTime, {static_cast<int>(_location), static_cast<int>(_object), _entranceCount, _exitCount});
}

bool EntranceActivityRecord::deserialize(const std::string& serializedRecord) {
    const std::vector<std::string> fields = stringToFields(serializedRecord);
    if (fields.size() != 5) return false;
    const std::array<int, 4> numbers = toNumbers<4>(fields);
    _dateTime = fields[0];
    _location = static_cast<EntranceLocation>(numbers[0]);
    _object = static_cast<Objects>(numbers[1]);
    _entranceCount = numbers[2];
    _exitCount = numbers[3];
    return true;
}

SummaryEntries EntranceActivityRecord::getSummaryEntries() const {
    SummaryEntries entries;
    // Each activity record yields two entries, one for entrances and one for exits, for the same
    // location and object.
    entries.emplace_back(_dateTime, toString(_location) + "_Entrances_" + toString(_object), _entranceCount);
    entries.emplace_back(_dateTime, toString(_location) + "_Exits_" + toString(_object), _exitCount);
    return entries;
}

OccupancyObjectRecord::OccupancyObjectRecord(std::string dateTime, Objects object, int count)
    : ArchiveRecord(std::move(dateTime)), _object(object), _count(count) {}

std::string OccupancyObjectRecord::serialize() const {
    return join(_dateTime, {static_cast<int>(_object), _count});
}

bool OccupancyObjectRecord::deserialize(const std::string& serializedRecord) {
    const std::vector<std::string> fields = stringToFields(serializedRecord);
    if (fields.size() != 3) return false;
    const std::array<int, 2> numbers = toNumbers<2>(fields);
    _dateTime = fields[0];
    _object = static_cast<Objects>(numbers[0]);
    _count = numbers[1];
    return true;
}

SummaryEntries OccupancyObjectRecord::getSummaryEntries() const {
    SummaryEntries entries;
    // Occupancy names carry an "Occup_" prefix and no location.
    entries.emplace_back(_dateTime, "Occup_" + toString(_object), _count);
    return entries;
}

QueueInfoRecord::QueueInfoRecord(std::string dateTime, int queueLength, int entrants, int throughput,
                                 int averageDuration)
    : ArchiveRecord(std::move(dateTime)),
      _queueLength(queueLength),
      _entrants(entrants),
      _throughput(throughput),
      _averageDuration(averageDuration) {}

std::string QueueInfoRecord::serialize() const {
    return join(_dateTime, {_queueLength, _entrants, _throughput, _averageDuration});
}

bool QueueInfoRecord::deserialize(const std::string& serializedRecord) {
    const std::vector<std::string> fields = stringToFields(serializedRecord);
    if (fields.size() != 5) return false;
    const std::array<int, 4> numbers = toNumbers<4>(fields);
    _dateTime = fields[0];
    _queueLength = numbers[0];
    _entrants = numbers[1];
    _throughput = numbers[2];
    _averageDuration = numbers[3];
    return true;
}

// Queue records contribute nothing to summaries.
SummaryEntries QueueInfoRecord::getSummaryEntries() const { return {}; }

}  // namespace Velmor
