/*
 * Checks the process tree helpers against the running kernel: this test's parent as getppid
 * reports it, no parent for a pid above pid_max, and tree membership, which holds for a root and
 * every process below it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/linux/pipewire/process_tree.h"

namespace sonwick::platform::pipewire {
namespace {

const auto kSelf = static_cast<std::uint32_t>(::getpid());
const auto kParent = static_cast<std::uint32_t>(::getppid());
// Above any pid the kernel hands out (pid_max is at most 2^22).
constexpr std::uint32_t kNoProcess = 0x7fffffff;

TEST(ProcessTree, ParentIsTheKernels)
{
    EXPECT_EQ(parentProcess(kSelf), kParent);
    // Above pid_max no process can exist, so there is no parent to give.
    EXPECT_EQ(parentProcess(kNoProcess), std::nullopt);
}

TEST(ProcessTree, TreeHoldsItsRootAndDescendantsOnly)
{
    EXPECT_TRUE(isInProcessTree(kSelf, kSelf));
    EXPECT_TRUE(isInProcessTree(kSelf, kParent));
    EXPECT_TRUE(isInProcessTree(kSelf, 1));
    // Membership goes one way: a parent lies outside the tree rooted at its child.
    EXPECT_FALSE(isInProcessTree(kParent, kSelf));
    EXPECT_FALSE(isInProcessTree(kNoProcess, 1));
}

} // namespace
} // namespace sonwick::platform::pipewire
