// Environment variables put back as they were when the scope ends: a test
// that changes them leaves the next one what the suite gave it (a private
// runtime directory and store, or none that can be used), never an unset
// variable that would lead to the machine's own.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SavedEnv {
  public:
    SavedEnv(std::initializer_list<const char *> names) {
        for (const char *name : names) {
            const char *v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~SavedEnv() {
        for (const auto &[name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    SavedEnv(const SavedEnv &) = delete;
    SavedEnv &operator=(const SavedEnv &) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
