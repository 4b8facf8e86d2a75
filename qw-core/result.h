// Result: the outcome of an operation that can fail with a user-facing message.
// The error text is a complete Chinese sentence (or a database library's message) shown as it stands;
// lower layers pass it upwards unchanged. Nothing that returns a Result throws across its interface.
#pragma once

#include <expected>
#include <string>

namespace qw {

template <class T>
using Result = std::expected<T, std::string>;

// Result of an operation that gives nothing on success.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace qw
