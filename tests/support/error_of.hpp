#pragma once
// The failure a test expects of a call: the message of the error it throws.

#include <string>
#include <utility>

#include "runtime/error.hpp"

namespace kelvra2::test {

// The message of the quennivar::Error that action throws; empty when it
// returns.
template <typename Action>
std::string error_of(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const quennivar::Error& error) {
        return error.what();
    }
    return "";
}

}  // namespace kelvra2::test
