// One subcommand as the command line gave it, or the global options: the
// values of its arguments and options by their names ("NAME", "--selector").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bvctl {

struct CommandDef;

struct Step {
    const CommandDef *command = nullptr;  // null for the global options
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, uint32_t, std::less<>> numbers;
    std::set<std::string, std::less<>> flags;
    // The values of an option that may be repeated, in the order given.
    std::map<std::string, std::vector<std::string>, std::less<>> lists;

    const std::string &text(std::string_view key) const {
        static const std::string none;
        auto it = texts.find(key);
        return it == texts.end() ? none : it->second;
    }
    std::optional<uint32_t> maybe(std::string_view key) const {
        auto it = numbers.find(key);
        return it == numbers.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    }
    uint32_t number(std::string_view key, uint32_t fallback = 0) const {
        return maybe(key).value_or(fallback);
    }
    bool flag(std::string_view key) const { return flags.count(key) != 0; }
    const std::vector<std::string> &list(std::string_view key) const {
        static const std::vector<std::string> none;
        auto it = lists.find(key);
        return it == lists.end() ? none : it->second;
    }
};

}  // namespace bvctl
