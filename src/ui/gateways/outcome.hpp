#pragma once
// What every gateway call of the GUI comes back with: its value, or the one error text
// that the GUI shows as it stands.

#include <expected>
#include <string>

namespace zarn::ui {

template <typename T>
using Outcome = std::expected<T, std::string>;

}  // namespace zarn::ui
