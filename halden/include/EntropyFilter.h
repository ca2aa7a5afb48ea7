#pragma once

#include <vector>

namespace Velmor {

// Drops records that cannot be worth analysing; the derived filter decides which.
template <typename Data>
class EntropyFilter {
public:
    using DataArray = std::vector<Data>;

    virtual ~EntropyFilter() = default;

    virtual bool shouldBeRemoved(const Data& data) const = 0;

    // The records that pass, in their order.
    DataArray filter(const DataArray& data) const
    {
        DataArray kept;
        for (const Data& item : data) {
            if (!shouldBeRemoved(item)) kept.push_back(item);
        }
        return kept;
    }
};

}  // namespace Velmor
