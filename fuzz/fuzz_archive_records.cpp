// Archive lines: each record type either refuses a line, raises one of the two standard conversion
// errors with the record untouched, or reads it; a line read is written back and must read the same.
#include <stdexcept>

#include "ArchiveRecord.h"
#include "FuzzSupport.h"

using namespace Velmor;

namespace {

template <typename Record>
void checkLine(const std::string& line, const Record& original) {
    Record record = original;
    bool read = false;
    try {
        read = record.deserialize(line);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    if (!read) {
        FUZZ_CHECK(record.serialize() == original.serialize());
        return;
    }
    const std::string written = record.serialize();
    Record again;
    FUZZ_CHECK(again.deserialize(written));
    FUZZ_CHECK(again.serialize() == written);
    // The summary names come from the name tables whatever number was read.
    for (const SummaryEntry& entry : record.getSummaryEntries()) FUZZ_CHECK(entry._dateTime == record._dateTime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = fuzzText(data, size);
    checkLine(line, CrowdCountRecord("old", AOILocation::AOI1, Objects::Car, 3));
    checkLine(line, EntranceActivityRecord("old", EntranceLocation::Entrance2, Objects::Bus, 4, 5));
    checkLine(line, OccupancyObjectRecord("old", Objects::Person, 6));
    checkLine(line, QueueInfoRecord("old", 7, 8, 9, 10));
    ArchiveRecord::stringToTime(line, "%Y-%m-%d %H:%M:%S");
    return 0;
}
