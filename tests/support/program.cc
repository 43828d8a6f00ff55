/*
 * Puts the emulator's words, if there are any, in front of a program's arguments, for use as a
 * list, shell text or an exec.
 */
#include "tests/support/program.h"

#include <unistd.h>

#include <iterator>

#include "tests/support/emulator.h"

namespace bvtest {

namespace {

const std::vector<std::string> &emulator() {
    // The last element of kEmulator is left out, so a one-element array means no emulator.
    static const std::vector<std::string> words(std::begin(kEmulator), std::end(kEmulator) - 1);
    return words;
}

}  // namespace

std::vector<std::string> command_of(std::vector<std::string> argv) {
    std::vector<std::string> command = emulator();
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::string shell_command_of(const std::vector<std::string> &argv) {
    std::string text;
    for (const std::string &word : command_of(argv)) {
        if (!text.empty()) text += ' ';
        text += '\'';
        // A single quote closes the quoted part, is added escaped and opens a new one: it's
        // becomes 'it'\''s'.
        for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

void exec_program(const std::vector<std::string> &argv) {
    std::vector<std::string> command = command_of(argv);
    std::vector<char *> words;
    // These pointers reach into command, which must stay unchanged until execvp.
    for (std::string &w : command) words.push_back(w.data());
    words.push_back(nullptr);
    // The emulator is named as the toolchain names it, found on PATH.
    ::execvp(words[0], words.data());
    ::_exit(127);
}

bool emulated() { return !emulator().empty(); }

}  // namespace bvtest
