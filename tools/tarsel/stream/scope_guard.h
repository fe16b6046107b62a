// The one guard of tarsel stream: it undoes what a run has opened or enabled, step by
// step, in the reverse order of the steps.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tarsel::tool::streaming {

// Undoes what the run has opened or enabled, when told to or when it goes out of scope. A
// step is one kind of resource (the boards' handles, their DMA channels, the log files,
// their input buffers) with the items it reached; the latest step is undone first, and its
// items in the order they were reached, as a LabVIEW program closes them.
class ScopeGuard {
public:
    using Undo = std::function<void(std::uint32_t item)>;

    ScopeGuard() = default;
    ~ScopeGuard() {
        while (!steps_.empty()) UndoLast();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    // Starts a step; each item added to it is undone by undo(item).
    void Begin(Undo undo) { steps_.push_back({std::move(undo), {}}); }
    // An item the latest step has done, or tried to do: it is undone all the same.
    void Add(std::uint32_t item) { steps_.back().items.push_back(item); }
    // Undoes the latest step and forgets it.
    void UndoLast() {
        Step step = std::move(steps_.back());
        steps_.pop_back();
        for (std::uint32_t item : step.items) step.undo(item);
    }

private:
    struct Step {
        Undo undo;
        std::vector<std::uint32_t> items;
    };
    std::vector<Step> steps_;
};

}  // namespace tarsel::tool::streaming
