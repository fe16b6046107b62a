// The guard that undoes what tarsel stream has opened: the latest step first, each step's
// items in the order they were reached, and nothing twice.
#include "stream/scope_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::tool::streaming {
namespace {

// Each undo is written down as its step's name and the item, e.g. "close 2".
class ScopeGuardTest : public ::testing::Test {
protected:
    ScopeGuard::Undo Note(const std::string& step) {
        return [this, step](std::uint32_t item) {
            undone_.push_back(step + " " + std::to_string(item));
        };
    }
    std::vector<std::string> undone_;
};

TEST_F(ScopeGuardTest, GoingOutOfScopeUndoesTheLatestStepFirstAndItsItemsInOrder) {
    {
        ScopeGuard guard;
        guard.Begin(Note("close"));
        guard.Add(1);
        guard.Add(2);
        guard.Begin(Note("close dma"));
        guard.Add(1);  // a failure before board 2: the step has reached board 1 only
        EXPECT_TRUE(undone_.empty());
    }
    EXPECT_EQ(undone_, (std::vector<std::string>{"close dma 1", "close 1", "close 2"}));
}

TEST_F(ScopeGuardTest, StepsUndoneByHandAreNotUndoneAgain) {
    {
        ScopeGuard guard;
        guard.Begin(Note("close"));
        guard.Add(1);
        guard.Begin(Note("close logs"));  // no file opened: nothing to undo
        guard.Begin(Note("disable"));
        guard.Add(1);
        guard.Add(2);
        guard.UndoLast();
        EXPECT_EQ(undone_, (std::vector<std::string>{"disable 1", "disable 2"}));
        guard.UndoLast();
        EXPECT_EQ(undone_.size(), 2u);
    }
    EXPECT_EQ(undone_, (std::vector<std::string>{"disable 1", "disable 2", "close 1"}));
}

}  // namespace
}  // namespace tarsel::tool::streaming
