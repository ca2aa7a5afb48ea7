#pragma once

#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "Logger.h"
#include "PoseBase.h"

namespace Velmor {

// The latest findings of one tracked person, oldest first. The finding type needs an int `id`;
// every finding of a history carries the same id.
template <typename FindingT>
class FindingsHistory {
public:
    using Findings = std::deque<FindingT>;
    using iterator = typename Findings::iterator;
    using const_iterator = typename Findings::const_iterator;

    explicit FindingsHistory(int historyDepth) : _historyDepth(historyDepth) {}
    virtual ~FindingsHistory() = default;

    // Appends the finding (after the hook may have changed it), dropping the oldest past the depth.
    // A finding of another person is refused.
    bool add(FindingT& finding)
    {
        if (!_findings.empty() && _findings.front().id != finding.id) {
            g_haldenLogger.error("add: FindingsHistory::add: Finding id (" + std::to_string(finding.id) +
                                 ") does not match the id (" + std::to_string(_findings.front().id) +
                                 ") of the first finding in the history.");
            return false;
        }
        if (!updateFindingPreAdd(finding)) return false;
        _findings.push_back(finding);
        if (static_cast<int>(_findings.size()) > _historyDepth) _findings.pop_front();
        updateHistoryPostAdd();
        return true;
    }

    // May change the finding about to be added; false refuses it.
    virtual bool updateFindingPreAdd(FindingT& /*finding*/) { return true; }
    virtual void updateHistoryPostAdd() {}

    int size() const { return static_cast<int>(_findings.size()); }
    iterator begin() { return _findings.begin(); }
    iterator end() { return _findings.end(); }
    const_iterator begin() const { return _findings.begin(); }
    const_iterator end() const { return _findings.end(); }

    // An empty history or an index outside 0 to size-1 yields a default finding.
    const FindingT& getLatestFinding() const { return _findings.empty() ? defaultFinding() : _findings.back(); }
    FindingT& getLatestFinding() { return _findings.empty() ? scratchFinding() : _findings.back(); }
    const FindingT& getFinding(int index) const
    {
        return isValidIndex(index) ? _findings[static_cast<size_t>(index)] : defaultFinding();
    }
    FindingT& getFinding(int index)
    {
        return isValidIndex(index) ? _findings[static_cast<size_t>(index)] : scratchFinding();
    }

protected:
    bool isValidIndex(int index) const { return index >= 0 && index < size(); }

    static const FindingT& defaultFinding()
    {
        static const FindingT finding;
        return finding;
    }

    // The changing form hands out a fresh default every time, so what one caller writes into it is
    // never seen by the next.
    static FindingT& scratchFinding()
    {
        thread_local FindingT finding;
        finding = FindingT();
        return finding;
    }

    Findings _findings;
    int _historyDepth;
};

// One history per tracked person, by ascending person id.
template <typename FindingT, typename HistoryT>
class FindingsManager {
public:
    using FindingsMap = std::map<int, HistoryT>;
    using iterator = ValueIteratorT<int, HistoryT>;
    using const_iterator = ConstValueIteratorT<int, HistoryT>;

    explicit FindingsManager(int historyDepth) : _historyDepth(historyDepth) {}
    virtual ~FindingsManager() = default;

    // Each finding goes to the history of its id, created when absent; a refused one is dropped.
    void add(const std::vector<FindingT>& findings)
    {
        for (const FindingT& finding : findings) {
            auto found = _findingsMap.find(finding.id);
            if (found == _findingsMap.end()) found = _findingsMap.emplace(finding.id, newHistory()).first;
            FindingT copy = finding;
            found->second.add(copy);
        }
    }

    void remove(int id) { _findingsMap.erase(id); }

    int size() const { return static_cast<int>(_findingsMap.size()); }
    iterator begin() { return iterator(_findingsMap.begin()); }
    iterator end() { return iterator(_findingsMap.end()); }
    const_iterator begin() const { return const_iterator(_findingsMap.begin()); }
    const_iterator end() const { return const_iterator(_findingsMap.end()); }

protected:
    // A history that knows its own depth is built as it is; otherwise it gets the manager's.
    HistoryT newHistory() const
    {
        if constexpr (std::is_default_constructible<HistoryT>::value) {
            return HistoryT();
        } else {
            return HistoryT(_historyDepth);
        }
    }

    int _historyDepth;
    FindingsMap _findingsMap;
};

}  // namespace Velmor
