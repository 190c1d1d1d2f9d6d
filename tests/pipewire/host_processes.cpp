/*
 * Reads the host's /proc to give a process's pid in each of its pid namespaces, from the NSpid
 * line of its status file, and to list every process under a root. descendantsOf takes one
 * snapshot of the numeric /proc entries as a parent-to-children map and walks it depth first with
 * a stack. Processes started after the snapshot are not found, and the result comes in walk order,
 * not sorted.
 */
#include "host_processes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace sonwick::test {
namespace {

// The parent from /proc/<pid>/stat: "pid (name) state ppid ...", where the name may hold
// spaces and parentheses, so it is read after the last ')'.
long parentOf(const std::string& pid)
{
    std::ifstream file("/proc/" + pid + "/stat");
    std::string text;
    std::getline(file, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    // For the text after ')' such as " S 1234 ...", the state reads as "S" and the parent as 1234;
    // a stat that could not be read has no ')' and gives 0.
    rest >> state >> parent;
    return parent;
}

std::multimap<long, long> childrenByParent()
{
    std::multimap<long, long> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        children.emplace(parentOf(name), std::atol(name.c_str()));
    }
    return children;
}

} // namespace

std::vector<long> namespacePids(long pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::vector<long> pids;
    while (std::getline(file, line)) {
        if (line.rfind("NSpid:", 0) != 0)
            continue;
        std::istringstream numbers(line.substr(6));
        long number = 0;
        while (numbers >> number)
            pids.push_back(number);
    }
    return pids;
}

std::vector<long> descendantsOf(long root)
{
    const std::multimap<long, long> children = childrenByParent();
    std::vector<long> found;
    std::vector<long> parents{root};
    while (!parents.empty()) {
        const long parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            found.push_back(child->second);
            parents.push_back(child->second);
        }
    }
    return found;
}

} // namespace sonwick::test
